#pragma once
// The program's compiled-in identity and configuration.

#include "base/result.hpp"
#include "shell/context.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::config {

inline constexpr std::string_view product_name = "Quillmere";
inline constexpr std::string_view identifier = "chat.quillmere.desktop";
inline constexpr std::string_view package_name = "quillmere-desktop";
inline constexpr std::string_view release_stamp = "30.11.2026 00:26 EET";
// The label of the one window; the Tor monitor finds it by this name.
inline constexpr std::string_view main_window_label = "main";

// The service's addresses, both with the path "/app".
std::string public_url();
std::string onion_url();
// The onion address's host name and port, as onion_url() names them.
std::string_view onion_host();
inline constexpr std::uint16_t onion_port = 80;

// Parses "major.minor.patch[-pre][+build]" (Semantic Versioning 2.0.0).
Result<shell::Version> parse_version(std::string_view text);

// The application context: identity, parsed version, the embedded connecting
// page, the application icon. Fails only
// when the compiled-in version does not parse.
Result<shell::Context> make_context();

} // namespace qm::config
