#pragma once
// settings.json in the roaming data folder: one JSON object with the boolean
// `tor`. Reading never fails (anything unusable means Tor mode); writing gives
// up silently. Called on the thread that needs it; the file is not locked, the
// single-instance guard keeps a second writer away.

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
void write_tor_mode(const shell::AppHandle& app, Mode mode);

// The rule for a file's bytes: exactly one well-formed JSON value (the
// grammar of RFC 8259), valid UTF-8, no byte-order mark, an object whose last
// `tor` member is a boolean; anything else is Tor mode. Other members are
// skipped whatever they hold: a number of any size, a lone surrogate escape.
Mode parse_tor_mode(std::string_view bytes);
// The written form: {"tor":true} or {"tor":false}.
std::string settings_text(Mode mode);

} // namespace qm
