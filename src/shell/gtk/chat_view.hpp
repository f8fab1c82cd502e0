#pragma once
// What the main web view does beyond showing the service, carried out the
// way web_rules.hpp decides: permissions, desktop notifications (the
// engine's, and in Tor mode the service page's Notification of ours, see
// shell/page_notifications.hpp), downloads
// through the save dialog, links that leave for the browser (asking first in
// Tor mode), the trimmed context menu, the unread count from the title,
// spell checking and zoom.
//
// Loop thread only. One ChatView per window, owned with the window's parts;
// the window lives until the program ends, so the handlers it connects may
// point at it.

#include "shell/gtk/desktop_notifications.hpp"
#include "shell/page_notifications.hpp"
#include "shell/web_rules.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::shell::gtk {

class PendingReply;

struct ChatViewSpec {
    ServiceSite site;
    std::optional<std::filesystem::path> profile;        // the profile folder, for the zoom and kept answers
    std::string product_name;                            // the notifications' sender name
    std::string desktop_entry;                           // the desktop file's name without ".desktop"
    std::string icon;                                    // an icon name or an image file's path
    std::function<void()> bring_forward;                 // shows the window and gives it the focus
    std::function<void(std::optional<unsigned>)> unread; // the title's unread count changed
};

class ChatView {
public:
    explicit ChatView(ChatViewSpec spec);
    ~ChatView();
    ChatView(const ChatView&) = delete;
    ChatView& operator=(const ChatView&) = delete;

    // Before the view exists: who may show notifications, the spelling
    // languages, and the downloads of the view's context.
    void prepare_context(WebKitWebContext* context);
    // Before the view exists: the service page's Notification where the
    // engine refuses it one, with its message handler.
    void prepare_content(WebKitUserContentManager* content);
    // Connects the view's and the window's handlers.
    void attach(WebKitWebView* view, GtkWindow* window);

    // Carries out the link rule for a page's navigation or new-window
    // request. Returns true when it decided (the engine must not go on).
    bool decide_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, Trigger trigger);

    // "Back to Quillmere": the service's address when the view shows another site.
    void return_to_service();

private:
    gboolean permission_request(WebKitPermissionRequest* request);
    gboolean permission_query(WebKitPermissionStateQuery* query);
    gboolean show_notification(WebKitNotification* notification);
    gboolean page_notification(JSCValue* message, WebKitScriptMessageReply* reply);
    void show_page_notification(PageNotificationMessage message, std::shared_ptr<PendingReply> reply);
    // A click or a close for the page's listener, now or when it next listens.
    void tell_page(std::optional<PageNotificationHappening> happening);
    gboolean context_menu(WebKitContextMenu* menu);
    gboolean key_press(GdkEventKey* event);
    void download_started(WebKitDownload* download);
    gboolean decide_destination(WebKitDownload* download, const gchar* suggested);
    void ask_camera(WebKitUserMediaPermissionRequest* request, std::string origin, bool camera,
                    bool microphone);
    // Carries out the link rule for a target; false when the engine may go on.
    bool follow(const std::string& target, Trigger trigger, bool new_window);
    void open_outside(const std::string& url);
    void ask_outside_tor(const std::string& url);
    void ask_mail(const std::string& url);
    GtkWidget* question(const std::string& text, const std::string& detail);

    ChatViewSpec m_spec;
    ProfileStore m_store;
    WebKitWebView* m_view = nullptr;
    GtkWindow* m_window = nullptr;
    DesktopNotifications m_notices;
    // The engine's notifications the desktop shows, by the desktop's id.
    std::map<std::uint32_t, std::shared_ptr<WebKitNotification>> m_shown;
    // The page's: this run's token (empty: the page keeps the engine's
    // Notification), the tag of each the desktop shows (by its id) and the
    // id of each tag, what the page has yet to hear, and its listen call
    // waiting for it.
    std::string m_page_token;
    std::map<std::uint32_t, std::string> m_page_shown;
    std::map<std::string, std::uint32_t> m_page_tags;
    std::vector<PageNotificationHappening> m_page_events;
    std::shared_ptr<PendingReply> m_page_listener;
    bool m_download_note_shown = false;
};

} // namespace qm::shell::gtk
