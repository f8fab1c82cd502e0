#pragma once
// The SOCKS port, chosen once at start and shared by Tor and the web view's proxy.

#include <cstdint>

namespace qm {

inline constexpr std::uint16_t fallback_socks_port = 19050;

// A port the system says is free on 127.0.0.1 right now, or 19050 when none
// can be had. Nothing holds it until Tor binds it.
std::uint16_t pick_socks_port();

} // namespace qm
