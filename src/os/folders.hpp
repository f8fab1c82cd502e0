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
// A private folder: only its owner may list it or reach anything inside.
// Creates `folder` with mode 0700 when it is missing (missing parents get the
// usual mode: they are not ours). An existing folder is left alone with
// ExistingFolder::keep; with ExistingFolder::tighten it loses every group and
// other permission, as tighten_folder does.
enum class ExistingFolder { keep, tighten };
Result<void> make_private_folder(const std::filesystem::path& folder, ExistingFolder existing);
// Takes every group and other permission from `folder` when it is a real
// folder (not a link) owned by this user; anything else is not touched.
void tighten_folder(const std::filesystem::path& folder);

// <dir of the executable>/../share/<package>, the same in the build tree and
// after install.
Result<std::filesystem::path> resource_dir(std::string_view package);

} // namespace qm::os
