#pragma once
// The running process itself: its id and its executable. Any thread.

#include <filesystem>
#include <optional>

namespace qm::os {

using Pid = int;

// This process's id.
Pid current_pid();

// The running executable's path (resolved, not a link); empty on failure.
std::optional<std::filesystem::path> executable_path();

} // namespace qm::os
