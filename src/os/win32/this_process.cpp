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

} // namespace qm::os
