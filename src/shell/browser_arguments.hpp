#pragma once
// The command-line switches an embedded Chromium-based engine gets for a
// window: its proxy (everything the page loads, loopback included, goes
// through it, host names unresolved) and, with a proxy, WebRTC kept to the
// proxy so no peer connection reveals the address, and every host name
// left unresolved here. A plain-http service reached through the proxy (an
// onion) is counted as a secure context, its exact origin only, so that
// the engine lets it ask for notifications. Without a proxy: none. One
// command-line fragment, quoted as Windows programs split their command
// line (CommandLineToArgvW).

#include "shell/shell.hpp"

#include <string>

namespace qm::shell {

std::string browser_arguments(const WindowSpec& spec);

} // namespace qm::shell
