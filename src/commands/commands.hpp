#pragma once
// The page commands: `tor_status` and `switch_mode`. The bridge has already
// checked that the caller is the local page. Runs on the loop thread, where
// the shell delivers page calls.

#include "shell/shell.hpp"
#include "tor/tor.hpp"

#include <string>

namespace qm {

// {"failed":"…","progress":N,"status":"…"}: compact, keys in ascending order.
std::string tor_status_json(const TorSnapshot& snapshot);

// The page commands, `tor_status` and `switch_mode`, with their handlers:
// the bridge allows exactly these names (compared exactly) and calls these.
shell::PageCommands page_commands();

} // namespace qm
