#pragma once
// The one window, "main" (config::main_window_label): its start address,
// title, size, profile folder and, in Tor mode, the SOCKS5 proxy. Built once,
// on the loop thread, by setup.

#include "config/context.hpp"
#include "mode/mode.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <string>

namespace qm {

// Each mode's web view profile, in the local data folder.
inline constexpr const char* tor_profile_folder = "profile-tor";
inline constexpr const char* web_profile_folder = "profile-web";

// "Quillmere 0.2.4 (30.11.2026 00:26 EET) · Tor on" (or "· Normal web").
std::string window_title(const shell::Version& version, Mode mode);

// The window description for a mode; fails when the local data folder is unknown.
Result<shell::WindowSpec> main_window_spec(const shell::AppHandle& app, Mode mode, std::uint16_t port);

Result<void> build_main_window(const shell::AppHandle& app, Mode tor_mode, std::uint16_t port);

// Whether bringing the window forward first restores it from minimized.
enum class Unminimize { no, yes };

// Shows the main window and gives it the focus, if it exists.
void bring_forward(const shell::AppHandle& app, Unminimize unminimize);

} // namespace qm
