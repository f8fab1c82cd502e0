// File operations that std::filesystem gives on every platform.

#include "os/files.hpp"

#include "os/folders.hpp"

#include <system_error>
#include <vector>

namespace qm::os {

namespace fs = std::filesystem;

namespace {

// copy_dir below `source`; `open` holds the folders being copied around it,
// outermost first, so that a link back to one of them is caught.
Result<void> copy_tree(const fs::path& source, const fs::path& target, std::vector<fs::path>& open) {
    if (auto made = make_private_folder(target, ExistingFolder::tighten); !made)
        return made;
    std::error_code error;
    fs::directory_iterator entries(source, error);
    if (error)
        return Error::from_error_code(error);
    for (auto entry = fs::begin(entries); entry != fs::end(entries); entry.increment(error)) {
        std::error_code entry_error;
        auto status = entry->symlink_status(entry_error);
        if (entry_error)
            return Error::from_error_code(entry_error);
        const fs::path destination = target / entry->path().filename();
        // A link is copied as what it names: a folder as a folder, so a copy
        // holds what is found through the source, and never a link whose
        // relative target means something else from the copy's place.
        bool folder = fs::is_directory(status);
        if (fs::is_symlink(status)) {
            std::error_code ignored; // a dangling link fails below, in the file copy
            folder = fs::is_directory(entry->path(), ignored);
        }
        if (!folder) {
            if (auto copied = os::copy_file(entry->path(), destination); !copied)
                return copied;
            continue;
        }
        for (const auto& outer : open) {
            std::error_code ignored;
            if (fs::equivalent(entry->path(), outer, ignored))
                return Error::from_error_code(std::make_error_code(std::errc::too_many_symbolic_link_levels));
        }
        open.push_back(entry->path());
        auto copied = copy_tree(entry->path(), destination, open);
        open.pop_back();
        if (!copied)
            return copied;
    }
    if (error) // the listing broke off
        return Error::from_error_code(error);
    return success();
}

} // namespace

Result<void> copy_dir(const fs::path& source, const fs::path& target) {
    std::vector<fs::path> open{source};
    return copy_tree(source, target, open);
}

} // namespace qm::os
