#include "os/this_process.hpp"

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

} // namespace qm::os
