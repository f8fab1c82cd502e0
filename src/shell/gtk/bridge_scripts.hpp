#pragma once
// The command bridge's two user scripts.
//
// The page world gets `window.__QUILLMERE_BRIDGE__.invoke(command, args)`
// (the shared page script, bridge_page_script), which hands the call to the
// bridge world through a DOM event and waits for the answer. The bridge world is an isolated script world:
// page script can neither see its message handler nor change what it reads. The origin it adds is its
// document's own (self.origin): "null" for a sandboxed frame even when its URL lies on the local origin,
// which location.origin would report. The program decides every call on that origin.

#include "shell/message_bridge.hpp"
#include "shell/shell.hpp"

#include <string>

namespace qm::shell::gtk {

inline constexpr const char* bridge_world = "quillmere-bridge";
inline constexpr const char* bridge_handler = "quillmere";

// The page world's transport: DOM events to the bridge world and back.
inline constexpr const char* page_world_transport = R"JS(({
    send: (id, command, args) => document.dispatchEvent(new CustomEvent('quillmere-bridge-call',
      { detail: JSON.stringify({ id, request: JSON.stringify({ command, args }) }) })),
    listen: (settle) => document.addEventListener('quillmere-bridge-reply', (event) => {
      let answer;
      try { answer = JSON.parse(event.detail); } catch (_) { return; }
      settle(answer);
    }),
  }))JS";

inline const std::string& page_world_script() {
    static const std::string script = bridge_page_script(page_world_transport);
    return script;
}

inline constexpr const char* bridge_world_script = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillmere;
  if (!handler) return;
  const answer = (id, fields) => document.dispatchEvent(
    new CustomEvent('quillmere-bridge-reply', { detail: JSON.stringify(Object.assign({ id }, fields)) }));
  document.addEventListener('quillmere-bridge-call', (event) => {
    let call, request;
    try { call = JSON.parse(event.detail); request = JSON.parse(call.request); } catch (_) { return; }
    if (typeof request.command !== 'string' || typeof request.args !== 'string') return;
    handler.postMessage({ command: request.command, args: request.args, origin: self.origin })
      .then((value) => answer(call.id, { ok: true, value: String(value) }),
            (error) => answer(call.id, { ok: false, error: String(error && error.message || error) }));
  });
})();)JS";

// Run in the bridge world of the main frame with the arguments `event` and
// `value` (Backend::tell_page): hands {event, value} to the page world's
// bridge, only while the document is the local page's.
inline const std::string& tell_page_script() {
    static const std::string script = "if (self.origin === " + script_string(local_origin) +
                                      ") document.dispatchEvent(new CustomEvent('quillmere-bridge-reply', "
                                      "{ detail: JSON.stringify({ event, value }) }));";
    return script;
}

} // namespace qm::shell::gtk
