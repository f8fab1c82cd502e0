/*
 * Falls back to a fixed port, so callers need no error path.
 */
#include "window/socks_port.hpp"

#include "os/tcp_port.hpp"

namespace qm {

std::uint16_t pick_socks_port() {
    return os::free_loopback_port().value_or(fallback_socks_port);
}

} // namespace qm
