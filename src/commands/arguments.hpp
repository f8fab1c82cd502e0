#pragma once
// The page commands' arguments, checked apart from what the commands do, so
// that whatever text a page sends can be tried without side effects. Any
// thread.

#include "base/result.hpp"
#include "mode/mode.hpp"

#include <string_view>

namespace qm {

// The mode that switch_mode's arguments ask for: a JSON object whose "tor"
// is a boolean (other keys are ignored). The error's message is the text the
// page's promise is rejected with.
Result<Mode> switch_mode_target(std::string_view args_json);

} // namespace qm
