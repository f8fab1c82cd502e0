#pragma once
// The one way to change the connection mode: store it, stop Tor, start a fresh
// instance with --relaunch, end this one with status 0. Runs on its caller's
// thread and blocks while Tor is stopped; reports nothing, and no failure
// stops the sequence.

#include "mode/mode.hpp"
#include "mode/settings.hpp"
#include "os/process.hpp"
#include "shell/shell.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qm {

// Keeps the stored bridge choice.
void switch_mode(const shell::AppHandle& app, Mode tor);
// The same sequence with the whole settings given (the bridge panel's save).
void switch_settings(const shell::AppHandle& app, const Settings& settings);

// Starts `exe --relaunch` under `name` (argv[0]; exe when empty), inheriting
// environment, working folder and standard streams; does not wait for it. The
// switch passes os::running_executable(), so the relaunch works after an
// upgrade has replaced the program's file, and our own argv[0], so the new
// instance is named as we are rather than "exe".
void start_relaunched_instance(const std::filesystem::path& exe, std::optional<std::string> name);

} // namespace qm
