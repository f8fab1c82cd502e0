#pragma once
// Whether a notification area shows tray icons: some process owns the
// StatusNotifierWatcher name on the session bus and its
// IsStatusNotifierHostRegistered property is true; and whether it shows
// ours: its RegisteredStatusNotifierItems lists an item of this process's
// bus connection. Followed as the watcher comes and goes and as hosts and
// items register and leave (its signals).
//
// Loop thread: made, read and destroyed there; the bus answers arrive there.

#include "shell/gtk/gobject_ptr.hpp"

#include <gio/gio.h>

namespace qm::shell::gtk {

class TrayHostWatch {
public:
    TrayHostWatch();
    ~TrayHostWatch();
    TrayHostWatch(const TrayHostWatch&) = delete;
    TrayHostWatch& operator=(const TrayHostWatch&) = delete;

    // Whether some process owns the watcher's name.
    bool watcher_present() const { return m_watcher; }
    // False until the watcher has said there is a host.
    bool host_present() const { return m_present; }
    // False until the watcher has said there is a host and lists our item.
    bool item_shown() const { return m_present && m_ours_listed; }

private:
    void ask();
    void forget();
    bool lists_ours(GVariant* items) const;

    GObjectPtr<GDBusConnection> m_bus;
    GObjectPtr<GCancellable> m_pending;
    guint m_name_watch = 0;
    guint m_subscriptions[4] = {};
    bool m_watcher = false;
    bool m_present = false;
    bool m_ours_listed = false;
};

} // namespace qm::shell::gtk
