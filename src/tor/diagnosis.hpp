#pragma once
// What Tor's warnings say in plain language: the clock is off, the network
// is missing, a transport program failed, Snowflake's broker cannot be
// reached, or bootstrap is stuck where a blocked network leaves it. Pure
// functions over one line of Tor's output; any thread.

#include "tor/tor.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::tor {

// With no progress past this percentage after early_delay, Tor looks blocked.
inline constexpr std::uint8_t early_progress = 10;
inline constexpr std::chrono::seconds early_delay{25};
// "Problem bootstrapping" below this percentage is a block (unless its
// reason says otherwise).
inline constexpr std::uint8_t blocked_below = 15;

struct WarningEffect {
    std::optional<Hint> hint;
    bool blocked = false; // a bootstrap problem where a blocked network leaves Tor
};

WarningEffect read_warning(std::string_view line);

// Whether a hint explains a failure better than a block does: a wrong clock.
// No route stays a possible block (a censor can answer "unreachable").
bool explains_failure(const Hint& hint);

} // namespace qm::tor
