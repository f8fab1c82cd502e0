// The warm-up connection against a SOCKS5 server of the test's own on
// loopback: the bytes it sends (RFC 1928: greeting, then CONNECT with the
// host as a name), when it closes, and that the monitor closes it at 100 %.

#include "support.hpp"
#include "tor/monitor.hpp"
#include "tor/warm_up.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace qm::test {
namespace {

const std::string onion = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuv.onion";

std::string request_bytes(const std::string& host, std::uint16_t port) {
    return std::string{5, 1, 0, 3, char(host.size())} + host + char(port >> 8) + char(port & 0xff);
}

// One listening socket on 127.0.0.1 and the one connection it accepts.
class SocksServer {
public:
    SocksServer() {
        m_listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_listener.get(), 4), 0);
        socklen_t length = sizeof address;
        EXPECT_EQ(::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        m_port = ntohs(address.sin_port);
    }
    std::uint16_t port() const { return m_port; }

    // Whether a connection came within `wait`; it is then the one the calls below use.
    bool accept_within(std::chrono::milliseconds wait) {
        pollfd ready{m_listener.get(), POLLIN, 0};
        if (::poll(&ready, 1, int(wait.count())) != 1)
            return false;
        m_client.reset(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return m_client.valid();
    }
    // Exactly `size` bytes, or what came before the peer closed or 5 s passed.
    std::string receive(std::size_t size) {
        std::string got;
        while (got.size() < size) {
            pollfd ready{m_client.get(), POLLIN, 0};
            if (::poll(&ready, 1, 5000) != 1)
                break;
            char buffer[512];
            ssize_t n = ::recv(m_client.get(), buffer, std::min(sizeof buffer, size - got.size()), 0);
            if (n <= 0)
                break;
            got.append(buffer, std::size_t(n));
        }
        return got;
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(m_client.get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }
    // Whether the peer closed its end within `wait` (sending nothing first).
    bool closed_within(std::chrono::milliseconds wait) {
        pollfd ready{m_client.get(), POLLIN, 0};
        if (::poll(&ready, 1, int(wait.count())) != 1)
            return false;
        char byte;
        return ::recv(m_client.get(), &byte, 1, 0) == 0;
    }
    void close_client() { m_client.reset(); }
    // Accepts the warm-up's connection, takes its greeting, allows no
    // authentication, and returns the request that follows.
    std::string take_request() {
        if (!accept_within(5s))
            return "no connection";
        if (receive(3) != std::string{5, 1, 0})
            return "not a greeting offering no authentication only";
        send(std::string{5, 0});
        return receive(request_bytes(onion, 80).size());
    }

private:
    os::Handle m_listener;
    os::Handle m_client;
    std::uint16_t m_port = 0;
};

TEST(Socks5ConnectRequest, NamesTheHostAndPortInNetworkOrder) {
    struct Case {
        std::string host;
        std::uint16_t port;
        bool valid;
    };
    const Case cases[] = {
        {onion, 80, true},
        {"a", 0x1f90, true},
        {std::string(255, 'h'), 65535, true},
        {"", 80, false},
        {std::string(256, 'h'), 80, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.host.size()) + " bytes, port " + std::to_string(c.port));
        auto request = socks5_connect_request(c.host, c.port);
        ASSERT_EQ(bool(request), c.valid);
        if (c.valid) {
            EXPECT_EQ(*request, request_bytes(c.host, c.port));
        }
    }
}

// The warm-up thread; ended and joined at the end of the test at the latest.
struct Running {
    WarmUp warm_up;
    std::atomic<bool> finished{false};
    std::thread thread;

    void start(std::uint16_t port) {
        warm_up.go();
        thread = std::thread([this, port] {
            warm_up.run(port, onion, 80);
            finished = true;
        });
    }
    bool returns_within(std::chrono::milliseconds wait) {
        if (!eventually([&] { return finished.load(); }, wait))
            return false;
        thread.join();
        return true;
    }
    ~Running() {
        warm_up.end();
        if (thread.joinable())
            thread.join();
    }
};

TEST(WarmUp, AsksForTheOnionByNameThenHoldsTheConnectionUntilEnded) {
    SocksServer server;
    Running running;
    running.start(server.port());
    ASSERT_EQ(server.take_request(), request_bytes(onion, 80));
    // Tor's success reply; the connection then waits, sending nothing.
    server.send(std::string{5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(server.closed_within(300ms)) << "closed before the page's request went out";
    EXPECT_FALSE(running.finished);

    running.warm_up.end();
    EXPECT_TRUE(server.closed_within(5s));
    EXPECT_TRUE(running.returns_within(5s));
}

TEST(WarmUp, EndsWithoutARequestWhenTheServerWantsAuthentication) {
    SocksServer server;
    Running running;
    running.start(server.port());
    ASSERT_TRUE(server.accept_within(5s));
    EXPECT_EQ(server.receive(3).size(), 3u);
    server.send(std::string{5, char(0xff)}); // no acceptable method
    EXPECT_TRUE(server.closed_within(5s)) << "a request went out after the refusal";
    EXPECT_TRUE(running.returns_within(5s));
}

TEST(WarmUp, EndsWhenTorClosesTheConnection) {
    SocksServer server;
    Running running;
    running.start(server.port());
    ASSERT_EQ(server.take_request(), request_bytes(onion, 80));
    server.close_client(); // as Tor does when the service cannot be reached
    EXPECT_TRUE(running.returns_within(5s));
}

TEST(WarmUp, WaitsForThePortToAcceptAndEndStopsTheWaiting) {
    // A port nothing listens on yet: the warm-up keeps trying, and end()
    // stops it without a connection ever being made.
    std::uint16_t port;
    {
        SocksServer placeholder;
        port = placeholder.port();
    }
    Running waiting;
    waiting.start(port);
    EXPECT_FALSE(eventually([&] { return waiting.finished.load(); }, 200ms)) << "gave up at once";
    waiting.warm_up.end();
    EXPECT_TRUE(waiting.returns_within(5s));

    // Ended before it starts: it never connects.
    SocksServer server;
    Running ended;
    ended.warm_up.end();
    ended.start(server.port());
    EXPECT_TRUE(ended.returns_within(5s));
    EXPECT_FALSE(server.accept_within(100ms));
}

TEST(WarmUp, TheMonitorLetsItGoAtSeventyFivePercentAndClosesItAtOneHundred) {
    SocksServer server;
    TestApp app({});
    Tor& tor = app.tor();
    std::thread warm([&] { tor.warm_up.run(server.port(), onion, 80); });
    // Nothing goes out before Tor can build circuits.
    handle_line(tor, app.handle(), "Bootstrapped 50% (loading_descriptors): Loading relay descriptors");
    EXPECT_FALSE(server.accept_within(300ms)) << "asked before Tor had enough directory information";
    handle_line(tor, app.handle(),
                "Bootstrapped 75% (enough_dirinfo): Loaded enough directory info to build circuits");
    ASSERT_EQ(server.take_request(), request_bytes(onion, 80));

    handle_line(tor, app.handle(), "Bootstrapped 95% (circuit_create): Establishing a Tor circuit");
    EXPECT_FALSE(server.closed_within(200ms)) << "closed before bootstrap was complete";
    handle_line(tor, app.handle(), "Bootstrapped 100% (done): Done");
    EXPECT_TRUE(server.closed_within(5s));
    tor.warm_up.end(); // should the check above fail, the thread still ends
    warm.join();
}

TEST(WarmUp, AStartStraightToOneHundredPercentNeverAsks) {
    // A warm data folder: Tor's first bootstrap lines may already be 100 %.
    SocksServer server;
    TestApp app({});
    Tor& tor = app.tor();
    std::thread warm([&] { tor.warm_up.run(server.port(), onion, 80); });
    handle_line(tor, app.handle(), "Bootstrapped 100% (done): Done");
    warm.join();
    EXPECT_FALSE(server.accept_within(100ms));
}

} // namespace
} // namespace qm::test
