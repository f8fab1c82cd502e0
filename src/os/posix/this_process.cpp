/*
 * Answers questions about the running process, mostly through /proc/self, so the path and name
 * lookups need a mounted /proc.
 */
#include "os/this_process.hpp"

#include <fstream>
#include <system_error>
#include <unistd.h>

namespace qm::os {

Pid current_pid() {
    return ::getpid();
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty())
        return std::nullopt;
    return path;
}

std::filesystem::path running_executable() {
    return "/proc/self/exe";
}

std::optional<std::string> invocation_name() {
    // The command line's first NUL-terminated string.
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string name;
    // Arguments there are separated by NUL, so reading stops after argv[0]; an empty argv[0]
    // counts as unknown.
    if (!std::getline(cmdline, name, '\0') || name.empty())
        return std::nullopt;
    return name;
}

} // namespace qm::os
