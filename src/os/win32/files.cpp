/*
 * Reads and writes whole files and copies folder trees through Win32 calls, turning failures into
 * results that carry the system's error. Reading and writing name the step that failed, while
 * copying recurses through subfolders and stops at the first error. What was already written or
 * copied by then stays on disk.
 */
#include "os/files.hpp"

#include "os/handle.hpp"
#include "os/win32/text.hpp"

#include <windows.h>

namespace qm::os {

namespace {
// Must be called directly after the failing call, since a later Win32 call may replace the
// thread's last error.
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
        // Checked before appending, so the result never exceeds the limit. With a limit of 20000,
        // reads of 16384 and 3616 bytes pass and one further byte fails. Counting what was really
        // read also covers a file that grows meanwhile.
        if (bytes.size() + got > max_bytes)
            return fail("file too large");
        bytes.append(buffer, got);
    }
}

Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
    // CREATE_ALWAYS empties an existing file at once, so a later failure does not bring the old
    // content back.
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return last_error("open");
    Result<void> outcome = success();
    while (!bytes.empty()) {
        DWORD put = 0;
        // WriteFile takes a 32-bit count, so longer data goes out in several chunks.
        DWORD chunk = bytes.size() > MAXDWORD ? MAXDWORD : DWORD(bytes.size());
        if (!::WriteFile(file.get(), bytes.data(), chunk, &put, nullptr)) {
            outcome = last_error("write");
            break;
        }
        bytes.remove_prefix(put);
    }
    // The flush runs even after a failed write, but its error is recorded only if nothing failed
    // earlier: the first error is the one returned.
    if (!::FlushFileBuffers(file.get()) && outcome)
        outcome = last_error("flush");
    // Closed by hand so that a failing close can be reported; release() gives up ownership first,
    // so the handle is not closed a second time.
    if (!::CloseHandle(file.release()) && outcome)
        outcome = last_error("close");
    return outcome;
}

} // namespace qm::os

namespace qm::os {

namespace {

// Creates the folder and any missing parents; an existing folder is fine.
Result<void> create_folders(const std::filesystem::path& folder) {
    if (::CreateDirectoryW(folder.c_str(), nullptr))
        return success();
    DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS) {
        DWORD attributes = ::GetFileAttributesW(folder.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return success();
        return Error::from_win32(error);
    }
    // Only a missing parent is worth a recursive attempt. A root is its own parent, which ends the
    // recursion.
    if (error != ERROR_PATH_NOT_FOUND || folder.parent_path() == folder)
        return Error::from_win32(error);
    if (auto parent = create_folders(folder.parent_path()); !parent)
        return parent;
    // With only C:\a present, C:\a\b\c fails first, the recursion makes C:\a\b, and this second
    // attempt makes c. Someone else creating it in between counts as success.
    if (::CreateDirectoryW(folder.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS)
        return success();
    return win32::last_error();
}

// Search handles must be closed with FindClose, not CloseHandle, hence an owner of their own; it
// also covers the early returns in copy_dir.
class FindHandle {
public:
    explicit FindHandle(HANDLE handle) : m_handle(handle) {}
    ~FindHandle() {
        if (m_handle != INVALID_HANDLE_VALUE)
            ::FindClose(m_handle);
    }
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

} // namespace

// The Win32 calls themselves rather than std::filesystem, whose errors on
// this platform carry C runtime errno values instead of the Win32 code.
Result<void> copy_dir(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (auto created = create_folders(target); !created)
        return created;
    WIN32_FIND_DATAW entry{};
    FindHandle listing(::FindFirstFileExW((source / L"*").c_str(), FindExInfoBasic, &entry,
                                          FindExSearchNameMatch, nullptr, 0));
    if (listing.get() == INVALID_HANDLE_VALUE)
        return win32::last_error();
    do {
        std::wstring_view name(entry.cFileName);
        // These entries name the folder itself and its parent; following them would recurse
        // without end.
        if (name == L"." || name == L"..")
            continue;
        const std::filesystem::path from = source / entry.cFileName;
        const std::filesystem::path to = target / entry.cFileName;
        // A real folder, not a link or junction to one.
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            if (auto copied = copy_dir(from, to); !copied)
                return copied;
            continue;
        }
        // FALSE lets the copy overwrite a file already in the target.
        if (!::CopyFileW(from.c_str(), to.c_str(), FALSE))
            return win32::last_error();
    } while (::FindNextFileW(listing.get(), &entry));
    // FindNextFileW returns false both at the end and on failure; only the error code tells them
    // apart.
    if (::GetLastError() != ERROR_NO_MORE_FILES) // the listing broke off
        return win32::last_error();
    return success();
}

} // namespace qm::os
