#include "os/folders.hpp"

#include "os/this_process.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace qm::os {

namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

Result<std::filesystem::path> home() {
    if (auto from_env = absolute_env("HOME"))
        return *from_env;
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

Result<std::filesystem::path> runtime_dir() {
    if (auto from_env = absolute_env("XDG_RUNTIME_DIR"))
        return *from_env;
    return fail("XDG_RUNTIME_DIR is not set");
}

Result<std::filesystem::path> resource_dir(std::string_view package) {
    auto exe = executable_path();
    if (!exe)
        return fail("the running executable's path is unknown");
    return (exe->parent_path() / ".." / "share" / package).lexically_normal();
}

} // namespace qm::os
