#pragma once
// Ending Tor: stop_tor kills and reaps the Tor the record holds, and the
// program's final exit does so once more.

#include "shell/shell.hpp"
#include "tor/tor.hpp"

#include <chrono>

namespace qm {

// Kills and reaps the Tor that the record holds, if any, and closes the
// warm-up connection. Any thread, any number of times; returns once that
// Tor has gone.
void stop_tor(const shell::AppHandle& app);
// The same for a record held directly, before or without an application.
void stop_tor(Tor& tor);

// How long the program's end waits for a launch under way.
inline constexpr std::chrono::seconds launch_patience{10};

// The program's end: waits for a launch under way (up to launch_patience),
// so that the Tor it starts is not left to the system to end, then stops Tor.
void end_tor(Tor& tor);
void end_tor(const shell::AppHandle& app);

// The run-loop handler: the final exit ends Tor (end_tor).
void on_run_event(const shell::AppHandle& app, shell::RunEvent event);

} // namespace qm
