#include "commands/commands.hpp"

#include "commands/arguments.hpp"
#include "commands/switch_mode.hpp"

#include <nlohmann/json.hpp>

namespace qm {

std::string tor_status_json(const TorSnapshot& snapshot) {
    // nlohmann's default object keeps keys sorted, which gives the ascending order.
    nlohmann::json reply = {
        {"failed", snapshot.failed}, {"progress", snapshot.progress}, {"status", snapshot.status}};
    // Invalid UTF-8 from Tor can't reach here (the monitor stops at it), but
    // replace rather than throw should it ever.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

void serve_tor_status(const shell::AppHandle& app, const shell::PageCall&, shell::Reply& reply) {
    TorHandle tor = tor_of(app);
    if (!tor) {
        reply.reject("the Tor state is not available");
        return;
    }
    reply.resolve(tor_status_json(tor_snapshot(*tor)));
}

void serve_switch_mode(const shell::AppHandle& app, const shell::PageCall& call, shell::Reply& reply) {
    auto target = switch_mode_target(call.args_json);
    if (!target) {
        reply.reject(target.message());
        return;
    }
    switch_mode(app, *target);
    reply.resolve("null");
}

} // namespace

shell::PageCommands page_commands() {
    return {{"tor_status", serve_tor_status}, {"switch_mode", serve_switch_mode}};
}

} // namespace qm
