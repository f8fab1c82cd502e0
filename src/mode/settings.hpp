#pragma once
// settings.json in the roaming data folder: one JSON object with the boolean
// `tor` and, optionally, `bridges`: "obfs4" or "snowflake" (a built-in set)
// or an array of bridge lines. Reading never fails (anything unusable means
// Tor mode, an unusable `bridges` means none); writing gives up silently. Called on the thread that needs it;
// the file is not locked, the single-instance guard keeps a second writer away.

#include "bridges/choice.hpp"
#include "mode/mode.hpp"
#include "shell/shell.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// A settings file larger than this is not one we wrote; it reads as Tor mode.
inline constexpr std::size_t settings_max_bytes = 64 * 1024;

std::optional<std::filesystem::path> settings_path(const shell::AppHandle& app);
Mode read_tor_mode(const shell::AppHandle& app);
// Stores `mode` and keeps the stored bridge choice.
void write_tor_mode(const shell::AppHandle& app, Mode mode);

struct Settings {
    Mode mode = Mode::tor;
    bridges::BridgeChoice bridges;
};
Settings read_settings(const shell::AppHandle& app);
void write_settings(const shell::AppHandle& app, const Settings& settings);

// The rule for a file's bytes: exactly one well-formed JSON value (the
// grammar of RFC 8259), valid UTF-8, no byte-order mark, an object whose last
// `tor` member is a boolean; anything else is Tor mode. Other members are
// skipped whatever they hold: a number of any size, a lone surrogate escape.
Mode parse_tor_mode(std::string_view bytes);
// The same rule for the mode; the last `bridges` member counts when it is
// "obfs4", "snowflake" or an array of at most bridges::max_bridges strings of
// at most bridges::max_line_bytes each (the lines are checked at launch).
// Anything else there is no bridges.
Settings parse_settings(std::string_view bytes);
// The written form: {"tor":true} or {"tor":false}.
std::string settings_text(Mode mode);
// The same, with ,"bridges":... before the closing brace when bridges are
// chosen: {"tor":true,"bridges":"obfs4"}, {"tor":true,"bridges":["…"]}.
std::string settings_text(const Settings& settings);

} // namespace qm
