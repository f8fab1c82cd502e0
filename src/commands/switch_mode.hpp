#pragma once
// The one way to change the connection mode: store it, stop Tor, start a fresh
// instance with --relaunch, end this one with status 0. Runs on its caller's
// thread and blocks while Tor is stopped; reports nothing, and no failure
// stops the sequence.

#include "mode/mode.hpp"
#include "os/process.hpp"
#include "shell/shell.hpp"

#include <filesystem>
#include <functional>
#include <optional>

namespace qm {

void switch_mode(const shell::AppHandle& app, Mode tor);

// Starts `exe --relaunch`, inheriting environment, working folder and standard
// streams; does not wait for it.
void start_relaunched_instance(const std::optional<std::filesystem::path>& exe);

} // namespace qm
