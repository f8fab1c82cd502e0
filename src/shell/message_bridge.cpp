#include "shell/message_bridge.hpp"

#include <nlohmann/json.hpp>

namespace qm::shell {

namespace {

// The page's side, whatever carries the messages: call ids, the promises
// waiting for their answers, and how an answer settles one. The transport
// (TRANSPORT below) is an object with send(id, command, args) and
// listen(settle), or nothing when the engine's channel is missing. What the
// transport hands on without an id, as {event, value}, goes to listen()'s
// listeners of that event instead.
constexpr std::string_view page_script_head = R"JS((() => {
  if (window.__QUILLMERE_BRIDGE__) return;
  const transport = )JS";
constexpr std::string_view page_script_tail = R"JS(;
  if (!transport) return;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  transport.listen((answer) => {
    if (answer && typeof answer.event === 'string' && answer.id === undefined) {
      let value;
      try { value = JSON.parse(answer.value); } catch (_) { return; }
      (listeners.get(answer.event) || []).forEach((fn) => { try { fn(value); } catch (_) {} });
      return;
    }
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
    try { text = JSON.stringify(args === undefined ? {} : args); } catch (error) { reject(String(error)); return; }
    const id = next++;
    pending.set(id, { resolve, reject });
    transport.send(id, String(command), text);
  });
  // What the program tells the page unasked ({event, value}): each listener
  // of that event gets the value.
  const listen = (event, fn) => {
    if (typeof fn !== 'function') return;
    const name = String(event);
    listeners.set(name, (listeners.get(name) || []).concat([fn]));
  };
  Object.defineProperty(window, '__QUILLMERE_BRIDGE__', { value: Object.freeze({ invoke, listen }), enumerable: false });
})();)JS";

// chrome.webview carries the calls as {id, command, args} text up and the
// answers as JSON values down.
constexpr std::string_view web_message_transport = R"JS((() => {
    const channel = window.chrome && window.chrome.webview;
    return channel && {
      send: (id, command, args) => channel.postMessage(JSON.stringify({ id, command, args })),
      listen: (settle) => channel.addEventListener('message', (event) => settle(event.data)),
    };
  })())JS";

} // namespace

std::string bridge_page_script(std::string_view transport) {
    std::string script(page_script_head);
    script.append(transport).append(page_script_tail);
    return script;
}

const std::string& message_bridge_script() {
    static const std::string script = bridge_page_script(web_message_transport);
    return script;
}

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

std::string bridge_event(std::string_view event, std::string_view value_json) {
    nlohmann::json message{{"event", std::string(event)}, {"value", std::string(value_json)}};
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string script_string(std::string_view text) {
    // The result includes its quotes. Escaping everything outside ASCII also covers U+2028 and
    // U+2029, which older JavaScript engines treat as line ends inside a string literal.
    return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

} // namespace qm::shell
