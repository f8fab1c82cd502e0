/*
 * Sends notifications to the desktop over D-Bus and routes its later clicks and closes back to the
 * handlers given with each one. The first show() opens the session bus and subscribes to both
 * signals. The reply to Notify brings the id under which the handlers enter the table, where
 * signal() finds them until a close removes them. Calls under way hold the shared state weakly, so
 * a reply that comes after the owner has gone runs no callback. Ids that are not in the table are
 * ignored, as the signals also cover other programs' notifications.
 */
#include "shell/gtk/desktop_notifications.hpp"

#include "shell/gtk/handles.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <map>
#include <string_view>

namespace qm::shell::gtk {

namespace {

// Serves both as the bus name and as the interface name in the calls and subscriptions below.
constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";

} // namespace

// The signal subscriptions hold a plain pointer to this object, so it must stay at one address and
// unsubscribe before it goes.
struct DesktopNotifications::State {
    NotificationSender sender;
    GDBusConnection* bus = nullptr;
    guint action_watch = 0;
    guint closed_watch = 0;
    std::map<std::uint32_t, NoticeHandlers> shown; // by the desktop's id

    ~State() {
        if (!bus)
            return;
        g_dbus_connection_signal_unsubscribe(bus, action_watch);
        g_dbus_connection_signal_unsubscribe(bus, closed_watch);
        g_object_unref(bus);
    }

    // The session bus, and the service's two signals, on first use.
    Result<void> connect_bus() {
        // A set bus means both subscriptions exist too. After a failure it stays null, so the next
        // show() tries again.
        if (bus)
            return success();
        GError* error = nullptr;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        OwnedError failed(error);
        if (!bus)
            return fail(failed ? failed->message : "no session bus");
        // Only the service itself speaks for its notifications: the signals
        // of the name's owner, no other program's.
        auto on_signal = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                             GVariant* parameters,
                             gpointer self) { static_cast<State*>(self)->signal(signal, parameters); };
        // Subscribed before the first Notify is sent, so no click or close of ours can come before
        // we listen.
        action_watch =
            g_dbus_connection_signal_subscribe(bus, service_name, service_name, "ActionInvoked", service_path,
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
        closed_watch = g_dbus_connection_signal_subscribe(bus, service_name, service_name,
                                                          "NotificationClosed", service_path, nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
        return success();
    }

    void signal(std::string_view name, GVariant* parameters) {
        guint32 id = 0;
        // The type is checked first because g_variant_get requires a format that matches the
        // value.
        if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            const gchar* action = nullptr;
            // "&s" borrows the text from parameters, so action is neither freed here nor kept
            // after the call.
            g_variant_get(parameters, "(u&s)", &id, &action);
            auto found = shown.find(id);
            if (found == shown.end() || std::string_view(action) != "default" || !found->second.clicked)
                return;
            // Called through a copy, since erasing the table entry would destroy the function
            // while it runs. The entry itself stays: a click does not end the notification,
            // NotificationClosed does.
            auto clicked = found->second.clicked; // the handler may show or close others
            clicked();
        } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            guint32 reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
            auto found = shown.find(id);
            if (found == shown.end())
                return;
            // Out of the table first: a closed handler that asks to close it
            // again finds nothing to close.
            auto closed = std::move(found->second.closed);
            shown.erase(found);
            if (closed)
                closed();
        }
    }
};

DesktopNotifications::DesktopNotifications(NotificationSender sender) : m_state(std::make_shared<State>()) {
    m_state->sender = std::move(sender);
}

DesktopNotifications::~DesktopNotifications() = default;

void DesktopNotifications::show(const DesktopNotice& notice, NoticeHandlers handlers,
                                std::function<void(Result<std::uint32_t>)> shown) {
    // On this path the callback runs before show() returns, while in the other cases it runs later
    // from the main loop.
    if (auto bus = m_state->connect_bus(); !bus) {
        shown(fail("notifications cannot be shown: " + bus.message()));
        return;
    }
    const auto& sender = m_state->sender;
    // Escaping keeps the body literal where markup is read: "a<b" goes out as "a&lt;b". The title
    // is sent as it is.
    OwnedText body(g_markup_escape_text(notice.body.c_str(), -1));
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions go as pairs of key and label. The key "default" stands for a click on the body and
    // is what signal() compares with.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(sender.desktop_entry.c_str()));
    if (notice.sound == Sound::silent)
        g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));

    // Travels with the call as its user data. The weak pointer keeps a slow reply from prolonging
    // the state's life.
    struct Pending {
        std::weak_ptr<State> state;
        NoticeHandlers handlers;
        std::function<void(Result<std::uint32_t>)> shown;
    };
    // The casts give each variadic argument the width its format letter demands. g_variant_new
    // takes over the contents of both builders, so they need no clearing. The -1 inside the
    // message leaves the display time to the desktop; the later one is GDBus's default reply
    // timeout.
    g_dbus_connection_call(
        m_state->bus, service_name, service_path, service_name, "Notify",
        g_variant_new("(susssasa{sv}i)", sender.name.c_str(), guint32(notice.replaces), sender.icon.c_str(),
                      notice.title.c_str(), body.get(), &actions, &hints, gint32(-1)),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer data) {
            // Takes ownership back first, so every return below frees the data.
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
            OwnedError failed(error);
            // Holding the state for the rest of the callback keeps it alive even if shown()
            // destroys the owner.
            auto state = pending->state.lock();
            if (!reply) {
                if (state)
                    pending->shown(fail(std::string("a notification could not be shown: ") +
                                        (failed ? failed->message : "")));
                return;
            }
            guint32 id = 0;
            g_variant_get(reply, "(u)", &id);
            g_variant_unref(reply);
            if (!state)
                return;
            // Stored before shown() runs, so that callback can already use showing() and close()
            // with the id. With replaces 7 the desktop answers 7 again, and the assignment drops
            // the earlier handlers without calling their closed.
            state->shown[id] = std::move(pending->handlers);
            pending->shown(id);
        },
        new Pending{m_state, std::move(handlers), std::move(shown)});
}

// Only sends the request and ignores its outcome. The entry stays, and showing() remains true,
// until the NotificationClosed signal arrives.
void DesktopNotifications::close(std::uint32_t id) {
    if (!m_state->bus || !showing(id))
        return;
    g_dbus_connection_call(m_state->bus, service_name, service_path, service_name, "CloseNotification",
                           g_variant_new("(u)", guint32(id)), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
}

bool DesktopNotifications::showing(std::uint32_t id) const {
    return m_state->shown.count(id) != 0;
}

} // namespace qm::shell::gtk
