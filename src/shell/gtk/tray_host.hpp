#pragma once
// Whether a notification area shows tray icons: some process owns the
// StatusNotifierWatcher name on the session bus and its
// IsStatusNotifierHostRegistered property is true. Followed as the watcher
// comes and goes and as hosts register and leave (its host signals).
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

    // False until the watcher has said there is a host.
    bool host_present() const { return m_present; }

private:
    void ask();
    void forget();

    GObjectPtr<GDBusConnection> m_bus;
    GObjectPtr<GCancellable> m_pending;
    guint m_name_watch = 0;
    guint m_registered = 0;
    guint m_unregistered = 0;
    bool m_present = false;
};

} // namespace qm::shell::gtk
