#pragma once
// Waiting in tests for what another thread or process brings about.

#include <chrono>
#include <functional>

namespace qm::test {

// Polls `condition` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace qm::test
