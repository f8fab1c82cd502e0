#pragma once
// Ending Tor: stop_tor kills and reaps the Tor the record holds, and the
// program's final exit does so once more.

#include "shell/shell.hpp"

namespace qm {

// Kills and reaps the Tor that the record holds, if any, and closes the
// warm-up connection. Any thread, any number of times; returns once that
// Tor has gone.
void stop_tor(const shell::AppHandle& app);

// The run-loop handler: the final exit stops Tor.
void on_run_event(const shell::AppHandle& app, shell::RunEvent event);

} // namespace qm
