#pragma once
// The setup hook: run once on the loop thread when the loop is ready. Reads
// the mode, picks the SOCKS port, starts the Tor supervisor (Tor mode), builds
// the window, then the window menu and the tray. The first failure ends it;
// the exit handlers then stop a Tor already started.

#include "shell/shell.hpp"

namespace qm {

Result<void> setup(shell::App& app);

} // namespace qm
