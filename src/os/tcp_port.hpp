#pragma once
// A free TCP port on 127.0.0.1, chosen by the system.

#include <cstdint>
#include <optional>

namespace qm::os {

// Binds 127.0.0.1:0, reads the port the system gave, closes the socket at
// once. Nothing holds the port afterwards. Empty when any step fails.
std::optional<std::uint16_t> free_loopback_port();

} // namespace qm::os
