#pragma once
// The page commands: `tor_status` and `switch_mode`, and for the bridge
// panel `check_bridges`, `save_bridges` and `bridge_settings`. The bridge
// has already checked that the caller is the local page; each command checks
// its arguments strictly (an object with only its own names, each of its type). Runs on the loop thread,
// where the shell delivers page calls.

#include "commands/arguments.hpp"
#include "shell/shell.hpp"
#include "tor/tor.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// check_bridges' answer for a pasted text: {"bridges":N,"errors":[{"error":"…","line":L},…]}.
std::string bridge_check_json(std::string_view text);

// The page commands with their handlers: the bridge allows exactly these
// names (compared exactly) and calls these.
shell::PageCommands page_commands();

} // namespace qm
