#pragma once
// Per-user folders and the program's resource folder. Any thread.

#include "base/result.hpp"

#include <filesystem>
#include <string_view>

namespace qm::os {

// $XDG_CONFIG_HOME, else ~/.config (the roaming data folder's parent).
Result<std::filesystem::path> config_home();
// $XDG_DATA_HOME, else ~/.local/share (the local data folder's parent).
Result<std::filesystem::path> data_home();
// $XDG_RUNTIME_DIR when it is set and absolute.
Result<std::filesystem::path> runtime_dir();
// <dir of the executable>/../share/<package>, the same in the build tree and
// after install.
Result<std::filesystem::path> resource_dir(std::string_view package);

} // namespace qm::os
