#include "tor/stop.hpp"

#include "tor/tor.hpp"

#include <optional>
#include <utility>

namespace qm {

void stop_tor(const shell::AppHandle& app) {
    if (TorHandle tor = tor_of(app))
        stop_tor(*tor);
}

void stop_tor(Tor& tor) {
    tor.warm_up.end();
    // The child lock is held across the kill and the wait, so whoever called
    // us returns only once Tor has gone; a second caller waits here and then
    // finds the slot empty.
    tor.child.with([](std::optional<os::Process>& slot) {
        std::optional<os::Process> process = std::exchange(slot, std::nullopt);
        if (!process)
            return;
        // A Tor that has already exited is still our unreaped child, so the
        // kill cannot reach anyone else; its error is of no interest.
        (void)process->kill();
        (void)process->wait();
    });
}

void end_tor(Tor& tor) {
    tor.launch.wait_finished(launch_patience);
    stop_tor(tor);
}

void end_tor(const shell::AppHandle& app) {
    if (TorHandle tor = tor_of(app))
        end_tor(*tor);
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent event) {
    if (event == shell::RunEvent::exit)
        end_tor(app);
}

} // namespace qm
