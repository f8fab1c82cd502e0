#include "os/tcp_port.hpp"

#include <winsock2.h>

namespace qm::os {

namespace {

// Winsock is started once and stays up for the life of the process.
bool winsock_ready() {
    static const bool ready = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

class Socket {
public:
    explicit Socket(SOCKET socket) : m_socket(socket) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (m_socket != INVALID_SOCKET)
            ::closesocket(m_socket);
    }
    SOCKET get() const { return m_socket; }

private:
    SOCKET m_socket;
};

} // namespace

std::optional<std::uint16_t> free_loopback_port() {
    if (!winsock_ready())
        return std::nullopt;
    // Not inheritable, so no child ever holds the port.
    Socket listener(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    if (listener.get() == INVALID_SOCKET)
        return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::nullopt;
    if (::listen(listener.get(), 1) != 0)
        return std::nullopt;
    int length = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    return ntohs(address.sin_port);
} // the socket closes here, before the port is handed out

} // namespace qm::os
