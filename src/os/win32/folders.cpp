#include "os/folders.hpp"

#include "os/process.hpp"
#include "os/win32/text.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace qm::os {

namespace {

Result<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
    wchar_t* path = nullptr;
    HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    if (FAILED(result)) {
        ::CoTaskMemFree(path);
        // An HRESULT from a Win32 error carries that error's code.
        DWORD code = HRESULT_FACILITY(result) == FACILITY_WIN32 ? HRESULT_CODE(result) : DWORD(result);
        return Error::from_win32(code);
    }
    std::filesystem::path folder(path);
    ::CoTaskMemFree(path);
    return folder;
}

} // namespace

Result<std::filesystem::path> config_home() {
    return known_folder(FOLDERID_RoamingAppData);
}

Result<std::filesystem::path> data_home() {
    return known_folder(FOLDERID_LocalAppData);
}

Result<std::filesystem::path> runtime_dir() {
    return fail("Windows has no per-session runtime folder");
}

// The per-user folders are private already: a folder made in them inherits
// their access list, which only the user (and the system) may read.
Result<void> make_private_folder(const std::filesystem::path& folder, ExistingFolder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return Error::from_error_code(error);
    return success();
}

void tighten_folder(const std::filesystem::path&) {}

Result<std::filesystem::path> resource_dir(std::string_view package) {
    auto exe = executable_path();
    if (!exe)
        return fail("the running executable's path is unknown");
    auto name = win32::widen(package);
    if (!name)
        return name.error();
    return (exe->parent_path() / L".." / L"share" / *name).lexically_normal();
}

} // namespace qm::os
