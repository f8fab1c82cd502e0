/*
 * Works out where the program's per-user folders and shared resources lie, and creates folders
 * that only the owner can enter. The config and data lookups share one path: an absolute XDG
 * variable wins, otherwise a fallback is joined to the home folder. Lookups touch no folder on
 * disk; creating one is a separate call.
 */
#include "os/folders.hpp"

#include "os/handle.hpp"
#include "os/this_process.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qm::os {

namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // An empty value fails this test too, since its first character is the terminating NUL.
    if (!value || value[0] != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

Result<std::filesystem::path> home() {
    if (auto from_env = absolute_env("HOME"))
        return *from_env;
    // The password database steps in when HOME is unset or relative. The entry lives in storage
    // owned by the C library, so the path is copied out at once.
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/')
        return std::filesystem::path(entry->pw_dir);
    return fail("the home folder is unknown");
}

Result<std::filesystem::path> xdg(const char* variable, const char* fallback) {
    if (auto from_env = absolute_env(variable))
        return *from_env;
    auto base = home();
    if (!base)
        return base.error();
    return *base / fallback;
}

} // namespace

Result<std::filesystem::path> config_home() {
    return xdg("XDG_CONFIG_HOME", ".config");
}

Result<std::filesystem::path> data_home() {
    return xdg("XDG_DATA_HOME", ".local/share");
}

// There is no fallback under the home folder here, so callers must handle the failure.
Result<std::filesystem::path> runtime_dir() {
    if (auto from_env = absolute_env("XDG_RUNTIME_DIR"))
        return *from_env;
    return fail("XDG_RUNTIME_DIR is not set");
}

Result<void> make_private_folder(const std::filesystem::path& folder, ExistingFolder existing) {
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        std::error_code ignored; // a missing parent shows in mkdir below
        std::filesystem::create_directories(folder.parent_path(), ignored);
    }
    if (::mkdir(folder.c_str(), 0700) == 0)
        return success();
    // errno is read straight after mkdir, before another call can change it.
    if (errno != EEXIST)
        return Error::from_errno(errno);
    std::error_code ignored;
    if (!std::filesystem::is_directory(folder, ignored))
        return Error::from_errno(EEXIST);
    if (existing == ExistingFolder::tighten)
        tighten_folder(folder);
    return success();
}

void tighten_folder(const std::filesystem::path& folder) {
    // Opened without following a link, so the mode changed is that of the
    // folder we looked at.
    Handle opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!opened.valid() || ::fstat(opened.get(), &info) != 0 || info.st_uid != ::geteuid())
        return;
    // The mask drops group and other access and keeps the owner and special bits: 0755 becomes
    // 0700, 02750 becomes 02700.
    if ((info.st_mode & 077) != 0)
        (void)::fchmod(opened.get(), info.st_mode & 07700);
}

Result<std::filesystem::path> resource_dir(std::string_view package) {
    auto exe = executable_path();
    if (!exe)
        return fail("the running executable's path is unknown");
    // Purely textual: /usr/bin/app gives /usr/bin/../share/package, which normalises to
    // /usr/share/package.
    return (exe->parent_path() / ".." / "share" / package).lexically_normal();
}

} // namespace qm::os
