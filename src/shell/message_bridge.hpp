#pragma once
// The command bridge for engines whose page talks to the host through a
// message channel (a string posted up, a JSON value posted back). The page
// gets the same `window.__QUILLMERE_BRIDGE__.invoke(command, args)` as
// everywhere; each call travels as {id, command, args} and its answer as
// {id, ok, value | error}. The sender's origin never comes from the message:
// the backend takes it from the engine and decides with decide_call().
// Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::shell {

// The page's side of the bridge, the same for every engine: invoke(), its
// call ids and the promises waiting for their answers. `transport` is a
// script expression for an object with send(id, command, argsJson), which
// carries a call to the host, and listen(settle), which hands each answer
// ({id, ok, value | error}) to settle; or a falsy value when the engine's
// channel is missing, and then the page gets no invoke(). The page also gets
// listen(event, fn): a message {event, value} (no id) from the host hands
// JSON.parse(value) to each fn listening to that event.
std::string bridge_page_script(std::string_view transport);

// The script run at the start of every document over chrome.webview.
const std::string& message_bridge_script();

struct BridgeCall {
    std::int64_t id = 0;
    std::string command;
    std::string args_json;
};

// A call as the page posted it; nullopt for anything malformed.
std::optional<BridgeCall> parse_bridge_call(std::string_view text);

// The answer to call `id`: the JSON text of a resolved value, or a rejection's text.
std::string bridge_reply(std::int64_t id, bool ok, std::string_view payload);

// What the host tells the page unasked: {"event":…,"value":value_json as text},
// which the page script hands to listen()'s listeners of that event.
std::string bridge_event(std::string_view event, std::string_view value_json);

// text as a string literal for a script (JSON's quoting, which scripts share).
std::string script_string(std::string_view text);

} // namespace qm::shell
