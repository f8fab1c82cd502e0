// A message a page posts through the bridge, whatever its bytes: reading it
// never crashes; a call read from it is written back and read again
// unchanged; the rule lets the local origin reach exactly the listed
// commands and any other origin none; each command's argument check takes
// only what the command means, and its answer reads back as the page reads
// it. The bytes are tried as a whole message and as a call's arguments.

#include "bridges/bridge_line.hpp"
#include "commands/arguments.hpp"
#include "commands/commands.hpp"
#include "shell/message_bridge.hpp"
#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

template <class T> void check_rejection(const qm::Result<T>& result, std::string_view command) {
    if (!result.ok())
        check(result.message().starts_with("invalid args for command " + std::string(command) + ": "));
}

// The answer to call id reads back with that id, the flag and a text.
void check_reply(std::int64_t id, bool ok, const std::string& payload) {
    auto answer = nlohmann::json::parse(qm::shell::bridge_reply(id, ok, payload), nullptr, false);
    check(answer.is_object() && answer.at("id") == id && answer.at("ok") == ok);
    check(answer.at(ok ? "value" : "error").is_string());
}

void check_arguments(std::string_view args, std::int64_t id) {
    auto value = nlohmann::json::parse(args, nullptr, false);
    bool object = value.is_object();

    // switch_mode: a boolean "tor" (JSON keeps a name's last occurrence).
    auto mode = qm::switch_mode_target(args);
    check(mode.ok() == (object && value.contains("tor") && value.at("tor").is_boolean()));
    if (mode.ok())
        check((*mode == qm::Mode::tor) == value.at("tor").get<bool>());
    check_rejection(mode, "switch_mode");
    check_reply(id, mode.ok(), mode.ok() ? "null" : mode.message());

    // check_bridges: nothing but a text, of bounded size.
    auto text = qm::check_bridges_text(args);
    check(text.ok() ==
          (object && value.size() == 1 && value.contains("text") && value.at("text").is_string() &&
           value.at("text").get_ref<const std::string&>().size() <= qm::max_pasted_bytes));
    check_rejection(text, "check_bridges");

    // save_bridges: own lines are stored only when every one is a bridge,
    // and each stored line is a bridge again when Tor is started with it.
    auto choice = qm::save_bridges_choice(args);
    check_rejection(choice, "save_bridges");
    if (choice.ok()) {
        check(object && value.contains("set") && value.size() <= 2);
        bool own = choice->set == qm::bridges::BridgeSet::own;
        check(own == (value.at("set") == "own") && own == value.contains("text"));
        check(own ? !choice->lines.empty() && choice->lines.size() <= qm::bridges::max_bridges
                  : choice->lines.empty());
        for (const auto& line : choice->lines) {
            auto again = qm::bridges::parse_bridge_line(line);
            check(again.ok() && again->text == line);
        }
    }

    // bridge_settings: an empty object.
    auto none = qm::bridge_settings_args(args);
    check(none.ok() == (object && value.empty()));
    check_rejection(none, "bridge_settings");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qm::shell::PageCommands commands = qm::page_commands();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_arguments(text, 1);

    auto call = qm::shell::parse_bridge_call(text);
    if (!call)
        return 0;
    nlohmann::json again{{"id", call->id}, {"command", call->command}, {"args", call->args_json}};
    auto back = qm::shell::parse_bridge_call(again.dump());
    check(back && back->id == call->id && back->command == call->command &&
          back->args_json == call->args_json);

    bool listed = std::any_of(commands.begin(), commands.end(), [&](const qm::shell::PageCommand& entry) {
        return entry.name == call->command;
    });
    auto local = qm::shell::decide_call(commands, qm::shell::local_origin, call->command);
    check(local.allowed == listed && (local.command != nullptr) == listed);
    check(local.allowed || !local.reason.empty());
    for (std::string_view other : {"null", "quillmere://localhost:80", "http://127.0.0.1:18080"})
        check(!qm::shell::decide_call(commands, other, call->command).allowed);

    check_arguments(call->args_json, call->id);
    return 0;
}
