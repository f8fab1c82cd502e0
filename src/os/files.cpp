// File operations that std::filesystem gives on every platform.

#include "os/files.hpp"

#include <system_error>

namespace qm::os {

namespace fs = std::filesystem;

Result<void> copy_dir(const fs::path& source, const fs::path& target) {
    std::error_code error;
    fs::create_directories(target, error);
    if (error)
        return Error::from_error_code(error);
    fs::directory_iterator entries(source, error);
    if (error)
        return Error::from_error_code(error);
    for (auto entry = fs::begin(entries); entry != fs::end(entries); entry.increment(error)) {
        std::error_code entry_error;
        auto status = entry->symlink_status(entry_error);
        if (entry_error)
            return Error::from_error_code(entry_error);
        const fs::path destination = target / entry->path().filename();
        if (fs::is_directory(status)) { // a real folder, not a link to one
            if (auto copied = copy_dir(entry->path(), destination); !copied)
                return copied;
            continue;
        }
        fs::copy_file(entry->path(), destination, fs::copy_options::overwrite_existing, entry_error);
        if (entry_error)
            return Error::from_error_code(entry_error);
    }
    if (error) // the listing broke off
        return Error::from_error_code(error);
    return success();
}

} // namespace qm::os
