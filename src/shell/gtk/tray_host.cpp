/*
 * Keeps track of whether a status notifier watcher is on the session bus, whether it has a host to
 * display items, and whether it lists one of ours. Changes in the watcher's signals or the arrival
 * of its name lead to ask(), which reads all the properties afresh and sets both answers from the
 * reply. When the name vanishes, forget() clears everything. At most one query counts at a time: a
 * new one, a vanished name or the destructor cancels the one before.
 */
#include "shell/gtk/tray_host.hpp"

#include <iterator>
#include <string_view>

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
    // The signal's arguments are ignored: each of the four only prompts a fresh read, so the flags
    // never depend on counting registrations.
    auto changed = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer self) { static_cast<TrayHostWatch*>(self)->ask(); };
    const char* signals[] = {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered",
                             "StatusNotifierItemRegistered", "StatusNotifierItemUnregistered"};
    // Ties the list to the member array, so a signal added here without a slot for its id fails to
    // compile.
    static_assert(std::size(signals) == std::size(decltype(m_subscriptions){}));
    for (std::size_t i = 0; i < std::size(signals); ++i)
        m_subscriptions[i] = g_dbus_connection_signal_subscribe(
            m_bus.get(), watcher_name, watcher_name, signals[i], watcher_path, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, changed, this, nullptr);
    // GDBus calls one of the two handlers soon after this even if nothing changes, which makes the
    // first query when a watcher is already running.
    m_name_watch = g_bus_watch_name_on_connection(
        m_bus.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            static_cast<TrayHostWatch*>(self)->m_watcher = true;
            static_cast<TrayHostWatch*>(self)->ask();
        },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<TrayHostWatch*>(self)->forget(); },
        this, nullptr);
}

TrayHostWatch::~TrayHostWatch() {
    // The pending call holds a plain pointer to this object; cancelling makes its callback return
    // before using it.
    if (m_pending)
        g_cancellable_cancel(m_pending.get());
    if (m_name_watch)
        g_bus_unwatch_name(m_name_watch);
    for (guint id : m_subscriptions)
        if (id)
            g_dbus_connection_signal_unsubscribe(m_bus.get(), id);
}

// The query is cancelled first, or a reply already on its way could set the flags again after the
// watcher has gone.
void TrayHostWatch::forget() {
    if (m_pending)
        g_cancellable_cancel(m_pending.get());
    m_watcher = false;
    m_present = false;
    m_ours_listed = false;
}

// Whether an entry of RegisteredStatusNotifierItems is an item of ours:
// "<our unique name>" or "<our unique name>/<object path>".
bool TrayHostWatch::lists_ours(GVariant* items) const {
    std::string_view ours = g_dbus_connection_get_unique_name(m_bus.get());
    GVariantIter iter;
    g_variant_iter_init(&iter, items);
    const gchar* entry = nullptr;
    // "&s" borrows each entry and the iterator lives on the stack, so returning early leaves
    // nothing to free.
    while (g_variant_iter_next(&iter, "&s", &entry)) {
        std::string_view text = entry;
        // The character after the prefix must be checked: for ":1.42", the entries ":1.42" and
        // ":1.42/item" match, but ":1.420" belongs to another connection.
        if (text.starts_with(ours) && (text.size() == ours.size() || text[ours.size()] == '/'))
            return true;
    }
    return false;
}

// Reads the properties again; the latest answer wins (the bus keeps the order).
void TrayHostWatch::ask() {
    if (m_pending)
        g_cancellable_cancel(m_pending.get());
    // A cancelled GCancellable stays cancelled, so each query needs a new one. The earlier call
    // keeps its own reference to the old one.
    m_pending.reset(g_cancellable_new());
    // NO_AUTO_START keeps the question from launching a watcher that is not running.
    g_dbus_connection_call(
        m_bus.get(), watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
        m_pending.get(),
        [](GObject* bus, GAsyncResult* result, gpointer self) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
            // A cancelled call may have outlived its watch: touch nothing.
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                g_error_free(error);
                return;
            }
            auto* watch = static_cast<TrayHostWatch*>(self);
            // Both start from false, so a failed call, or a property that is absent or of another
            // type, counts as no rather than leaving the earlier answer.
            watch->m_present = false;
            watch->m_ours_listed = false;
            if (reply) {
                GVariant* properties = g_variant_get_child_value(reply, 0);
                if (GVariant* host = g_variant_lookup_value(properties, "IsStatusNotifierHostRegistered",
                                                            G_VARIANT_TYPE_BOOLEAN)) {
                    watch->m_present = g_variant_get_boolean(host);
                    g_variant_unref(host);
                }
                if (GVariant* items = g_variant_lookup_value(properties, "RegisteredStatusNotifierItems",
                                                             G_VARIANT_TYPE_STRING_ARRAY)) {
                    watch->m_ours_listed = watch->lists_ours(items);
                    g_variant_unref(items);
                }
                g_variant_unref(properties);
                g_variant_unref(reply);
            }
            g_clear_error(&error);
        },
        this);
}

} // namespace qm::shell::gtk
