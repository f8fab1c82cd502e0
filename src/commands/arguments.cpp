/*
 * Turns the JSON text a page sends into typed values, or into an error that names the command,
 * without acting on anything. Three of the four parsers go through object_args, which settles the
 * shape and the names before a value is looked at; switch_mode_target parses for itself and lets
 * other names pass. The two that take a pasted text read it through pasted_text, so they share one
 * size limit and one wording.
 */
#include "commands/arguments.hpp"

#include "bridges/bridge_line.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>

namespace qm {

namespace {

Error invalid(std::string_view command, const std::string& what) {
    return fail("invalid args for command " + std::string(command) + ": " + what);
}

// The arguments as an object holding only the names given.
Result<nlohmann::json> object_args(std::string_view args_json, std::string_view command,
                                   std::initializer_list<std::string_view> allowed) {
    // With exceptions off, text that is not JSON comes back as a discarded value, so the test
    // below turns away both that and valid JSON of another shape, such as [1].
    auto args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded() || !args.is_object())
        return invalid(command, "the arguments are not an object");
    // With an empty list of names the first key found is already unknown, so only {} passes.
    for (const auto& [key, value] : args.items())
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            return invalid(command, "unknown key " + key);
    return args;
}

// A pasted text: a string of at most max_pasted_bytes.
Result<std::string> pasted_text(const nlohmann::json& args, std::string_view command) {
    auto text = args.find("text");
    if (text == args.end())
        return invalid(command, "missing required key text");
    if (!text->is_string())
        return invalid(command, std::string("text must be a string, not ") + text->type_name());
    // The size is in UTF-8 bytes, not characters: exactly 32768 bytes still pass, which is 16384
    // letters of two bytes each.
    if (text->get_ref<const std::string&>().size() > max_pasted_bytes)
        return invalid(command, "text is too long");
    return text->get<std::string>();
}

} // namespace

Result<Mode> switch_mode_target(std::string_view args_json) {
    auto args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded() || !args.is_object())
        return invalid("switch_mode", "the arguments are not an object");
    auto tor = args.find("tor");
    if (tor == args.end())
        return invalid("switch_mode", "missing required key tor");
    if (!tor->is_boolean())
        return invalid("switch_mode", std::string("tor must be a boolean, not ") + tor->type_name());
    return tor->get<bool>() ? Mode::tor : Mode::normal_web;
}

Result<std::string> check_bridges_text(std::string_view args_json) {
    auto args = object_args(args_json, "check_bridges", {"text"});
    if (!args)
        return args.error();
    return pasted_text(*args, "check_bridges");
}

Result<bridges::BridgeChoice> save_bridges_choice(std::string_view args_json) {
    using bridges::BridgeSet;
    constexpr std::string_view command = "save_bridges";
    auto args = object_args(args_json, command, {"set", "text"});
    if (!args)
        return args.error();
    auto set = args->find("set");
    if (set == args->end() || !set->is_string())
        return invalid(command, "set must be one of none, obfs4, snowflake, own");
    const auto& name = set->get_ref<const std::string&>();
    bridges::BridgeChoice choice;
    if (name == "none" || name == "obfs4" || name == "snowflake") {
        // Looks only at the name, so a text beside a built-in set is refused even when it is empty
        // or null.
        if (args->contains("text"))
            return invalid(command, "text goes only with set own");
        choice.set = name == "none"    ? BridgeSet::none
                     : name == "obfs4" ? BridgeSet::obfs4
                                       : BridgeSet::snowflake;
        return choice;
    }
    if (name != "own")
        return invalid(command, "set must be one of none, obfs4, snowflake, own");
    auto text = pasted_text(*args, command);
    if (!text)
        return text.error();
    choice.set = BridgeSet::own;
    for (const auto& line : bridges::parse_pasted_bridges(*text)) {
        // One bad line refuses the whole save, and the lines gathered so far are dropped with the
        // local choice. The number counts blank lines too, so it fits the text as pasted.
        if (!line.bridge)
            return invalid(command, "line " + std::to_string(line.number) + ": " + line.error);
        choice.lines.push_back(line.bridge->text);
    }
    // Blank lines yield no entry, so a text of nothing else arrives here without lines and is
    // refused. The count is tested after the loop, so a bad line is reported ahead of too many
    // bridges.
    if (choice.lines.empty() || choice.lines.size() > bridges::max_bridges)
        return invalid(command,
                       "text must hold from 1 to " + std::to_string(bridges::max_bridges) + " bridges");
    return choice;
}

Result<void> bridge_settings_args(std::string_view args_json) {
    auto args = object_args(args_json, "bridge_settings", {});
    if (!args)
        return args.error();
    return success();
}

} // namespace qm
