#include "shell/gtk/chat_view.hpp"

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/handles.hpp"
#include "shell/local_origin.hpp"

#include <gdk/gdkkeysyms.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace qm::shell::gtk {

namespace {

constexpr const char* notifications_name = "org.freedesktop.Notifications";
constexpr const char* notifications_path = "/org/freedesktop/Notifications";

// The origin of a security origin as the web writes it ("https://host[:port]").
std::optional<std::string> origin_text(WebKitSecurityOrigin* origin) {
    if (!origin)
        return std::nullopt;
    OwnedText text(webkit_security_origin_to_string(origin));
    if (!text)
        return std::nullopt;
    return std::string(text.get());
}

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

template <class T> struct Bound {
    ChatView* view;
    T value;
};

} // namespace

ChatView::ChatView(ChatViewSpec spec) : m_spec(std::move(spec)), m_store(m_spec.profile) {}

ChatView::~ChatView() {
    if (m_bus) {
        g_dbus_connection_signal_unsubscribe(m_bus, m_action_watch);
        g_dbus_connection_signal_unsubscribe(m_bus, m_closed_watch);
        g_object_unref(m_bus);
    }
    for (auto& [id, notification] : m_shown)
        g_object_unref(notification);
}

// ----------------------------------------------------------------- set-up

void ChatView::prepare_context(WebKitWebContext* context) {
    // The service's origin may notify from the first page on, without a
    // prompt: its permission is known to the engine before any page asks.
    g_signal_connect(
        context, "initialize-notification-permissions",
        G_CALLBACK((+[](WebKitWebContext* context, gpointer self) {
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

void ChatView::attach(WebKitWebView* view, GtkWindow* window) {
    m_view = view;
    m_window = window;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Calls need the camera and the microphone over the normal web; in Tor
    // mode the engine keeps WebRTC and capture off, as the table says.
    bool direct = m_spec.site.route == Routing::direct;
    webkit_settings_set_enable_media_stream(settings, direct);
    webkit_settings_set_enable_webrtc(settings, direct);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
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
            const gchar* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            (void)static_cast<ChatView*>(self)->follow(target ? target : "", Trigger::new_window, true);
            return nullptr;
        })),
        this);
    // On the window, so the keys reach us before the page.
    g_signal_connect(window, "key-press-event",
                     G_CALLBACK((+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                         return static_cast<ChatView*>(self)->key_press(event);
                     })),
                     this);
}

// ------------------------------------------------------------ permissions

gboolean ChatView::permission_request(WebKitPermissionRequest* request) {
    const auto& site = m_spec.site;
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
        if (screen || (!camera && !microphone) ||
            (camera && answer_for(Permission::camera) == PermissionAnswer::deny) ||
            (microphone && answer_for(Permission::microphone) == PermissionAnswer::deny)) {
            webkit_permission_request_deny(request);
            return TRUE;
        }
        auto kept_camera =
            camera ? m_store.permission(*origin, Permission::camera) : std::optional<bool>(true);
        auto kept_microphone =
            microphone ? m_store.permission(*origin, Permission::microphone) : std::optional<bool>(true);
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

gboolean ChatView::permission_query(WebKitPermissionStateQuery* query) {
    std::string name = webkit_permission_state_query_get_name(query);
    auto origin = origin_text(webkit_permission_state_query_get_security_origin(query));
    Permission permission = name == "notifications"    ? Permission::notifications
                            : name == "camera"         ? Permission::camera
                            : name == "microphone"     ? Permission::microphone
                            : name == "geolocation"    ? Permission::geolocation
                            : name == "clipboard-read" ? Permission::clipboard_read
                                                       : Permission::other;
    auto state = WEBKIT_PERMISSION_STATE_DENIED;
    switch (decide_permission(m_spec.site, permission, origin)) {
    case PermissionAnswer::grant:
        state = WEBKIT_PERMISSION_STATE_GRANTED;
        break;
    case PermissionAnswer::ask_user:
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

GtkWidget* ChatView::question(const std::string& text, const std::string& detail) {
    GtkWidget* dialog = gtk_message_dialog_new(m_window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", text.c_str());
    if (!detail.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), m_spec.product_name.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    return dialog;
}

void ChatView::ask_camera(WebKitUserMediaPermissionRequest* request, std::string origin, bool camera,
                          bool microphone) {
    std::string what = camera && microphone ? "your camera and microphone"
                       : camera             ? "your camera"
                                            : "your microphone";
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
    g_object_ref(request);
    connect(
        dialog, "response",
        +[](GtkDialog* dialog, gint response, gpointer data) {
            auto* asking = static_cast<Bound<Asking>*>(data);
            auto& [request, origin, camera, microphone] = asking->value;
            bool granted = response == GTK_RESPONSE_ACCEPT;
            // A dialog closed without an answer keeps nothing and allows nothing.
            if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT) {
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
    if (!m_bus) {
        GError* error = nullptr;
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        OwnedError failed(error);
        if (!m_bus) {
            std::fprintf(stderr, "notifications cannot be shown: %s\n",
                         failed ? failed->message : "no session bus");
            return TRUE;
        }
        auto on_signal = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                             GVariant* parameters, gpointer self) {
            static_cast<ChatView*>(self)->notification_signal(signal, parameters);
        };
        m_action_watch = g_dbus_connection_signal_subscribe(
            m_bus, nullptr, notifications_name, "ActionInvoked", notifications_path, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
        m_closed_watch = g_dbus_connection_signal_subscribe(
            m_bus, nullptr, notifications_name, "NotificationClosed", notifications_path, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    }
    // The body is plain text to us; the service may read it as markup.
    const gchar* title = webkit_notification_get_title(notification);
    const gchar* body = webkit_notification_get_body(notification);
    OwnedText escaped(g_markup_escape_text(body ? body : "", -1));
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(m_spec.desktop_entry.c_str()));
    g_object_ref(notification);
    g_dbus_connection_call(
        m_bus, notifications_name, notifications_path, notifications_name, "Notify",
        g_variant_new("(susssasa{sv}i)", m_spec.product_name.c_str(), guint32(0), m_spec.icon.c_str(),
                      title ? title : "", escaped.get(), &actions, &hints, gint32(-1)),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Bound<WebKitNotification*>> shown(static_cast<Bound<WebKitNotification*>*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
            OwnedError failed(error);
            if (!reply) {
                std::fprintf(stderr, "a notification could not be shown: %s\n",
                             failed ? failed->message : "");
                g_object_unref(shown->value);
                return;
            }
            guint32 id = 0;
            g_variant_get(reply, "(u)", &id);
            g_variant_unref(reply);
            auto* chat = shown->view;
            WebKitNotification* notification = shown->value;
            if (auto old = chat->m_shown.find(id); old != chat->m_shown.end())
                g_object_unref(old->second);
            chat->m_shown[id] = notification;
            // The page may take it back (close(), or a new one with its tag).
            connect(
                notification, "closed",
                +[](WebKitNotification* notification, gpointer data) {
                    auto* closing = static_cast<Bound<guint32>*>(data);
                    // Only while the desktop still shows it as ours.
                    auto shown = closing->view->m_shown.find(closing->value);
                    if (shown == closing->view->m_shown.end() || shown->second != notification)
                        return;
                    if (closing->view->m_bus)
                        g_dbus_connection_call(closing->view->m_bus, notifications_name, notifications_path,
                                               notifications_name, "CloseNotification",
                                               g_variant_new("(u)", closing->value), nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
                },
                Bound<guint32>{chat, id});
        },
        new Bound<WebKitNotification*>{this, notification});
    return TRUE;
}

void ChatView::notification_signal(const gchar* signal, GVariant* parameters) {
    std::string name = signal;
    guint32 id = 0;
    if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        auto shown = m_shown.find(id);
        if (shown == m_shown.end() || std::string_view(action) != "default")
            return;
        if (m_spec.bring_forward)
            m_spec.bring_forward();
        webkit_notification_clicked(shown->second);
    } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        auto shown = m_shown.find(id);
        if (shown == m_shown.end())
            return;
        // Dropped from our table first: the closed handler then does not ask
        // the desktop to close what it has closed.
        WebKitNotification* notification = shown->second;
        m_shown.erase(shown);
        g_object_unref(notification);
    }
}

// ------------------------------------------------------------ context menu

gboolean ChatView::context_menu(WebKitContextMenu* menu) {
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
    if (pending_separator)
        drop.push_back(pending_separator);
    for (auto* item : drop)
        webkit_context_menu_remove(menu, item);
    // Nothing left: no menu at all.
    return webkit_context_menu_get_n_items(menu) == 0;
}

// -------------------------------------------------------------------- zoom

gboolean ChatView::key_press(GdkEventKey* event) {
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
    std::string_view note = m_download_note_shown ? std::string_view() : download_note(m_spec.site);
    m_download_note_shown = m_download_note_shown || !note.empty();
    std::string title = save_dialog_title(name, note);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), m_window, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    gtk_file_chooser_set_local_only(files, TRUE);
    const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    gtk_file_chooser_set_current_folder(files, downloads ? downloads : g_get_home_dir());
    gtk_file_chooser_set_current_name(files, name.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);

    g_object_ref(download);
    connect(
        chooser, "response",
        +[](GtkNativeDialog* chooser, gint response, gpointer data) {
            auto* saving = static_cast<Bound<WebKitDownload*>*>(data);
            WebKitDownload* download = saving->value;
            OwnedText path(response == GTK_RESPONSE_ACCEPT
                               ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))
                               : nullptr);
            if (!path) {
                webkit_download_cancel(download);
            } else {
                // A failed or cancelled download leaves no part of itself behind;
                // a file the user chose to replace is the download's now.
                bool existed = g_file_test(path.get(), G_FILE_TEST_EXISTS);
                webkit_download_set_allow_overwrite(download, TRUE);
                webkit_download_set_destination(download, path.get());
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
                    g_object_unref(chooser);
                    return G_SOURCE_REMOVE;
                },
                chooser, nullptr);
        },
        Bound<WebKitDownload*>{this, download});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return TRUE;
}

// ------------------------------------------------------------------- links

bool ChatView::decide_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 Trigger trigger) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!follow(target ? target : "", trigger, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION))
        return false; // the engine's own rules apply
    webkit_policy_decision_ignore(decision);
    return true;
}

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

enum Response { copy_link = 1, open_anyway = 2 };

} // namespace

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

void ChatView::return_to_service() {
    const gchar* current = webkit_web_view_get_uri(m_view);
    if (m_spec.site.home.empty() || !away_from_service(m_spec.site, current ? current : ""))
        return;
    webkit_web_view_load_uri(m_view, m_spec.site.home.c_str());
}

} // namespace qm::shell::gtk
