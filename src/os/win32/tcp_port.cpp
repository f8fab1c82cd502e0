#include "os/tcp_port.hpp"

#include <winsock2.h>

#include <utility>

namespace qm::os {

namespace {

// Winsock is started once and stays up for the life of the process.
bool winsock_ready() {
    // The first call runs the lambda and later calls reuse its result, so a failed start is not
    // tried again.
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
    // Leaves INVALID_SOCKET behind, so the destructor does not close a handle that now belongs to
    // the caller.
    SOCKET release() { return std::exchange(m_socket, INVALID_SOCKET); }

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
    // Port 0 lets the system choose; getsockname below overwrites address with the port it chose.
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

Result<LoopbackStream> LoopbackStream::connect(std::uint16_t port) {
    if (!winsock_ready())
        return fail("Winsock could not be started");
    Socket made(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    if (made.get() == INVALID_SOCKET)
        return Error::from_win32(unsigned(::WSAGetLastError()));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure the error code is read before made's destructor runs closesocket, which could
    // replace it.
    if (::connect(made.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Error::from_win32(unsigned(::WSAGetLastError()));
    return LoopbackStream(made.release());
}

// send may take only part of the bytes: of 10, a put of 4 leaves 6 for the next round. After an
// error, earlier parts may already be sent.
Result<void> LoopbackStream::send_all(std::string_view bytes) const {
    while (!bytes.empty()) {
        int put = ::send(SOCKET(m_socket), bytes.data(), int(bytes.size()), 0);
        if (put == SOCKET_ERROR)
            return Error::from_win32(unsigned(::WSAGetLastError()));
        bytes.remove_prefix(std::size_t(put));
    }
    return success();
}

Result<void> LoopbackStream::receive_exact(char* buffer, std::size_t size) const {
    while (size > 0) {
        int got = ::recv(SOCKET(m_socket), buffer, int(size), 0);
        // Zero means the peer ended its side before size bytes came; what did arrive stays in the
        // buffer.
        if (got == 0)
            return fail("the connection was closed");
        if (got == SOCKET_ERROR)
            return Error::from_win32(unsigned(::WSAGetLastError()));
        buffer += got;
        size -= std::size_t(got);
    }
    return success();
}

// Discards input until recv returns 0 or an error, which end the wait alike.
void LoopbackStream::wait_closed() const {
    char dropped[512];
    while (::recv(SOCKET(m_socket), dropped, sizeof dropped, 0) > 0) {
    }
}

// Keeps the handle, so close is still needed.
void LoopbackStream::shut_down() const {
    (void)::shutdown(SOCKET(m_socket), SD_BOTH);
}

void LoopbackStream::close() {
    // The member becomes none before closesocket runs, so a second close does nothing.
    if (m_socket != none)
        ::closesocket(SOCKET(std::exchange(m_socket, none)));
}

} // namespace qm::os
