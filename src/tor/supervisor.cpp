#include "tor/supervisor.hpp"

#include "config/context.hpp"
#include "tor/diagnosis.hpp"
#include "tor/launch.hpp"
#include "tor/monitor.hpp"

#include <system_error>
#include <thread>

namespace qm {

void run_tor(shell::AppHandle app, std::uint16_t port, bridges::BridgeChoice bridges) {
    supervise_tor(std::move(app), port, stall_delay, bridges, tor::early_delay);
}

void supervise_tor(shell::AppHandle app, std::uint16_t port, std::chrono::milliseconds stall_after,
                   const bridges::BridgeChoice& bridges, std::chrono::milliseconds early_after) {
    TorHandle tor = tor_of(app);
    if (!tor)
        return; // no record to report to (the entry always registers one)
    tor->bridges.set(bridges.set);

    auto launched = launch_tor(app, port, bridges);
    if (!launched) {
        tor->set_failed(launched.message());
        tor->launch.finish();
        return;
    }
    os::Handle output = std::move(launched->stdout_pipe);
    tor->child.set(std::move(*launched)); // empty until now: we run once per program run
    tor->launch.finish();
    const auto started = std::chrono::steady_clock::now();

    // Stall watcher: one check after `stall_after`, on its own detached
    // thread with its own handle to the record. Should the thread not start,
    // the monitor still reports an early end of Tor; only the stall text is lost.
    try {
        std::thread(watch_for_stall, tor, stall_after).detach();
    } catch (const std::system_error&) {
    }
    // Early watcher: the same, once, after `early_after`; without it only
    // the early "looks blocked" notice is lost.
    try {
        std::thread(watch_for_block, tor, early_after).detach();
    } catch (const std::system_error&) {
    }

    // Warm-up thread: holds a request for the onion address at the SOCKS
    // port until the window's own goes out. Detached, with its own handle to
    // the record; without it the onion page only comes later.
    try {
        std::thread([tor, port] {
            tor->warm_up.run(port, config::onion_host(), config::onion_port);
        }).detach();
    } catch (const std::system_error&) {
    }

    monitor_bootstrap(*tor, app, std::move(output), started);
    // The thread ends here; Tor stays in the record until stop_tor.
}

} // namespace qm
