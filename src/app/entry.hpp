#pragma once
// The program's entry: the relaunch wait, the registrations in their order,
// the build, the loop. Runs on the main thread, which becomes the loop thread.

#include "shell/backend.hpp"
#include "tor/tor.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <span>

namespace qm {

// The status of a start that failed before the loop could run: the build, or
// the start of the supervisor thread.
inline constexpr int start_failure_status = 101;

using BackendFactory = std::function<std::unique_ptr<shell::Backend>()>;

// The registrations in their order: the single-instance guard with the
// second-start handler, the Tor record as managed state, the page commands,
// the setup hook, the window-event handler. A start that finds the guard's
// lock held waits up to `lock_wait` for it before it counts as second.
void register_program(shell::Builder& builder, TorHandle tor,
                      std::chrono::milliseconds lock_wait = std::chrono::milliseconds(0));

// Returns the process exit status.
int run_program(std::span<const char* const> argv, const BackendFactory& make_backend);

} // namespace qm
