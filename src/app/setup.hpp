#pragma once
// The setup hook: run once on the loop thread when the loop is ready. Reads
// the mode, picks the SOCKS port, builds the window, starts the Tor supervisor
// (Tor mode), then the window menu and the tray. The first failure ends it.

#include "shell/shell.hpp"

namespace qm {

Result<void> setup(shell::App& app);

} // namespace qm
