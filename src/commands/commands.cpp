#include "commands/commands.hpp"

#include "bridges/bridge_line.hpp"
#include "bridges/builtin.hpp"
#include "commands/switch_mode.hpp"
#include "mode/settings.hpp"
#include "os/files.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace qm {

namespace {

std::string_view bridge_set_name(bridges::BridgeSet set) {
    switch (set) {
    case bridges::BridgeSet::obfs4:
        return "obfs4";
    case bridges::BridgeSet::snowflake:
        return "snowflake";
    case bridges::BridgeSet::own:
        return "own";
    case bridges::BridgeSet::none:
        break;
    }
    return "none";
}

} // namespace

std::string tor_status_json(const TorSnapshot& snapshot) {
    // nlohmann's default object keeps keys sorted, which gives the ascending order.
    nlohmann::json reply = {
        {"failed", snapshot.failed}, {"progress", snapshot.progress}, {"status", snapshot.status}};
    // The members of bridges and diagnosis are there only when they say something.
    if (snapshot.bridges != bridges::BridgeSet::none)
        reply["bridges"] = bridge_set_name(snapshot.bridges);
    if (!snapshot.hint.empty())
        reply["hint"] = snapshot.hint;
    if (snapshot.notice != Notice::none)
        reply["notice"] = snapshot.notice == Notice::blocked ? "blocked" : "stopped";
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
    auto args = nlohmann::json::parse(call.args_json, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded() || !args.is_object()) {
        reply.reject("invalid args for command switch_mode: the arguments are not an object");
        return;
    }
    auto tor = args.find("tor");
    if (tor == args.end()) {
        reply.reject("invalid args for command switch_mode: missing required key tor");
        return;
    }
    if (!tor->is_boolean()) {
        reply.reject(std::string("invalid args for command switch_mode: tor must be a boolean, not ") +
                     tor->type_name());
        return;
    }
    switch_mode(app, tor->get<bool>() ? Mode::tor : Mode::normal_web);
    reply.resolve("null");
}

// The arguments as an object holding only the names given; otherwise the
// rejection text, which names what is wrong.
std::optional<nlohmann::json> object_args(const shell::PageCall& call, std::string_view command,
                                          std::initializer_list<std::string_view> allowed,
                                          shell::Reply& reply) {
    auto args = nlohmann::json::parse(call.args_json, nullptr, /*allow_exceptions=*/false);
    std::string prefix = "invalid args for command " + std::string(command) + ": ";
    if (args.is_discarded() || !args.is_object()) {
        reply.reject(prefix + "the arguments are not an object");
        return std::nullopt;
    }
    for (const auto& [key, value] : args.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            reply.reject(prefix + "unknown key " + key);
            return std::nullopt;
        }
    }
    return args;
}

// A pasted text: a string of at most max_pasted_bytes.
std::optional<std::string> pasted_text(const nlohmann::json& args, std::string_view command,
                                       shell::Reply& reply) {
    std::string prefix = "invalid args for command " + std::string(command) + ": ";
    auto text = args.find("text");
    if (text == args.end()) {
        reply.reject(prefix + "missing required key text");
        return std::nullopt;
    }
    if (!text->is_string()) {
        reply.reject(prefix + "text must be a string, not " + text->type_name());
        return std::nullopt;
    }
    if (text->get_ref<const std::string&>().size() > max_pasted_bytes) {
        reply.reject(prefix + "text is too long");
        return std::nullopt;
    }
    return text->get<std::string>();
}

void serve_check_bridges(const shell::AppHandle&, const shell::PageCall& call, shell::Reply& reply) {
    auto args = object_args(call, "check_bridges", {"text"}, reply);
    if (!args)
        return;
    auto text = pasted_text(*args, "check_bridges", reply);
    if (!text)
        return;
    reply.resolve(bridge_check_json(*text));
}

void serve_save_bridges(const shell::AppHandle& app, const shell::PageCall& call, shell::Reply& reply) {
    using bridges::BridgeSet;
    auto args = object_args(call, "save_bridges", {"set", "text"}, reply);
    if (!args)
        return;
    auto set = args->find("set");
    const std::string prefix = "invalid args for command save_bridges: ";
    if (set == args->end() || !set->is_string()) {
        reply.reject(prefix + "set must be one of none, obfs4, snowflake, own");
        return;
    }
    const auto& name = set->get_ref<const std::string&>();
    Settings settings{Mode::tor, {}};
    if (name == "none" || name == "obfs4" || name == "snowflake") {
        if (args->contains("text")) {
            reply.reject(prefix + "text goes only with set own");
            return;
        }
        settings.bridges.set = name == "none"    ? BridgeSet::none
                               : name == "obfs4" ? BridgeSet::obfs4
                                                 : BridgeSet::snowflake;
    } else if (name == "own") {
        auto text = pasted_text(*args, "save_bridges", reply);
        if (!text)
            return;
        settings.bridges.set = BridgeSet::own;
        for (const auto& line : bridges::parse_pasted_bridges(*text)) {
            if (!line.bridge) {
                reply.reject(prefix + "line " + std::to_string(line.number) + ": " + line.error);
                return;
            }
            settings.bridges.lines.push_back(line.bridge->text);
        }
        if (settings.bridges.lines.empty() || settings.bridges.lines.size() > bridges::max_bridges) {
            reply.reject(prefix + "text must hold from 1 to " + std::to_string(bridges::max_bridges) +
                         " bridges");
            return;
        }
    } else {
        reply.reject(prefix + "set must be one of none, obfs4, snowflake, own");
        return;
    }
    switch_settings(app, settings);
    reply.resolve("null");
}

void serve_bridge_settings(const shell::AppHandle& app, const shell::PageCall& call, shell::Reply& reply) {
    if (!object_args(call, "bridge_settings", {}, reply))
        return;
    Settings settings = read_settings(app);
    std::string date;
    if (auto resources = app.resource_dir()) {
        if (auto text = os::read_file(*resources / bridges::builtin_file_name, 256 * 1024))
            date = bridges::parse_builtin_bridges(*text).date;
    }
    nlohmann::json answer = {
        {"date", date}, {"lines", settings.bridges.lines}, {"set", bridge_set_name(settings.bridges.set)}};
    reply.resolve(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace

std::string bridge_check_json(std::string_view text) {
    nlohmann::json errors = nlohmann::json::array();
    std::size_t usable = 0;
    for (const auto& line : bridges::parse_pasted_bridges(text)) {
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
