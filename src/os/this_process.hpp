#pragma once
// The running process itself: its id and its executable. Any thread.

#include <filesystem>
#include <optional>

namespace qm::os {

#ifdef _WIN32
using Pid = unsigned long; // DWORD
#else
using Pid = int;
#endif

// This process's id.
Pid current_pid();

// The running executable's path (resolved, not a link; on Windows
// GetModuleFileNameW, with no length limit); empty on failure.
std::optional<std::filesystem::path> executable_path();

} // namespace qm::os
