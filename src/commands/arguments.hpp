#pragma once
// The page commands' arguments, checked apart from what the commands do, so
// that whatever text a page sends can be tried without side effects. Each
// takes the arguments' JSON text and wants an object with only its own
// names, each of its type; an error's message is the text the page's
// promise is rejected with ("invalid args for command NAME: …"). Any thread.

#include "base/result.hpp"
#include "bridges/choice.hpp"
#include "mode/mode.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// The most of a pasted text the bridge commands take.
inline constexpr std::size_t max_pasted_bytes = 32 * 1024;

// switch_mode: {"tor": boolean} (other names are ignored), the mode asked for.
Result<Mode> switch_mode_target(std::string_view args_json);

// check_bridges: {"text": a string of at most max_pasted_bytes}, the text.
Result<std::string> check_bridges_text(std::string_view args_json);

// save_bridges: {"set": "none" | "obfs4" | "snowflake"}, or {"set": "own",
// "text": …} whose lines are 1 to max_bridges bridges, each checked.
Result<bridges::BridgeChoice> save_bridges_choice(std::string_view args_json);

// bridge_settings: {}.
Result<void> bridge_settings_args(std::string_view args_json);

} // namespace qm
