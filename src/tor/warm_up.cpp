#include "tor/warm_up.hpp"

#include "base/timeline.hpp"
#include "os/tcp_port.hpp"

#include <optional>
#include <thread>

namespace qm {

namespace {

constexpr char socks_version = 5;
constexpr char no_authentication = 0;
constexpr char connect_command = 1;
constexpr char domain_name = 3;
constexpr auto connect_retry = std::chrono::milliseconds(10);

// One try at the port. Kept out of line: inlined into run()'s loop, GCC 12
// (mingw-w64, -O2) takes the failed Result's destructor for a free of a
// non-heap pointer (-Wfree-nonheap-object, a false positive).
[[gnu::noinline]] std::optional<os::LoopbackStream> connect_once(std::uint16_t port) {
    auto connected = os::LoopbackStream::connect(port);
    if (!connected)
        return std::nullopt;
    return std::move(*connected);
}

} // namespace

Result<std::string> socks5_connect_request(std::string_view host, std::uint16_t port) {
    if (host.empty() || host.size() > 255)
        return fail("a SOCKS5 host name is 1 to 255 bytes long");
    std::string request{socks_version, connect_command, 0, domain_name, char(host.size())};
    request += host;
    request += char(port >> 8);
    request += char(port & 0xff);
    return request;
}

void WarmUp::run(std::uint16_t socks_port, std::string_view host, std::uint16_t port) {
    auto request = socks5_connect_request(host, port);
    if (!request)
        return;
    {
        std::unique_lock hold(m_lock);
        m_changed.wait(hold, [this] { return m_go || m_ended; });
    }
    const auto give_up = std::chrono::steady_clock::now() + connect_patience;
    std::optional<os::LoopbackStream> stream;
    for (;;) {
        {
            std::lock_guard hold(m_lock);
            if (m_ended)
                return;
        }
        stream = connect_once(socks_port);
        if (stream)
            break;
        if (std::chrono::steady_clock::now() >= give_up)
            return;
        std::this_thread::sleep_for(connect_retry);
    }
    {
        std::lock_guard hold(m_lock);
        if (m_ended)
            return;
        m_open = &*stream;
    }
    timeline::mark("warm-up connected to the SOCKS port");

    // Greeting (no authentication only), Tor's choice, then the request. Its
    // reply, and anything after it, is read and dropped until the end.
    const char greeting[] = {socks_version, 1, no_authentication};
    char chosen[2];
    if (stream->send_all(std::string_view(greeting, sizeof greeting)) &&
        stream->receive_exact(chosen, sizeof chosen) && chosen[0] == socks_version &&
        chosen[1] == no_authentication && stream->send_all(*request)) {
        timeline::mark("warm-up request sent");
        stream->wait_closed();
    }

    std::lock_guard hold(m_lock);
    m_open = nullptr;
    // The stream closes as this returns, after end() can no longer reach it.
}

void WarmUp::go() {
    {
        std::lock_guard hold(m_lock);
        m_go = true;
    }
    m_changed.notify_all();
}

void WarmUp::end() {
    {
        std::lock_guard hold(m_lock);
        if (!m_ended && m_open)
            timeline::mark("warm-up closed");
        m_ended = true;
        if (m_open)
            m_open->shut_down();
    }
    m_changed.notify_all();
}

} // namespace qm
