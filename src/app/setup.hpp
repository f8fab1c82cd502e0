#pragma once
// The start of a primary instance, in two steps. prepare_start: makes our
// folders private, reads the mode, picks the SOCKS port and starts the Tor
// supervisor (Tor mode); it runs as soon as the single-instance lock is held,
// before the display is opened, when the backend can tell that early, and
// otherwise at the top of the setup hook. The setup hook (once, on the loop
// thread, when the loop is ready) then builds the window, the window menu and
// the tray. The first failure ends it; the exit handlers, or the entry when
// the build itself fails, then stop a Tor already started.
//
// Threads: both steps run on the main thread, which becomes the loop thread.

#include "mode/mode.hpp"
#include "shell/shell.hpp"

#include <cstdint>

namespace qm {

// What prepare_start decided, for the setup hook.
struct StartPlan {
    bool prepared = false;
    Mode mode = Mode::tor;
    std::uint16_t port = 0;
};

// Does its work once per plan; later calls return at once.
void prepare_start(const shell::AppHandle& app, StartPlan& plan);

// The setup hook with a plan of its own: prepares, then builds.
Result<void> setup(shell::App& app);
Result<void> setup(shell::App& app, StartPlan& plan);

} // namespace qm
