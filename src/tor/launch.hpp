#pragma once
// The launch half of the supervisor thread: copy the Tor program files into
// tor-bin, prepare tor-data, start Tor with its output on a pipe.

#include "os/process.hpp"
#include "shell/shell.hpp"

#include <cstdint>

namespace qm {

// Tor's program files (a fresh copy each launch) and its data, in the local data folder.
inline constexpr const char* tor_bin_folder = "tor-bin";
inline constexpr const char* tor_data_folder = "tor-data";

// Steps up to the start of Tor on `port`; every failure comes back as the
// sentence the user sees.
Result<os::Process> launch_tor(const shell::AppHandle& app, std::uint16_t port);

} // namespace qm
