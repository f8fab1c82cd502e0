/*
 * Lets the kernel pick a loopback port by binding to port 0, then asks the socket which number it
 * received.
 */
#include "os/tcp_port.hpp"

#include "os/handle.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qm::os {

std::optional<std::uint16_t> free_loopback_port() {
    Handle socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd.valid())
        return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::nullopt;
    if (::listen(socket_fd.get(), 1) != 0)
        return std::nullopt;
    socklen_t length = sizeof address;
    // Overwrites the zero port in address with the assigned one, in network byte order. Without
    // ntohs, port 40000 would read as 16540 on a little-endian machine.
    if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    return ntohs(address.sin_port);
} // the socket closes here, before the port is handed out

} // namespace qm::os
