/*
 * Ties a WebKitGTK view to the desktop: permissions, notifications, context menu, zoom, downloads
 * and links. Signal handlers pass the engine's questions to the shared rules, such as
 * decide_permission and decide_link, and then carry out the answer. The two prepare functions set
 * up the context and the content manager for the pages to come, and attach stores the view and
 * window that the handlers rely on. Questions to the user are dialogs that do not block: the
 * request is referenced, and the dialog's response handler settles it later. The handlers get a
 * plain pointer to the ChatView, which must outlive the objects they are connected to.
 */
#include "shell/gtk/chat_view.hpp"

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/handles.hpp"
#include "shell/gtk/notification_script.hpp"
#include "shell/local_origin.hpp"

#include <gdk/gdkkeysyms.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

namespace qm::shell::gtk {

namespace {

// The origin of a security origin as the web writes it ("https://host[:port]").
std::optional<std::string> origin_text(WebKitSecurityOrigin* origin) {
    // A missing origin and one that WebKit cannot write as text, such as an opaque one, both
    // become nullopt. permission_query passes that on to decide_permission, so the rule sees "no
    // origin" and not an empty string.
    if (!origin)
        return std::nullopt;
    OwnedText text(webkit_security_origin_to_string(origin));
    if (!text)
        return std::nullopt;
    return std::string(text.get());
}

// The separator test comes first because a separator has no stock action and would otherwise end
// up as other. Items outside the list, the engine's or custom ones, all become other, so
// keep_menu_item judges them as one group.
MenuAction menu_action(WebKitContextMenuItem* item) {
    if (webkit_context_menu_item_is_separator(item))
        return MenuAction::separator;
    switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        return MenuAction::copy;
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        return MenuAction::cut;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        return MenuAction::paste;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        return MenuAction::select_all;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        return MenuAction::copy_link;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
        return MenuAction::copy_image;
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        return MenuAction::spelling_guess;
    default:
        return MenuAction::other;
    }
}

// The user's languages as the spell checker names them ("en_US", "de"),
// in the order of preference, from the locale settings.
std::vector<std::string> spelling_languages() {
    // GLib lists each locale with its variants and ends with "C". For de_DE.UTF-8 it yields
    // de_DE.UTF-8, de_DE, de.UTF-8, de and C; the names with a dot and the C are skipped, leaving
    // de_DE and de. A plain C locale gives an empty list. The names belong to GLib and are not
    // freed.
    std::vector<std::string> out;
    for (const gchar* const* name = g_get_language_names(); *name; ++name) {
        std::string language(*name);
        if (language == "C" || language == "POSIX" || language.find_first_of(".@") != std::string::npos)
            continue;
        if (std::find(out.begin(), out.end(), language) == out.end())
            out.push_back(language);
    }
    return out;
}

// A signal callback gets a single data pointer, so this packs the view together with the one value
// the callback needs. The view is not owned.
template <class T> struct Bound {
    ChatView* view;
    T value;
};

// A new token for the page's messages: 128 bits from the kernel, as hex;
// empty when the kernel gives none.
std::string random_token() {
    // Sixteen bytes become 32 hex digits, high half first: the byte 0xAF is written as "af". A
    // failed or short read gives the empty string, which prepare_content takes as the sign to set
    // up no page notifications.
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes))
        return {};
    std::string out;
    for (unsigned char byte : bytes) {
        out.push_back("0123456789abcdef"[byte >> 4]);
        out.push_back("0123456789abcdef"[byte & 15]);
    }
    return out;
}

} // namespace

// A page's message waiting for its answer: the reply and its context, one
// reference each. Answered once; one dropped unanswered tells the page so.
class PendingReply {
public:
    // Takes references of its own because the answer may come long after the signal handler that
    // received the reply has returned, for instance when a listen message waits for the next
    // event.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)), m_context(JSC_CONTEXT(g_object_ref(context))) {}
    // Runs when the last shared_ptr to the reply goes. Without this refusal the promise in the
    // page would stay open whenever a path drops the reply without answering.
    ~PendingReply() {
        if (m_reply)
            refuse("no answer");
        g_object_unref(m_context);
    }
    // A copy would give back the same two references a second time, so callers share one object
    // through shared_ptr.
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // With a JSON value.
    void answer(const std::string& json) {
        // m_reply is null once answered, which turns any further answer or refusal into a no-op.
        // The first one wins.
        if (!m_reply)
            return;
        GObjectPtr<JSCValue> value(jsc_value_new_from_json(m_context, json.c_str()));
        webkit_script_message_reply_return_value(m_reply, value.get());
        // The pointer is cleared as the reference is given back, so the destructor finds null and
        // does not send its own refusal after a real answer.
        webkit_script_message_reply_unref(std::exchange(m_reply, nullptr));
    }
    // The page sees this as a rejected promise carrying the given text, while answer resolves it
    // with a value.
    void refuse(const char* why) {
        if (!m_reply)
            return;
        webkit_script_message_reply_return_error_message(m_reply, why);
        webkit_script_message_reply_unref(std::exchange(m_reply, nullptr));
    }

private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
};

// m_store reads the profile from m_spec, not from the parameter, which has been moved from by
// then. Members are initialized in the order of their declaration, so m_spec has to be declared
// before m_store and m_notices.
ChatView::ChatView(ChatViewSpec spec)
    : m_spec(std::move(spec)), m_store(m_spec.profile),
      m_notices(NotificationSender{m_spec.product_name, m_spec.desktop_entry, m_spec.icon}) {}

ChatView::~ChatView() = default;

// ----------------------------------------------------------------- set-up

void ChatView::prepare_context(WebKitWebContext* context) {
    // The service's origin may notify from the first page on, without a
    // prompt: its permission is known to the engine before any page asks.
    g_signal_connect(
        context, "initialize-notification-permissions",
        G_CALLBACK((+[](WebKitWebContext* context, gpointer self) {
            // The list stays null, which GLib reads as empty, unless the rule grants notifications
            // to the service's own origin. The same rule serves permission_request and
            // permission_query, so the three cannot drift apart. The list and the origin in it are
            // still ours after the call and are freed here.
            auto* chat = static_cast<ChatView*>(self);
            GList* allowed = nullptr;
            const auto& site = chat->m_spec.site;
            if (decide_permission(site, Permission::notifications, site.origin) == PermissionAnswer::grant)
                allowed = g_list_append(allowed, webkit_security_origin_new_for_uri(site.origin.c_str()));
            webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
            g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
        })),
        this);

    webkit_web_context_set_spell_checking_enabled(context, TRUE);
    auto languages = spelling_languages();
    if (!languages.empty()) {
        // The pointers in names refer to the strings in languages, so languages must stay alive
        // and unchanged until the call is done. WebKit expects a null at the end of the array.
        // With no usable locale the call is skipped.
        std::vector<const gchar*> names;
        for (const auto& language : languages)
            names.push_back(language.c_str());
        names.push_back(nullptr);
        webkit_web_context_set_spell_checking_languages(context, names.data());
    }

    g_signal_connect(context, "download-started",
                     G_CALLBACK((+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                         static_cast<ChatView*>(self)->download_started(download);
                     })),
                     this);
}

void ChatView::prepare_content(WebKitUserContentManager* content) {
    if (!page_notifications_needed(m_spec.site))
        return;
    // The top frame of exactly the service's host; the origin, port and all,
    // is checked again with every message.
    std::string pattern = page_notifications_pattern(m_spec.site);
    // Made anew with each call and shared by two sides: the script injected below carries it, and
    // page_notification hands it to read_page_notification for comparison.
    std::string token = random_token();
    if (pattern.empty() || token.empty()) {
        std::fputs("the service's page gets no notifications: no token for its messages\n", stderr);
        return;
    }
    // The handler's name is the signal's detail, so only messages posted to this handler arrive
    // here. The signal is connected before the handler is registered, so no message can come in
    // between with nobody to take it.
    std::string signal = std::string("script-message-with-reply-received::") + notification_handler;
    g_signal_connect(content, signal.c_str(),
                     G_CALLBACK((+[](WebKitUserContentManager*, JSCValue* message,
                                     WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                         return static_cast<ChatView*>(self)->page_notification(message, reply);
                     })),
                     this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, notification_handler,
                                                                                nullptr)) {
        std::fputs("the service's page gets no notifications: its message handler was refused\n", stderr);
        return;
    }
    // Stored only after the registration succeeded. The early returns above leave m_page_token as
    // it was and inject no script.
    m_page_token = std::move(token);
    const gchar* allowed[] = {pattern.c_str(), nullptr};
    // Injection at document start puts the script in place before the page's own scripts run. The
    // allow list holds the single pattern and a closing null. The content manager keeps its own
    // reference to the script, so ours may go at the end of this function.
    OwnedUserScript script(webkit_user_script_new(
        notification_script(m_page_token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
}

void ChatView::attach(WebKitWebView* view, GtkWindow* window) {
    // Set before any signal is connected, because the handlers below use both: permission_request,
    // key_press and follow read m_view, and the dialogs take m_window as their parent.
    m_view = view;
    m_window = window;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Calls need the camera and the microphone over the normal web; in Tor
    // mode the engine keeps WebRTC and capture off, as the table says.
    bool direct = m_spec.site.route == Routing::direct;
    // Both settings follow the route, so with any route but direct a page has neither capture nor
    // WebRTC to ask for, and permission_request is not the only barrier.
    webkit_settings_set_enable_media_stream(settings, direct);
    webkit_settings_set_enable_webrtc(settings, direct);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    // Restores the level that key_press stored through m_store.set_zoom.
    webkit_web_view_set_zoom_level(view, m_store.zoom());

    g_signal_connect(
        view, "permission-request",
        G_CALLBACK((+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer self) -> gboolean {
            return static_cast<ChatView*>(self)->permission_request(request);
        })),
        this);
    g_signal_connect(
        view, "query-permission-state",
        G_CALLBACK((+[](WebKitWebView*, WebKitPermissionStateQuery* query, gpointer self) -> gboolean {
            return static_cast<ChatView*>(self)->permission_query(query);
        })),
        this);
    g_signal_connect(
        view, "show-notification",
        G_CALLBACK((+[](WebKitWebView*, WebKitNotification* notification, gpointer self) -> gboolean {
            return static_cast<ChatView*>(self)->show_notification(notification);
        })),
        this);
    g_signal_connect(view, "context-menu",
                     G_CALLBACK((+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                     gpointer self) -> gboolean {
                         return static_cast<ChatView*>(self)->context_menu(menu);
                     })),
                     this);
    g_signal_connect(view, "notify::title", G_CALLBACK((+[](WebKitWebView* view, GParamSpec*, gpointer self) {
                         auto* chat = static_cast<ChatView*>(self);
                         // The title may be null, for example before a page has set one, and then
                         // counts as an empty title. The callback is optional, hence the check
                         // before the call.
                         const gchar* title = webkit_web_view_get_title(view);
                         if (chat->m_spec.unread)
                             chat->m_spec.unread(unread_count(title ? title : ""));
                     })),
                     this);
    // window.open asks for a view of its own: there is none, the rule decides
    // where the address goes.
    g_signal_connect(
        view, "create",
        G_CALLBACK((+[](WebKitWebView*, WebKitNavigationAction* action, gpointer self) -> GtkWidget* {
            // The result of follow can be dropped: with new_window set it deals with every case
            // itself, loading a stay link into the present view. The null returned below tells
            // WebKit that no new view was made.
            const gchar* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            (void)static_cast<ChatView*>(self)->follow(target ? target : "", Trigger::new_window, true);
            return nullptr;
        })),
        this);
    // On the window, so the keys reach us before the page.
    g_signal_connect(window, "key-press-event",
                     G_CALLBACK((+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                         // This handler runs before the window's default one, which would pass the
                         // key to the focused web view. Returning TRUE from key_press therefore
                         // keeps the key from the page, and FALSE lets it through.
                         return static_cast<ChatView*>(self)->key_press(event);
                     })),
                     this);
}

// ------------------------------------------------------------ permissions

gboolean ChatView::permission_request(WebKitPermissionRequest* request) {
    const auto& site = m_spec.site;
    // Capture requests need their own path because one request can ask for two devices and the
    // answer may depend on the user. All other kinds are settled at once below.
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        bool camera = webkit_user_media_permission_is_for_video_device(media);
        bool microphone = webkit_user_media_permission_is_for_audio_device(media);
        // The engine gives no origin for a capture request; the top-level
        // page is the one that asks (a frame needs the page's leave first).
        const gchar* uri = webkit_web_view_get_uri(m_view);
        auto origin = url_origin(uri ? uri : "");
        bool screen = webkit_user_media_permission_is_for_display_device(media);
        auto answer_for = [&](Permission permission) { return decide_permission(site, permission, origin); };
        // A screen capture, or a request naming neither device, is denied outright. Otherwise one
        // denied device denies the whole request, since WebKit takes a single answer for both.
        if (screen || (!camera && !microphone) ||
            (camera && answer_for(Permission::camera) == PermissionAnswer::deny) ||
            (microphone && answer_for(Permission::microphone) == PermissionAnswer::deny)) {
            webkit_permission_request_deny(request);
            return TRUE;
        }
        // Reading *origin here relies on decide_permission denying a request without an origin, so
        // keep this after the check above. A device that was not asked for counts as already
        // allowed: a microphone-only request with a kept "no" gives true and false, and is denied
        // without a question.
        auto kept_camera =
            camera ? m_store.permission(*origin, Permission::camera) : std::optional<bool>(true);
        auto kept_microphone =
            microphone ? m_store.permission(*origin, Permission::microphone) : std::optional<bool>(true);
        // Both answers must be known to skip the dialog. If the camera has a kept answer and the
        // microphone has none, the user is asked about both together, and the new answer is stored
        // for both.
        if (kept_camera && kept_microphone) {
            if (*kept_camera && *kept_microphone)
                webkit_permission_request_allow(request);
            else
                webkit_permission_request_deny(request);
            return TRUE;
        }
        ask_camera(media, *origin, camera, microphone);
        return TRUE;
    }
    // Notifications: the service's origin is granted before it asks, so a
    // request that reaches us comes from another origin, which the engine
    // does not name. Everything else has no "yes" in the table.
    std::optional<std::string> unnamed;
    // The order of the tests does not matter, as a request is of one kind only. unnamed stays
    // empty on purpose: the rule has to decide without an origin here.
    Permission permission = WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)  ? Permission::notifications
                            : WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request) ? Permission::geolocation
                            : WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)   ? Permission::clipboard_read
                                                                                : Permission::other;
    if (decide_permission(site, permission, unnamed) == PermissionAnswer::grant)
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

// Answers a page that asks about a permission without requesting it. It uses the same rule and the
// same store as permission_request, so what the page is told matches what a request would get.
gboolean ChatView::permission_query(WebKitPermissionStateQuery* query) {
    std::string name = webkit_permission_state_query_get_name(query);
    auto origin = origin_text(webkit_permission_state_query_get_security_origin(query));
    Permission permission = name == "notifications"    ? Permission::notifications
                            : name == "camera"         ? Permission::camera
                            : name == "microphone"     ? Permission::microphone
                            : name == "geolocation"    ? Permission::geolocation
                            : name == "clipboard-read" ? Permission::clipboard_read
                                                       : Permission::other;
    // Denied is the starting value, so the deny case has nothing to set, and names not listed
    // above are passed to the rule as other.
    auto state = WEBKIT_PERMISSION_STATE_DENIED;
    switch (decide_permission(m_spec.site, permission, origin)) {
    case PermissionAnswer::grant:
        state = WEBKIT_PERMISSION_STATE_GRANTED;
        break;
    case PermissionAnswer::ask_user:
        // A kept answer is reported as granted or denied; with none the state is "prompt", meaning
        // a request would bring up the dialog. As in permission_request, *origin relies on the
        // rule asking the user only when there is an origin.
        if (auto kept = m_store.permission(*origin, permission))
            state = *kept ? WEBKIT_PERMISSION_STATE_GRANTED : WEBKIT_PERMISSION_STATE_DENIED;
        else
            state = WEBKIT_PERMISSION_STATE_PROMPT;
        break;
    case PermissionAnswer::deny:
        break;
    }
    webkit_permission_state_query_finish(query, state);
    return TRUE;
}

// Builds the dialog but neither shows it nor waits. The caller adds buttons, connects "response",
// shows it, and destroys it in the handler. Texts go through "%s" because they can hold addresses,
// where a sequence like %20 would otherwise be read as a format.
GtkWidget* ChatView::question(const std::string& text, const std::string& detail) {
    GtkWidget* dialog = gtk_message_dialog_new(m_window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", text.c_str());
    if (!detail.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), m_spec.product_name.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    return dialog;
}

// Returns at once; the request stays open until the dialog's response handler allows or denies it.
void ChatView::ask_camera(WebKitUserMediaPermissionRequest* request, std::string origin, bool camera,
                          bool microphone) {
    std::string what = camera && microphone ? "your camera and microphone"
                       : camera             ? "your camera"
                                            : "your microphone";
    // The headline shows just the host, while the detail text shows the full origin, the key under
    // which the answer is stored. If the origin does not parse or has no host, the headline falls
    // back to the whole origin.
    OwnedUri parsed(g_uri_parse(origin.c_str(), G_URI_FLAGS_NONE, nullptr));
    std::string site = parsed && g_uri_get_host(parsed.get()) ? g_uri_get_host(parsed.get()) : origin;
    GtkWidget* dialog = question(site + " wants to use " + what + ".",
                                 "Your answer is kept for " + origin + " in this connection mode.");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Block", GTK_RESPONSE_REJECT, "Allow", GTK_RESPONSE_ACCEPT,
                           nullptr);
    struct Asking {
        WebKitUserMediaPermissionRequest* request;
        std::string origin;
        bool camera;
        bool microphone;
    };
    // Returning from the signal would otherwise let WebKit drop the request, which counts as a
    // denial. The response handler gives this reference back.
    g_object_ref(request);
    connect(
        dialog, "response",
        +[](GtkDialog* dialog, gint response, gpointer data) {
            auto* asking = static_cast<Bound<Asking>*>(data);
            // These names refer to the fields inside the bound data, not to copies, so setting
            // request to null below clears the stored pointer as well.
            auto& [request, origin, camera, microphone] = asking->value;
            bool granted = response == GTK_RESPONSE_ACCEPT;
            // A dialog closed without an answer keeps nothing and allows nothing.
            if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT) {
                // Only the devices that were part of this request are stored. A microphone
                // question leaves the camera's kept answer, or its absence, untouched.
                if (camera)
                    (void)asking->view->m_store.keep_permission(origin, Permission::camera, granted);
                if (microphone)
                    (void)asking->view->m_store.keep_permission(origin, Permission::microphone, granted);
            }
            if (granted)
                webkit_permission_request_allow(WEBKIT_PERMISSION_REQUEST(request));
            else
                webkit_permission_request_deny(WEBKIT_PERMISSION_REQUEST(request));
            g_object_unref(request);
            request = nullptr;
            gtk_widget_destroy(GTK_WIDGET(dialog));
        },
        Bound<Asking>{this, Asking{request, std::move(origin), camera, microphone}});
    gtk_widget_show_all(dialog);
}

// ---------------------------------------------------------- notifications

gboolean ChatView::show_notification(WebKitNotification* notification) {
    // One reference for as long as the desktop may still click or close it.
    std::shared_ptr<WebKitNotification> held(WEBKIT_NOTIFICATION(g_object_ref(notification)),
                                             [](WebKitNotification* held) { g_object_unref(held); });
    const gchar* title = webkit_notification_get_title(notification);
    const gchar* body = webkit_notification_get_body(notification);
    // Shared by the close handler and the callback below. The handlers are built before the
    // desktop has given an id, so the callback fills in the number later and the close handler
    // reads it then.
    auto forget = std::make_shared<std::uint32_t>(0); // its id once shown
    NoticeHandlers handlers{[this, held] {
                                if (m_spec.bring_forward)
                                    m_spec.bring_forward();
                                webkit_notification_clicked(held.get());
                            },
                            [this, forget] { m_shown.erase(*forget); }};
    m_notices.show(DesktopNotice{title ? title : "", body ? body : "", Sound::play, 0}, std::move(handlers),
                   [this, held, forget](Result<std::uint32_t> shown) {
                       if (!shown) {
                           std::fprintf(stderr, "%s\n", shown.message().c_str());
                           return;
                       }
                       // From here on m_shown holds the notification under its desktop id, and the
                       // close handler removes the same entry through forget.
                       std::uint32_t id = *forget = *shown;
                       m_shown[id] = held;
                       // The page may take it back (close(), or a new one with its tag).
                       connect(
                           held.get(), "closed",
                           +[](WebKitNotification* notification, gpointer data) {
                               // The pointer is compared as well as the id, because the entry may
                               // be gone or the id may by now stand for another notification. If
                               // the desktop closed it first, the entry is erased and nothing is
                               // closed twice.
                               auto* closing = static_cast<Bound<std::uint32_t>*>(data);
                               // Only while the desktop still shows it as ours.
                               auto shown = closing->view->m_shown.find(closing->value);
                               if (shown != closing->view->m_shown.end() &&
                                   shown->second.get() == notification)
                                   closing->view->m_notices.close(closing->value);
                           },
                           Bound<std::uint32_t>{this, id});
                   });
    return TRUE;
}

// The service page's Notification: every message is read by the shared
// rule first (the view's origin, the token, the shape and sizes).
gboolean ChatView::page_notification(JSCValue* message, WebKitScriptMessageReply* reply) {
    OwnedText json(jsc_value_to_json(message, 0));
    const gchar* current = webkit_web_view_get_uri(m_view);
    auto read =
        read_page_notification(m_spec.site, current ? current : "", m_page_token, json ? json.get() : "");
    // Wrapped before the message is judged, so every path below, the refusal included, answers
    // through the same object. A message that cannot be turned into JSON is read as an empty
    // string.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    if (!read) {
        pending->refuse("refused");
        return TRUE;
    }
    switch (read->op) {
    case PageNotificationOp::show:
        show_page_notification(std::move(*read), std::move(pending));
        break;
    case PageNotificationOp::close:
        // The page's own only.
        if (m_page_shown.count(read->id))
            m_notices.close(read->id);
        // The page gets the same "null" whether or not the id was its own, and the close event
        // follows separately through the notice's close handler.
        pending->answer("null");
        break;
    case PageNotificationOp::listen:
        // One listener: an earlier one (of a page since left) hears nothing more.
        if (m_page_listener)
            m_page_listener->answer("[]");
        m_page_listener = std::move(pending);
        // Called without an event just to deliver what has piled up while nobody listened. If
        // nothing is waiting, the listener stays open until the next event.
        tell_page(std::nullopt);
        break;
    }
    return TRUE;
}

// Keeps two maps in step: m_page_shown leads from id to tag, and m_page_tags from tag to id. The
// reply carries the desktop's id, which the page then uses to close the notice and to recognize
// its events.
void ChatView::show_page_notification(PageNotificationMessage message, std::shared_ptr<PendingReply> reply) {
    // A tag shown before takes the new one in its place on the desktop.
    std::uint32_t replaces = 0;
    // An empty tag never matches, so untagged notices stand side by side. A tag whose notice has
    // left the desktop replaces nothing, and replaces stays 0.
    if (auto earlier = m_page_tags.find(message.tag);
        !message.tag.empty() && earlier != m_page_tags.end() && m_notices.showing(earlier->second))
        replaces = earlier->second;
    auto id = std::make_shared<std::uint32_t>(0);
    NoticeHandlers handlers{[this, id] {
                                if (m_spec.bring_forward)
                                    m_spec.bring_forward();
                                tell_page(PageNotificationHappening{PageNotificationEvent::click, *id});
                            },
                            [this, id] {
                                // The tag is erased first because it is read through the map entry
                                // that the next line removes. The page is told even if the id is
                                // no longer in the map.
                                if (auto shown = m_page_shown.find(*id); shown != m_page_shown.end()) {
                                    m_page_tags.erase(shown->second);
                                    m_page_shown.erase(shown);
                                }
                                tell_page(PageNotificationHappening{PageNotificationEvent::close, *id});
                            }};
    m_notices.show(DesktopNotice{message.title, message.body, message.sound, replaces}, std::move(handlers),
                   [this, id, tag = message.tag, reply](Result<std::uint32_t> shown) {
                       if (!shown) {
                           std::fprintf(stderr, "%s\n", shown.message().c_str());
                           reply->refuse("not shown");
                           return;
                       }
                       *id = *shown;
                       // A replacement can come back with an id already in use. Its former tag is
                       // removed before the new one is entered, or the old tag would still lead to
                       // this notice.
                       if (auto replaced = m_page_shown.find(*id); replaced != m_page_shown.end())
                           m_page_tags.erase(replaced->second);
                       m_page_shown[*id] = tag;
                       if (!tag.empty())
                           m_page_tags[tag] = *id;
                       reply->answer(std::to_string(*id));
                   });
}
// Events reach the page by a waiting reply: a listen message is held open, answered with all
// queued events at once, and used up by that. The page must send listen again for more, and events
// in between wait in m_page_events.
void ChatView::tell_page(std::optional<PageNotificationHappening> happening) {
    if (happening) {
        // A page that never listens keeps only the latest.
        if (m_page_events.size() >= 64)
            m_page_events.erase(m_page_events.begin());
        m_page_events.push_back(*happening);
    }
    if (!m_page_listener || m_page_events.empty())
        return;
    m_page_listener->answer(page_notification_events(m_page_events));
    m_page_listener.reset();
    m_page_events.clear();
}

// ------------------------------------------------------------ context menu

gboolean ChatView::context_menu(WebKitContextMenu* menu) {
    // Items are collected first and removed after the loop, because removing one while walking the
    // list would pull the entry from under the loop. With copy, separator, other, separator,
    // paste, and other being dropped, the second separator goes too, leaving copy, separator,
    // paste.
    std::vector<WebKitContextMenuItem*> drop;
    bool item_before = false;
    WebKitContextMenuItem* pending_separator = nullptr;
    for (GList* entry = webkit_context_menu_get_items(menu); entry; entry = entry->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(entry->data);
        MenuAction action = menu_action(item);
        if (action == MenuAction::separator) {
            // Kept only between two kept items, and only one in a row.
            if (!item_before || pending_separator)
                drop.push_back(item);
            else
                pending_separator = item;
            continue;
        }
        if (!keep_menu_item(action)) {
            drop.push_back(item);
            continue;
        }
        item_before = true;
        pending_separator = nullptr;
    }
    // A separator still pending at the end has no kept item after it, so it would close the menu
    // as a stray line.
    if (pending_separator)
        drop.push_back(pending_separator);
    for (auto* item : drop)
        webkit_context_menu_remove(menu, item);
    // Nothing left: no menu at all.
    return webkit_context_menu_get_n_items(menu) == 0;
}

// -------------------------------------------------------------------- zoom

gboolean ChatView::key_press(GdkEventKey* event) {
    // Exactly Ctrl, or Ctrl with Shift, since plus and underscore need Shift on many keyboards.
    // The default mask leaves out Caps Lock and Num Lock, so they do not get in the way, while
    // Ctrl+Alt+0 goes on to the page.
    if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK &&
        (event->state & gtk_accelerator_get_default_mod_mask()) != (GDK_CONTROL_MASK | GDK_SHIFT_MASK))
        return FALSE;
    std::optional<ZoomStep> step;
    switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
        step = ZoomStep::in;
        break;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
        step = ZoomStep::out;
        break;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
        step = ZoomStep::reset;
        break;
    default:
        return FALSE;
    }
    // Steps from the view's actual level, not the stored one. If storing fails, the new level
    // still holds for this view and only the message is printed.
    double level = next_zoom(webkit_web_view_get_zoom_level(m_view), *step);
    webkit_web_view_set_zoom_level(m_view, level);
    if (auto kept = m_store.set_zoom(level); !kept)
        std::fprintf(stderr, "the zoom level could not be kept: %s\n", kept.error().message.c_str());
    return TRUE;
}

// --------------------------------------------------------------- downloads

void ChatView::download_started(WebKitDownload* download) {
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK((+[](WebKitDownload* download, gchar* suggested, gpointer self) -> gboolean {
                         return static_cast<ChatView*>(self)->decide_destination(download, suggested);
                     })),
                     this);
}

gboolean ChatView::decide_destination(WebKitDownload* download, const gchar* suggested) {
    // Nothing is written before the user chooses: the engine holds the
    // download until it has a destination or is cancelled.
    std::string name = download_file_name(suggested ? suggested : "");
    // The note appears in one dialog only. While download_note returns nothing the flag stays
    // false, so a later download can still be the first to show it.
    std::string_view note = m_download_note_shown ? std::string_view() : download_note(m_spec.site);
    m_download_note_shown = m_download_note_shown || !note.empty();
    std::string title = save_dialog_title(name, note);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), m_window, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    // Only local files can be chosen, as the handler below needs a file name and not a remote
    // address.
    gtk_file_chooser_set_local_only(files, TRUE);
    const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    gtk_file_chooser_set_current_folder(files, downloads ? downloads : g_get_home_dir());
    gtk_file_chooser_set_current_name(files, name.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);

    // Holds the download until the user has answered, because decide_destination returns right
    // after showing the chooser. The response handler gives the reference back on both paths.
    g_object_ref(download);
    connect(
        chooser, "response",
        +[](GtkNativeDialog* chooser, gint response, gpointer data) {
            auto* saving = static_cast<Bound<WebKitDownload*>*>(data);
            WebKitDownload* download = saving->value;
            // Any response but accept leaves path null, so cancelling and closing the chooser both
            // cancel the download, as does a choice without a local file name.
            OwnedText path(response == GTK_RESPONSE_ACCEPT
                               ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))
                               : nullptr);
            if (!path) {
                webkit_download_cancel(download);
            } else {
                // A failed or cancelled download leaves no part of itself behind;
                // a file the user chose to replace is the download's now.
                bool existed = g_file_test(path.get(), G_FILE_TEST_EXISTS);
                // The chooser has already asked about replacing an existing file. The permission
                // is set before the destination, so the engine does not turn down a file that
                // exists.
                webkit_download_set_allow_overwrite(download, TRUE);
                webkit_download_set_destination(download, path.get());
                // existed was read before the destination was set, while the file could not yet be
                // the download's. A new file is deleted if the download fails; one that was there
                // before gets no such handler and is never deleted here.
                if (!existed)
                    connect(
                        download, "failed",
                        +[](WebKitDownload*, GError*, gpointer data) {
                            (void)::unlink(static_cast<std::string*>(data)->c_str());
                        },
                        std::string(path.get()));
            }
            g_object_unref(download);
            saving->value = nullptr;
            // The chooser is ours to drop, once it has answered.
            g_idle_add_full(
                G_PRIORITY_DEFAULT_IDLE,
                [](gpointer chooser) -> gboolean {
                    // Runs from the main loop after the "response" signal has finished, so the
                    // chooser is not destroyed in the middle of its own signal.
                    g_object_unref(chooser);
                    return G_SOURCE_REMOVE;
                },
                chooser, nullptr);
        },
        Bound<WebKitDownload*>{this, download});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    // TRUE tells WebKit that the destination will be decided later, which is what keeps the
    // download waiting.
    return TRUE;
}

// ------------------------------------------------------------------- links

bool ChatView::decide_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 Trigger trigger) {
    // The cast holds only for navigation and new-window decisions, so the caller must not pass a
    // response decision.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!follow(target ? target : "", trigger, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION))
        return false; // the engine's own rules apply
    // True means the decision has been used up here and the caller must not settle it again. False
    // leaves it untouched.
    webkit_policy_decision_ignore(decision);
    return true;
}

// Returns true when the link has been dealt with, which includes a refusal, and false only when
// the present view should simply carry on with its own navigation.
bool ChatView::follow(const std::string& target, Trigger trigger, bool new_window) {
    const gchar* current = webkit_web_view_get_uri(m_view);
    auto link = decide_link(m_spec.site, target, current ? current : "", trigger);
    switch (link.action) {
    case LinkAction::stay:
        if (!new_window)
            return false;
        // One window: the service's page opens in it.
        webkit_web_view_load_uri(m_view, target.c_str());
        break;
    case LinkAction::open_in_browser:
        open_outside(link.url);
        break;
    case LinkAction::ask_then_open:
        ask_outside_tor(link.url);
        break;
    case LinkAction::ask_mail:
        ask_mail(link.url);
        break;
    case LinkAction::refuse:
        break;
    }
    return true;
}

// Starts the desktop's default program without waiting. The callback uses nothing of the ChatView,
// so it may run after the view is gone; a failure is only printed.
void ChatView::open_outside(const std::string& url) {
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
                OwnedError failed(error);
                std::fprintf(stderr, "the link could not be opened: %s\n", failed ? failed->message : "");
            }
        },
        nullptr);
}

namespace {

// Positive numbers, because GTK's own response ids such as GTK_RESPONSE_CANCEL are negative and
// must not clash with these.
enum Response { copy_link = 1, open_anyway = 2 };

} // namespace

// Cancel is the default, so pressing Enter does not open the link. Closing the dialog matches
// neither branch below and does nothing either. The address is shown in full as the detail text.
void ChatView::ask_outside_tor(const std::string& url) {
    GtkWidget* dialog = question(std::string(outside_tor_question), url);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Copy link", copy_link, "Open anyway", open_anyway, "Cancel",
                           GTK_RESPONSE_CANCEL, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    connect(
        dialog, "response",
        +[](GtkDialog* dialog, gint response, gpointer data) {
            auto* asked = static_cast<Bound<std::string>*>(data);
            if (response == copy_link)
                gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), asked->value.c_str(), -1);
            else if (response == open_anyway)
                asked->view->open_outside(asked->value);
            gtk_widget_destroy(GTK_WIDGET(dialog));
        },
        Bound<std::string>{this, url});
    gtk_widget_show_all(dialog);
}

// Same pattern as ask_outside_tor with a single way on: only "Open" hands the address to
// open_outside. The empty detail makes question leave out the second text.
void ChatView::ask_mail(const std::string& url) {
    GtkWidget* dialog = question(mail_question(url), "");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL, "Open", GTK_RESPONSE_ACCEPT,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    connect(
        dialog, "response",
        +[](GtkDialog* dialog, gint response, gpointer data) {
            auto* asked = static_cast<Bound<std::string>*>(data);
            if (response == GTK_RESPONSE_ACCEPT)
                asked->view->open_outside(asked->value);
            gtk_widget_destroy(GTK_WIDGET(dialog));
        },
        Bound<std::string>{this, url});
    gtk_widget_show_all(dialog);
}

// Leaves the view alone when there is no home address or when the page is still the service's, so
// a running page is not reloaded. A view with no address yet is judged as the empty string.
void ChatView::return_to_service() {
    const gchar* current = webkit_web_view_get_uri(m_view);
    if (m_spec.site.home.empty() || !away_from_service(m_spec.site, current ? current : ""))
        return;
    webkit_web_view_load_uri(m_view, m_spec.site.home.c_str());
}

} // namespace qm::shell::gtk
