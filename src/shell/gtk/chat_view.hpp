#pragma once
// What the main web view does beyond showing the service, carried out the
// way web_rules.hpp decides: permissions, desktop notifications, downloads
// through the save dialog, links that leave for the browser (asking first in
// Tor mode), the trimmed context menu, the unread count from the title,
// spell checking and zoom.
//
// Loop thread only. One ChatView per window, owned with the window's parts;
// the window lives until the program ends, so the handlers it connects may
// point at it.

#include "shell/web_rules.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::shell::gtk {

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
    void notification_signal(const gchar* signal, GVariant* parameters);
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
    GDBusConnection* m_bus = nullptr; // for the desktop's notification service
    guint m_action_watch = 0;
    guint m_closed_watch = 0;
    std::map<guint32, WebKitNotification*> m_shown; // by the desktop's id; one reference each
    bool m_download_note_shown = false;
};

} // namespace qm::shell::gtk
