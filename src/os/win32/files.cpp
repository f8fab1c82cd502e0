#include "os/files.hpp"

#include "os/handle.hpp"
#include "os/win32/text.hpp"

#include <windows.h>

namespace qm::os {

namespace {
Error last_error(const char* what) {
    return win32::last_error().prefixed(std::string(what) + ": ");
}
} // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return last_error("open");
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info))
        return last_error("stat");
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY || ::GetFileType(file.get()) != FILE_TYPE_DISK)
        return fail("not a regular file");
    std::string bytes;
    char buffer[16384];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
            return last_error("read");
        if (got == 0)
            return bytes;
        if (bytes.size() + got > max_bytes)
            return fail("file too large");
        bytes.append(buffer, got);
    }
}

Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return last_error("open");
    Result<void> outcome = success();
    while (!bytes.empty()) {
        DWORD put = 0;
        DWORD chunk = bytes.size() > MAXDWORD ? MAXDWORD : DWORD(bytes.size());
        if (!::WriteFile(file.get(), bytes.data(), chunk, &put, nullptr)) {
            outcome = last_error("write");
            break;
        }
        bytes.remove_prefix(put);
    }
    if (!::FlushFileBuffers(file.get()) && outcome)
        outcome = last_error("flush");
    if (!::CloseHandle(file.release()) && outcome)
        outcome = last_error("close");
    return outcome;
}

} // namespace qm::os
