#include "os/this_process.hpp"

#include <windows.h>

#include <string>

namespace qm::os {

Pid current_pid() {
    return ::GetCurrentProcessId();
}

std::optional<std::filesystem::path> executable_path() {
    // No length limit: grow the buffer until the whole path fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (length == 0)
            return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768 * 2)
            return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

// Windows keeps a running executable's file in place (an upgrade renames it
// aside), so its path still starts this program.
std::filesystem::path running_executable() {
    return executable_path().value_or(std::filesystem::path());
}

// The name a new instance is started by needs no care here: the window class
// and the tray carry the program's identity, not argv[0].
std::optional<std::string> invocation_name() {
    return std::nullopt;
}

} // namespace qm::os
