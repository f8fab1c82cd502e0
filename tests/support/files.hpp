#pragma once
// Files for tests: a fresh temporary folder and whole-file text helpers.

#include <filesystem>
#include <string>
#include <string_view>

namespace qm::test {

// A fresh folder under the temporary directory, removed with everything in
// it at the end (permissions a test took away are given back first).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Writes `text` as the whole file, creating the folders above it.
void write_text(const std::filesystem::path& path, std::string_view text);
// The whole file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

} // namespace qm::test
