/*
 * Asks the system for an unused loopback port, and exchanges bytes over blocking IPv4 sockets. A
 * Handle owns a new socket during setup, so early returns close it; connect then passes the
 * descriptor to a LoopbackStream. The send and receive loops retry after EINTR.
 */
#include "os/tcp_port.hpp"

#include "os/handle.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::os {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

std::optional<std::uint16_t> free_loopback_port() {
    Handle socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd.valid())
        return std::nullopt;
    sockaddr_in address = loopback(0);
    if (::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::nullopt;
    if (::listen(socket_fd.get(), 1) != 0)
        return std::nullopt;
    socklen_t length = sizeof address;
    // The bind asked for port 0; this call overwrites address with the port the system assigned.
    if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    return ntohs(address.sin_port);
} // the socket closes here, before the port is handed out

Result<LoopbackStream> LoopbackStream::connect(std::uint16_t port) {
    Handle socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd.valid())
        return Error::from_errno(errno);
    sockaddr_in address = loopback(port);
    int done;
    do
        done = ::connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    while (done != 0 && errno == EINTR);
    if (done != 0)
        return Error::from_errno(errno);
    // release() ends the Handle's ownership; otherwise its destructor would close the descriptor
    // the stream now uses.
    return LoopbackStream(socket_fd.release());
}

Result<void> LoopbackStream::send_all(std::string_view bytes) const {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, sending on a closed connection raises SIGPIPE, which ends the
        // process by default; with it the call fails with EPIPE.
        ssize_t put = ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return Error::from_errno(errno);
        }
        // One send may take only part: if 4 of 10 bytes go, the next pass sends the other 6.
        bytes.remove_prefix(std::size_t(put));
    }
    return success();
}

// On failure the buffer may already hold some of the data. A size of 0 succeeds without reading.
Result<void> LoopbackStream::receive_exact(char* buffer, std::size_t size) const {
    while (size > 0) {
        ssize_t got = ::recv(m_socket, buffer, size, 0);
        if (got == 0)
            return fail("the connection was closed");
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return Error::from_errno(errno);
        }
        buffer += got;
        size -= std::size_t(got);
    }
    return success();
}

void LoopbackStream::wait_closed() const {
    char dropped[512];
    for (;;) {
        ssize_t got = ::recv(m_socket, dropped, sizeof dropped, 0);
        if (got == 0 || (got < 0 && errno != EINTR))
            return;
    }
}

void LoopbackStream::shut_down() const {
    (void)::shutdown(m_socket, SHUT_RDWR);
}

void LoopbackStream::close() {
    // Storing none makes a repeated close, or one on a moved-from stream, do nothing.
    if (m_socket != none)
        ::close(std::exchange(m_socket, none));
}

} // namespace qm::os
