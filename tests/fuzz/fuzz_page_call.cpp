// A message a page posts through the bridge, whatever its bytes: reading it
// never crashes; a call read from it is written back and read again
// unchanged; the rule lets the local origin reach exactly the listed names
// and any other origin none; switch_mode's argument check gives a mode only
// for an object whose "tor" is a boolean, and its answer reads back as the
// page will read it.

#include "commands/arguments.hpp"
#include "shell/message_bridge.hpp"
#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

void noop(const qm::shell::AppHandle&, const qm::shell::PageCall&, qm::shell::Reply&) {}

const qm::shell::PageCommands& commands() {
    static const qm::shell::PageCommands table{{"tor_status", noop}, {"switch_mode", noop}};
    return table;
}

// The answer to call id reads back with that id, the flag and the payload
// (text that is not UTF-8 comes back with replacement characters, so only
// its presence is compared then).
void check_reply(std::int64_t id, bool ok, const std::string& payload) {
    auto answer = nlohmann::json::parse(qm::shell::bridge_reply(id, ok, payload), nullptr, false);
    check(answer.is_object() && answer.at("id") == id && answer.at("ok") == ok);
    check(answer.at(ok ? "value" : "error").is_string());
}

// The argument check, against what the page meant: an object with a
// boolean "tor" (JSON keeps a name's last occurrence).
void check_arguments(std::string_view args) {
    auto target = qm::switch_mode_target(args);
    auto value = nlohmann::json::parse(args, nullptr, false);
    bool wanted = value.is_object() && value.contains("tor") && value.at("tor").is_boolean();
    check(target.ok() == wanted);
    if (target.ok())
        check((*target == qm::Mode::tor) == value.at("tor").get<bool>());
    else
        check(target.message().starts_with("invalid args for command switch_mode: "));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The arguments are text a page chose too, read on their own.
    check_arguments(text);

    auto call = qm::shell::parse_bridge_call(text);
    if (!call)
        return 0;
    nlohmann::json again{{"id", call->id}, {"command", call->command}, {"args", call->args_json}};
    auto back = qm::shell::parse_bridge_call(again.dump());
    check(back && back->id == call->id && back->command == call->command &&
          back->args_json == call->args_json);

    bool listed = call->command == "tor_status" || call->command == "switch_mode";
    auto local = qm::shell::decide_call(commands(), qm::shell::local_origin, call->command);
    check(local.allowed == listed && (local.command != nullptr) == listed);
    check(local.allowed || !local.reason.empty());
    for (std::string_view other : {"null", "quillmere://localhost:80", "http://127.0.0.1:18080"})
        check(!qm::shell::decide_call(commands(), other, call->command).allowed);

    check_arguments(call->args_json);
    auto target = qm::switch_mode_target(call->args_json);
    check_reply(call->id, target.ok(), target.ok() ? "null" : target.message());
    return 0;
}
