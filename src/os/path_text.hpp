#pragma once
// A path as the program's own text, UTF-8 on every platform (Windows keeps
// paths as UTF-16; the narrow string() there would use the ANSI code page).

#include <filesystem>
#include <string>
#include <string_view>

namespace qm::os {

inline std::string path_text(const std::filesystem::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline std::filesystem::path path_from_text(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

} // namespace qm::os
