/*
 * Keeps one flag, m_present, in step with the tray watcher on the session bus. The name watch and
 * both host signals lead to ask(), which reads the property asynchronously, while losing the name
 * leads to forget(). A new question cancels the one before it through m_pending, so an older reply
 * cannot overwrite a newer one. Without a bus nothing is subscribed and the flag stays false.
 */
#include "shell/gtk/tray_host.hpp"

namespace qm::shell::gtk {

namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

} // namespace

TrayHostWatch::TrayHostWatch() {
    // No session bus: no watcher can exist, so no host either.
    m_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!m_bus)
        return;
    auto changed = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer self) { static_cast<TrayHostWatch*>(self)->ask(); };
    // The signals only trigger a fresh read of the property, since one host leaving does not mean
    // that none is left.
    for (auto [signal, id] : {std::pair{"StatusNotifierHostRegistered", &m_registered},
                              std::pair{"StatusNotifierHostUnregistered", &m_unregistered}})
        *id =
            g_dbus_connection_signal_subscribe(m_bus.get(), watcher_name, watcher_name, signal, watcher_path,
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, changed, this, nullptr);
    // GIO also reports the owner it finds when the watch begins, so a watcher already running gets
    // its first ask() from here.
    m_name_watch = g_bus_watch_name_on_connection(
        m_bus.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            static_cast<TrayHostWatch*>(self)->ask();
        },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<TrayHostWatch*>(self)->forget(); },
        this, nullptr);
}

TrayHostWatch::~TrayHostWatch() {
    // The reply callback holds a bare pointer to this object; cancelling makes it return before it
    // uses that pointer.
    if (m_pending)
        g_cancellable_cancel(m_pending.get());
    if (m_name_watch)
        g_bus_unwatch_name(m_name_watch);
    for (guint id : {m_registered, m_unregistered})
        if (id)
            g_dbus_connection_signal_unsubscribe(m_bus.get(), id);
}

void TrayHostWatch::forget() {
    // A reply still on its way could otherwise set m_present back to true after the watcher has
    // gone.
    if (m_pending)
        g_cancellable_cancel(m_pending.get());
    m_present = false;
}

// Reads the property again; the latest answer wins (the bus keeps the order).
void TrayHostWatch::ask() {
    if (m_pending)
        g_cancellable_cancel(m_pending.get());
    m_pending.reset(g_cancellable_new());
    g_dbus_connection_call(
        m_bus.get(), watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, m_pending.get(),
        [](GObject* bus, GAsyncResult* result, gpointer self) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
            // A cancelled call may have outlived its watch: touch nothing.
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                g_error_free(error);
                return;
            }
            auto* watch = static_cast<TrayHostWatch*>(self);
            // Stays false when the call failed for a reason other than cancelling, or when the
            // property is not a boolean.
            watch->m_present = false;
            if (reply) {
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                watch->m_present =
                    g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
                g_variant_unref(value);
                g_variant_unref(reply);
            }
            g_clear_error(&error);
        },
        this);
}

} // namespace qm::shell::gtk
