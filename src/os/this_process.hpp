#pragma once
// The running process itself: its id and its executable. Any thread.

#include <filesystem>
#include <optional>
#include <string>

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
// After an upgrade has replaced or deleted that file, this path names the new
// file or nothing; to start this program again use running_executable().
std::optional<std::filesystem::path> executable_path();

// A path that starts the very executable file this process runs, even after
// an upgrade has renamed another file over it or deleted it: /proc/self/exe
// itself, never what it resolves to.
std::filesystem::path running_executable();

// The name this process was started by (its argv[0]), for a new instance to
// be started by the same name: a toolkit names the program, its windows and
// its accessible application after it. Empty when it cannot be read.
std::optional<std::string> invocation_name();

} // namespace qm::os
