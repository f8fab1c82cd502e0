#pragma once
// Whole-file reads, durable writes and folder copies. Any thread.

#include "base/result.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::os {

// Reads a regular file whole. Fails for a folder, a missing or unreadable
// file, and a file larger than max_bytes (read nothing more than that).
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Creates (readable by its owner only) or truncates the file, writes all bytes, flushes them to the disk
// (fsync) and closes it. Reports the first step that failed; a failed write
// still flushes and closes what it has. Anything but a regular file or a
// missing one (a FIFO, a device, a folder) is refused untouched, at once.
Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Copies a regular file's bytes and permission bits to `target`, replacing
// a file that is there; links are followed at both ends. On failure the
// message is the system's own text for the first call that failed, as
// "No space left on device (os error 28)", and what was written stays.
Result<void> copy_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Recursive copy into `target` (created, existing files replaced); returns
// the first error. A link is copied as what it names: a link to a file as a
// file, a link to a folder as a folder with a copy of what the folder holds.
// A link back to a folder being copied is an error ("Too many levels of
// symbolic links"), not an endless copy.
Result<void> copy_dir(const std::filesystem::path& source, const std::filesystem::path& target);

} // namespace qm::os
