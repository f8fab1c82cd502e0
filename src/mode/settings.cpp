#include "mode/settings.hpp"

#include "base/utf8.hpp"
#include "os/files.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

namespace qm {

Mode parse_tor_mode(std::string_view bytes) {
    // A raw NUL is never valid JSON text; the parser would stop reading at one.
    if (!valid_utf8(bytes) || bytes.find('\0') != std::string_view::npos)
        return Mode::tor;
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") // the parser would skip a BOM; the file format has none
        return Mode::tor;
    // Duplicate keys: the parser keeps the last occurrence, as the format wants.
    auto value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object())
        return Mode::tor;
    auto tor = value.find("tor");
    if (tor == value.end() || !tor->is_boolean())
        return Mode::tor;
    return tor->get<bool>() ? Mode::tor : Mode::normal_web;
}

std::string settings_text(Mode mode) {
    return mode == Mode::tor ? R"({"tor":true})" : R"({"tor":false})";
}

std::optional<std::filesystem::path> settings_path(const shell::AppHandle& app) {
    auto folder = app.config_dir();
    if (!folder)
        return std::nullopt;
    return *folder / "settings.json";
}

Mode read_tor_mode(const shell::AppHandle& app) {
    auto path = settings_path(app);
    if (!path)
        return Mode::tor;
    auto bytes = os::read_file(*path, settings_max_bytes);
    if (!bytes)
        return Mode::tor;
    return parse_tor_mode(*bytes);
}

void write_tor_mode(const shell::AppHandle& app, Mode mode) {
    auto path = settings_path(app);
    if (!path)
        return;
    std::error_code ignored;
    std::filesystem::create_directories(path->parent_path(), ignored);
    (void)os::write_file_synced(*path, settings_text(mode));
}

} // namespace qm
