#pragma once
// The command-line switches an embedded Chromium-based engine gets for a
// window: its proxy (everything the page loads, loopback included, goes
// through it, host names unresolved) and, with a proxy, WebRTC kept to the
// proxy so no peer connection reveals the address. Without a proxy: none.

#include "shell/shell.hpp"

#include <string>

namespace qm::shell {

std::string browser_arguments(const WindowSpec& spec);

} // namespace qm::shell
