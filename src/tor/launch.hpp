#pragma once
// The launch half of the supervisor thread: copy the Tor program files into
// tor-bin, prepare tor-data, start Tor with its output on a pipe.

#include "bridges/choice.hpp"
#include "os/process.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm {

// Tor's program files (a fresh copy each launch) and its data, in the local data folder.
inline constexpr const char* tor_bin_folder = "tor-bin";
inline constexpr const char* tor_data_folder = "tor-data";

// Steps up to the start of Tor on `port`; every failure comes back as the
// sentence the user sees. With bridges chosen and none of them usable, Tor
// is not started: there is no silent direct connection.
Result<os::Process> launch_tor(const shell::AppHandle& app, std::uint16_t port,
                               const bridges::BridgeChoice& bridges = {});

// What follows Tor's own arguments for a bridge choice: --UseBridges 1, one
// --ClientTransportPlugin per transport program the bridges need (found in
// `bin`, named relative to it, Tor's working folder), and one --Bridge per
// usable bridge. Built-in sets come from bridges::builtin_file_name in
// `resources`. Nothing for no bridges; a failure when none is usable.
Result<std::vector<std::string>> bridge_arguments(const bridges::BridgeChoice& choice,
                                                  const std::filesystem::path& resources,
                                                  const std::filesystem::path& bin);

} // namespace qm
