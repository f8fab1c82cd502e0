#include "tor/tor.hpp"

#include <nlohmann/json.hpp>

namespace qm {

void Tor::set_failed(std::string text) {
    failed.set(std::move(text));
}

bool Tor::set_failed_if_empty(std::string text) {
    // Test and store happen under one lock, so a racing second writer cannot replace the first
    // failure.
    return failed.with([&](std::string& current) {
        if (!current.empty())
            return false;
        current = std::move(text);
        return true;
    });
}

void LaunchGate::begin() {
    std::lock_guard hold(m_lock);
    m_begun = true;
}

void LaunchGate::finish() {
    {
        std::lock_guard hold(m_lock);
        m_finished = true;
    }
    m_changed.notify_all();
}

void LaunchGate::wait_finished(std::chrono::milliseconds patience) const {
    std::unique_lock hold(m_lock);
    m_changed.wait_for(hold, patience, [this] { return !m_begun || m_finished; });
}

TorSnapshot tor_snapshot(const Tor& tor) {
    TorSnapshot snapshot;
    snapshot.progress = tor.progress.get();
    snapshot.status = tor.status.get();
    snapshot.failed = tor.failed.get();
    snapshot.notice = tor.notice.get();
    snapshot.hint = tor.hint.get().text;
    snapshot.bridges = tor.bridges.get();
    return snapshot;
}

TorHandle tor_of(const shell::AppHandle& app) {
    const TorHandle* registered = app.state<TorHandle>();
    return registered ? *registered : nullptr;
}

std::string tor_status_json(const TorSnapshot& snapshot) {
    // nlohmann's default object keeps keys sorted, which gives the ascending order.
    nlohmann::json reply = {
        {"failed", snapshot.failed}, {"progress", snapshot.progress}, {"status", snapshot.status}};
    // The members of bridges and diagnosis are there only when they say something.
    if (snapshot.bridges != bridges::BridgeSet::none)
        reply["bridges"] = bridges::set_name(snapshot.bridges);
    if (!snapshot.hint.empty())
        reply["hint"] = snapshot.hint;
    if (snapshot.notice != Notice::none)
        reply["notice"] = snapshot.notice == Notice::blocked ? "blocked" : "stopped";
    // Invalid UTF-8 from Tor can't reach here (the monitor stops at it), but
    // replace rather than throw should it ever.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace qm
