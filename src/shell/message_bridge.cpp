/*
 * Carries page calls to the host and answers back as JSON text. The script gives each call a
 * number and keeps its promise under it, parse_bridge_call() checks the posted text, and
 * bridge_reply() returns the same number so that the script can settle the right promise.
 * Arguments and results travel as JSON text inside a JSON string, so this layer passes them on
 * without parsing them. The functions share no mutable state.
 */
#include "shell/message_bridge.hpp"

#include <nlohmann/json.hpp>

namespace qm::shell {

// chrome.webview carries the messages; the page sees only invoke().
const char* const message_bridge_script = R"JS((() => {
  if (window.__QUILLMERE_BRIDGE__) return;
  const channel = window.chrome && window.chrome.webview;
  if (!channel) return;
  const pending = new Map();
  let next = 1;
  channel.addEventListener('message', (event) => {
    const answer = event.data;
    if (!answer || typeof answer.id !== 'number') return;
    const call = pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if (!answer.ok) { call.reject(String(answer.error)); return; }
    let value = null;
    try { value = JSON.parse(answer.value); } catch (_) { value = null; }
    call.resolve(value);
  });
  const invoke = (command, args) => new Promise((resolve, reject) => {
    let text;
    const id = next++;
    try {
      text = JSON.stringify({ id, command: String(command), args: JSON.stringify(args === undefined ? {} : args) });
    } catch (error) { reject(String(error)); return; }
    pending.set(id, { resolve, reject });
    channel.postMessage(text);
  });
  Object.defineProperty(window, '__QUILLMERE_BRIDGE__', { value: Object.freeze({ invoke }), enumerable: false });
})();)JS";

std::optional<BridgeCall> parse_bridge_call(std::string_view text) {
    // With exceptions off, bad JSON yields a discarded value, which is not an object and so fails
    // the next test.
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object())
        return std::nullopt;
    auto id = message.find("id");
    auto command = message.find("command");
    auto args = message.find("args");
    // The id must be a JSON integer and args a string: {"id":7,"command":"open","args":"{}"}
    // passes, while args given as a bare {} is refused.
    if (id == message.end() || !id->is_number_integer() || command == message.end() ||
        !command->is_string() || args == message.end() || !args->is_string())
        return std::nullopt;
    return BridgeCall{id->get<std::int64_t>(), command->get<std::string>(), args->get<std::string>()};
}

std::string bridge_reply(std::int64_t id, bool ok, std::string_view payload) {
    nlohmann::json answer{{"id", id}, {"ok", ok}};
    // The payload stays a string: id 7 with the result [1] becomes
    // {"id":7,"ok":true,"value":"[1]"}, and the page parses value itself. An error is shown as
    // plain text.
    answer[ok ? "value" : "error"] = std::string(payload);
    // Replacement characters for invalid UTF-8: a reply always goes out.
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string script_string(std::string_view text) {
    // The result includes its quotes. Escaping everything outside ASCII also covers U+2028 and
    // U+2029, which older JavaScript engines treat as line ends inside a string literal.
    return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

} // namespace qm::shell
