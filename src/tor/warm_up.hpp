#pragma once
// The warm-up connection: while Tor bootstraps, a SOCKS5 request waits at its
// SOCKS port for the onion address the window opens at 100 %, so Tor builds
// that service's circuits at the first moment it can, as it does for any
// request already waiting. The host goes to Tor as a name (SOCKS5 address
// type 3): nothing is looked up here, and the one connection made is to
// Tor's SOCKS port on 127.0.0.1. Nothing is sent after the SOCKS request; the
// connection is closed when the page's own request goes out (end()).
//
// Threads: run() is the body of the warm-up thread, which the supervisor
// starts detached once Tor has started; end() may come from any thread, at
// any time, any number of times.

#include "base/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace qm::os {
class LoopbackStream;
}

namespace qm {

// The SOCKS5 CONNECT request for host:port, the host as a name (address type
// 3). Fails for a host that is empty or longer than 255 bytes.
Result<std::string> socks5_connect_request(std::string_view host, std::uint16_t port);

class WarmUp {
public:
    // How long run() keeps trying while the SOCKS port does not accept yet.
    static constexpr std::chrono::seconds connect_patience{10};

    // Waits for go(), then connects to 127.0.0.1:socks_port (trying again
    // every 10 ms while nothing accepts there), asks for host:port, then
    // holds the connection until end(), Tor closes it, or it fails. Returns
    // at once after end().
    void run(std::uint16_t socks_port, std::string_view host, std::uint16_t port);

    // Tor has enough directory information to build circuits: the request
    // may go out. Asked earlier, Tor looks for the onion service's
    // descriptor with what it has cached, and a failed look-up keeps it
    // from asking those directories again for the page's own request.
    void go();

    // Closes the connection now, or keeps it from being made.
    void end();

private:
    // The open connection, while run() holds it; shut down by end().
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_go = false;
    bool m_ended = false;
    const os::LoopbackStream* m_open = nullptr;
};

} // namespace qm
