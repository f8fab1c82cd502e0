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

// Creates or truncates the file, writes all bytes, flushes them to the disk
// (fsync) and closes it. Reports the first step that failed; a failed write
// still flushes and closes what it has.
Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Recursive copy into `target` (created, existing files replaced); returns
// the first error.
Result<void> copy_dir(const std::filesystem::path& source, const std::filesystem::path& target);

} // namespace qm::os
