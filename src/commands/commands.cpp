/*
 * Answers the page's calls: page_commands ties each name to a handler, and a handler settles its
 * reply once on each path, with JSON text or with a message. The two that change settings hand
 * over to the switch sequence, which also stops Tor and starts a new instance; the others only
 * read. Checking and saving bridges use the same line parser, so both judge a line alike.
 */
#include "commands/commands.hpp"

#include "base/timeline.hpp"
#include "bridges/bridge_line.hpp"
#include "bridges/builtin.hpp"
#include "commands/arguments.hpp"
#include "commands/switch_mode.hpp"
#include "mode/settings.hpp"
#include "os/files.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qm {

namespace {

void serve_tor_status(const shell::AppHandle& app, const shell::PageCall&, shell::Reply& reply) {
    TorHandle tor = tor_of(app);
    if (!tor) {
        reply.reject("the Tor state is not available");
        return;
    }
    // Kept as one string so that the timeline and the page get the same words, even if the Tor
    // state moves on in between.
    std::string answer = tor_status_json(tor_snapshot(*tor));
    // The connecting page shows each answer as it comes: on the timeline,
    // every step it showed can be read back, however short it stood.
    if (timeline::enabled())
        timeline::mark("page told " + answer);
    reply.resolve(answer);
}

void serve_switch_mode(const shell::AppHandle& app, const shell::PageCall& call, shell::Reply& reply) {
    auto target = switch_mode_target(call.args_json);
    if (!target) {
        reply.reject(target.message());
        return;
    }
    // Bad arguments have to be turned away before this call, since no step of the sequence turns
    // back. It blocks while Tor is stopped, and the reply waits for it.
    switch_mode(app, *target);
    reply.resolve("null");
}

void serve_check_bridges(const shell::AppHandle&, const shell::PageCall& call, shell::Reply& reply) {
    auto text = check_bridges_text(call.args_json);
    if (!text) {
        reply.reject(text.message());
        return;
    }
    reply.resolve(bridge_check_json(*text));
}

void serve_save_bridges(const shell::AppHandle& app, const shell::PageCall& call, shell::Reply& reply) {
    auto choice = save_bridges_choice(call.args_json);
    if (!choice) {
        reply.reject(choice.message());
        return;
    }
    // Saving bridges also turns Tor on: the mode is written as tor whatever it was, even with the
    // set none. The settings are replaced whole, so own lines stored earlier are gone once a
    // built-in set is saved.
    switch_settings(app, Settings{Mode::tor, *choice});
    reply.resolve("null");
}

void serve_bridge_settings(const shell::AppHandle& app, const shell::PageCall& call, shell::Reply& reply) {
    if (auto checked = bridge_settings_args(call.args_json); !checked) {
        reply.reject(checked.message());
        return;
    }
    Settings settings = read_settings(app);
    // Stays empty when the resource folder, the file or its date line is missing; the page still
    // gets its answer.
    std::string date;
    if (auto resources = app.resource_dir()) {
        if (auto text = os::read_file(*resources / bridges::builtin_file_name, bridges::builtin_max_bytes))
            date = bridges::parse_builtin_bridges(*text).date;
    }
    nlohmann::json answer = {
        {"date", date}, {"lines", settings.bridges.lines}, {"set", bridges::set_name(settings.bridges.set)}};
    // Bytes that are not valid UTF-8 become U+FFFD; the default error handler would throw on them.
    reply.resolve(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace

std::string bridge_check_json(std::string_view text) {
    nlohmann::json errors = nlohmann::json::array();
    std::size_t usable = 0;
    for (const auto& line : bridges::parse_pasted_bridges(text)) {
        // The counter moves only for lines that parsed and runs on past the limit, so each bridge
        // from the 65th on gets an error of its own. With 66 good lines it ends at 66, two errors
        // are listed, and the min below reports 64.
        if (line.bridge && ++usable > bridges::max_bridges)
            errors.push_back({{"error", "More than " + std::to_string(bridges::max_bridges) + " bridges."},
                              {"line", line.number}});
        else if (!line.bridge)
            errors.push_back({{"error", line.error}, {"line", line.number}});
    }
    nlohmann::json reply = {{"bridges", std::min(usable, bridges::max_bridges)}, {"errors", errors}};
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

shell::PageCommands page_commands() {
    return {{"tor_status", serve_tor_status},
            {"switch_mode", serve_switch_mode},
            {"check_bridges", serve_check_bridges},
            {"save_bridges", serve_save_bridges},
            {"bridge_settings", serve_bridge_settings}};
}

} // namespace qm
