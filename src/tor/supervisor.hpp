#pragma once
// The Tor supervisor: launch, bootstrap monitor, stall watch and shutdown.
//
// Threads: run_tor is the body of the supervisor thread, which the setup
// starts detached, once, in Tor mode only; it starts the stall watcher on a
// second detached thread. Each of them holds its own handle to the Tor
// record. stop_tor may be called from any thread, any number of times.

#include "shell/shell.hpp"
#include "tor/tor.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace qm {

inline constexpr std::chrono::seconds stall_delay{150};

// Body of the supervisor thread (Tor mode only): copies the Tor program files
// into tor-bin, starts Tor on `port`, starts the stall watcher, then follows
// Tor's output until it ends. Results go to the Tor record only.
void run_tor(shell::AppHandle app, std::uint16_t port);

// run_tor with the stall watcher's delay given (run_tor uses stall_delay).
void supervise_tor(shell::AppHandle app, std::uint16_t port, std::chrono::milliseconds stall_after);

// Kills and reaps the Tor that the record holds, if any. Any thread, any
// number of times; returns once that Tor has gone.
void stop_tor(const shell::AppHandle& app);

// Recursive copy; returns the first error. A link is copied as what it
// names: a link to a file as a file, a link to a folder as a folder with a
// copy of what the folder holds. A link back to a folder being copied is an
// error ("Too many levels of symbolic links"), not an endless copy.
Result<void> copy_dir(const std::filesystem::path& source, const std::filesystem::path& target);

} // namespace qm
