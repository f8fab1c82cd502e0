#include "tor/tor.hpp"

namespace qm {

void Tor::set_failed(std::string text) {
    failed.set(std::move(text));
}

bool Tor::set_failed_if_empty(std::string text) {
    return failed.with([&](std::string& current) {
        if (!current.empty())
            return false;
        current = std::move(text);
        return true;
    });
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

} // namespace qm
