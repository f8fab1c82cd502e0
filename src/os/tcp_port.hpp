#pragma once
// TCP on 127.0.0.1: a free port chosen by the system, and a connection to a
// port there.

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace qm::os {

// Binds 127.0.0.1:0, reads the port the system gave, closes the socket at
// once. Nothing holds the port afterwards. Empty when any step fails.
std::optional<std::uint16_t> free_loopback_port();

// One TCP connection to a port on 127.0.0.1. Move-only; closes on
// destruction. No child inherits it.
//
// Threads: one thread owns it and waits in its calls; shut_down may come from
// any other thread while the owner still holds it open, and ends those waits.
class LoopbackStream {
public:
#ifdef _WIN32
    using Native = std::uintptr_t; // SOCKET
#else
    using Native = int; // descriptor
#endif

    // Connects to 127.0.0.1:port; fails at once when nothing listens there.
    static Result<LoopbackStream> connect(std::uint16_t port);

    LoopbackStream(LoopbackStream&& other) noexcept : m_socket(std::exchange(other.m_socket, none)) {}
    LoopbackStream& operator=(LoopbackStream&& other) noexcept {
        if (this != &other) {
            close();
            m_socket = std::exchange(other.m_socket, none);
        }
        return *this;
    }
    LoopbackStream(const LoopbackStream&) = delete;
    LoopbackStream& operator=(const LoopbackStream&) = delete;
    ~LoopbackStream() {
        close();
    }

    Result<void> send_all(std::string_view bytes) const;
    // Waits for exactly `size` bytes; fails when the other end closes first.
    Result<void> receive_exact(char* buffer, std::size_t size) const;
    // Waits until the other end closes, an error, or shut_down; data that
    // comes meanwhile is dropped.
    void wait_closed() const;
    // Ends both directions at once, and every wait on them.
    void shut_down() const;

private:
    static constexpr Native none = Native(-1);
    explicit LoopbackStream(Native socket) : m_socket(socket) {}
    void close();

    Native m_socket = none;
};

} // namespace qm::os
