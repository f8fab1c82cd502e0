#pragma once
// The --relaunch switch: the mode switch starts the new instance with it, and
// that instance waits a moment so the old one can finish going away.

#include <chrono>
#include <span>
#include <string_view>

namespace qm {

inline constexpr std::string_view relaunch_flag = "--relaunch";
inline constexpr std::chrono::nanoseconds relaunch_wait =
    std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000);
// After the wait, how long a relaunched instance waits for the old one to
// release the single-instance lock before it counts as a second start.
inline constexpr std::chrono::milliseconds relaunch_lock_wait = std::chrono::seconds(10);

// True when any argument, the program path included, is exactly "--relaunch"
// (byte for byte, so no other spelling and no non-UTF-8 argument matches).
bool has_relaunch_flag(std::span<const char* const> argv);

} // namespace qm
