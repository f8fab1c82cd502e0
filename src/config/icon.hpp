#pragma once
// The application icon: our emblem, a glowing orb in the accent colours,
// drawn in code so every size is crisp and nothing needs decoding at start.

#include "shell/context.hpp"

namespace qm::config {

// The icon at size × size pixels, RGBA.
shell::Image render_icon(int size);

} // namespace qm::config
