/*
 * Scans the arguments for the relaunch flag; an empty span gives false.
 */
#include "mode/relaunch.hpp"

#include <algorithm>

namespace qm {

bool has_relaunch_flag(std::span<const char* const> argv) {
    // The null test comes first because a string_view cannot be built from null.
    return std::any_of(argv.begin(), argv.end(),
                       [](const char* arg) { return arg && std::string_view(arg) == relaunch_flag; });
}

} // namespace qm
