#pragma once
// The Tor supervisor: launch, bootstrap monitor, stall watch and shutdown.
//
// Threads: run_tor is the body of the supervisor thread, which the setup
// starts detached, once, in Tor mode only; it starts the stall watcher and
// the warm-up connection on two more detached threads. Each of them holds
// its own handle to the Tor record. stop_tor (tor/stop.hpp) ends the Tor it started.

#include "shell/shell.hpp"
#include "tor/diagnosis.hpp"
#include "tor/tor.hpp"

#include <chrono>
#include <cstdint>

namespace qm {

// Body of the supervisor thread (Tor mode only): copies the Tor program files
// into tor-bin, starts Tor on `port`, starts the
// stall watcher and the warm-up connection (tor/warm_up.hpp), then follows
// Tor's output until it ends. Results go to the Tor record only.
// With bridges chosen, Tor uses them or is not started at all. A third
// detached thread, the early watcher, tells a blocked start after
// tor::early_delay.
void run_tor(shell::AppHandle app, std::uint16_t port, bridges::BridgeChoice bridges = {});

// run_tor with the watchers' delays given (run_tor uses stall_delay and tor::early_delay).
void supervise_tor(shell::AppHandle app, std::uint16_t port, std::chrono::milliseconds stall_after,
                   const bridges::BridgeChoice& bridges = {},
                   std::chrono::milliseconds early_after = tor::early_delay);

} // namespace qm
