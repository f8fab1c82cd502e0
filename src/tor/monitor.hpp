#pragma once
// The bootstrap monitor and the stall watcher: what turns Tor's output and
// the passing of time into the Tor record's progress, status and failure.
//
// Threads: monitor_bootstrap runs on the supervisor thread, watch_for_stall
// on a thread of its own; both touch the record only through its field
// locks, one at a time. A navigation request is handed to the shell, which
// carries it out on its loop thread; nothing here waits for it.

#include "os/handle.hpp"
#include "shell/shell.hpp"
#include "tor/tor.hpp"

#include <chrono>
#include <string_view>

namespace qm {

// How long bootstrap may take before the stall text is shown.
inline constexpr std::chrono::seconds stall_delay{150};

// What the connecting page is told at each bootstrap step (Window::tell_page):
// the status record as tor_status answers it.
inline constexpr std::string_view tor_status_event = "tor_status";

// Handles one line of Tor's output: a bootstrap line sets progress, then
// status, then tells the window "main" the status record (tor_status_event),
// and at 100 % or more asks it to load the onion address and closes the
// warm-up connection (from 75 % below that, lets the warm-up request go
// out); an error line replaces status.
// A warning that tor::read_warning
// reads sets the hint, and a bootstrap problem where a block leaves Tor the
// blocked notice (unless the hint explains it); progress to
// tor::blocked_below or more takes the blocked notice back.
void handle_line(Tor& tor, const shell::AppHandle& app, std::string_view line);

// For a window built after Tor was started: Tor starts while the desktop
// and the web engine come up, and may complete its bootstrap before the
// window exists, when a complete line finds no window to lead on. Called
// once the window is built (on the loop thread), this asks it to load the
// onion address when bootstrap has reached 100 % and Tor has not ended since
// (then the window stays on the local page, which shows the failure). A
// complete line at the same moment may ask as well: one more request for the
// same address, as each further complete line makes.
void lead_late_window(const Tor& tor, const shell::AppHandle& app);

// Reads Tor's standard output line by line until it ends or fails, handling
// each line and skipping those that are not UTF-8; then, unless bootstrap
// reached 100 % or a failure is stored, stores "Tor stopped after Ns. <status>".
// After 100 %, an end that stop_tor did not cause stores the stopped notice
// and "Tor stopped unexpectedly." and brings the window back to the local page.
// Takes the read end and closes it when done; never waits for Tor.
void monitor_bootstrap(Tor& tor, const shell::AppHandle& app, os::Handle output,
                       std::chrono::steady_clock::time_point started);

// Stall watcher thread body: sleeps `delay` in one piece, then stores the
// stall text unless bootstrap reached 100 % or a failure is stored. Holds
// its own handle to the record while it sleeps.
void watch_for_stall(TorHandle tor, std::chrono::milliseconds delay = stall_delay);

// Early watcher thread body: sleeps `delay`, then, unless bootstrap went past
// tor::early_progress, a failure is stored or the hint explains the wait,
// stores the blocked notice.
void watch_for_block(TorHandle tor, std::chrono::milliseconds delay);

} // namespace qm
