#include "wire.hpp"

#include <ws2tcpip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace standin {

namespace {

// Winsock is started once for the process and never stopped: the links
// live until the program ends.
void start_winsock() {
    // A function-local static is initialised once even when threads race here. The result is
    // dropped because a failed start shows up as `socket` failing in `connect_loopback`.
    static bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

} // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // The old handle must be closed before it is overwritten, or it would leak. The self-check
        // above keeps a self-move from closing its own link.
        close();
        m_socket = other.release();
        // Bytes already read ahead belong to the handle, so they move with it.
        m_buffered = std::move(other.m_buffered);
    }
    return *this;
}

Socket Socket::connect_loopback(int port) {
    start_winsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // No `Socket` owns the handle yet, so it is closed by hand.
        closesocket(s);
        return {};
    }
    BOOL on = TRUE;
    // Small messages go out at once instead of waiting to be merged with later ones. The link
    // works without this, so the result is not checked.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return Socket(s);
}

bool Socket::send_all(const std::string& data) {
    std::size_t sent = 0;
    // `send` may accept only part of the data, so the loop goes on from the first unsent byte.
    while (sent < data.size()) {
        int n = ::send(m_socket, data.data() + sent, static_cast<int>(data.size() - sent), 0);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

int Socket::receive(char* buffer, int size) {
    if (!m_buffered.empty()) {
        // Hands out buffered bytes alone, even if fewer than asked: with 10 buffered and `size` 4
        // it returns 4 and keeps 6. Callers needing an exact count use `receive_exact`.
        int n = std::min<int>(size, static_cast<int>(m_buffered.size()));
        std::memcpy(buffer, m_buffered.data(), static_cast<std::size_t>(n));
        m_buffered.erase(0, static_cast<std::size_t>(n));
        return n;
    }
    int n = ::recv(m_socket, buffer, size, 0);
    return n > 0 ? n : 0;
}

bool Socket::receive_exact(char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        // Asking for at most 1 MiB at a time keeps the cast to int in range for any `size`.
        int n = receive(buffer + got, static_cast<int>(std::min<std::size_t>(size - got, 1 << 20)));
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> Socket::read_line() {
    for (;;) {
        auto end = m_buffered.find('\n');
        if (end != std::string::npos) {
            std::string line = m_buffered.substr(0, end);
            // Drops the line and its "\n" but keeps what follows: "a\r\nbc" returns "a\r" and
            // leaves "bc".
            m_buffered.erase(0, end + 1);
            return line;
        }
        char chunk[4096];
        int n = ::recv(m_socket, chunk, sizeof chunk, 0);
        if (n <= 0)
            return std::nullopt;
        m_buffered.append(chunk, static_cast<std::size_t>(n));
    }
}

void Socket::shutdown_both() {
    if (valid())
        ::shutdown(m_socket, SD_BOTH);
}

void Socket::close() {
    if (valid())
        closesocket(m_socket);
    // Marks the handle as gone, so a second close, or the destructor after it, does nothing.
    m_socket = INVALID_SOCKET;
}

// Gives up ownership without closing: the caller now has to close the handle.
SOCKET Socket::release() {
    SOCKET s = m_socket;
    m_socket = INVALID_SOCKET;
    return s;
}

bool WebSocket::connect(int port, const std::string& path) {
    m_socket = Socket::connect_loopback(port);
    if (!m_socket.valid())
        return false;
    // No Origin header: the DevTools server lets such clients in.
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: c3RhbmQtaW4gZGV2dG9vbHM=\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!m_socket.send_all(request))
        return false;
    // A link that ends before the status line becomes "", which fails the 101 test like any
    // refusal.
    std::string status = m_socket.read_line().value_or("");
    if (status.find(" 101 ") == std::string::npos)
        return false;
    // The headers are read and discarded up to the blank line, so that the next byte read starts
    // the first frame.
    for (;;) {
        auto line = m_socket.read_line();
        if (!line)
            return false;
        // `read_line` strips only "\n", so the blank line normally arrives as "\r".
        if (*line == "\r" || line->empty())
            return true;
    }
}

namespace {

std::string frame(unsigned char opcode, const std::string& payload) {
    std::string out;
    // The high bit marks the frame as final: each message is sent whole, in one frame.
    out.push_back(static_cast<char>(0x80 | opcode));
    std::size_t size = payload.size();
    // Lengths up to 125 fit in the second byte; 126 there announces two length bytes, 127 eight,
    // high byte first. A payload of 300 gives 126, 0x01, 0x2c.
    if (size < 126) {
        out.push_back(static_cast<char>(0x80 | size));
    } else if (size < 65536) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xff));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xff));
    }
    // A client masks every frame; the key need not be secret on the loopback.
    const unsigned char key[4] = {0x51, 0x6d, 0x2d, 0x73};
    out.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < size; ++i)
        out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return out;
}

} // namespace

bool WebSocket::send_text(const std::string& text) {
    // `read_message` answers pings from the reader's thread under this same lock; without it the
    // bytes of two frames could mix.
    std::lock_guard lock(m_send);
    return m_socket.valid() && m_socket.send_all(frame(0x1, text));
}

// Joins fragments until a final one, and handles control frames that arrive between them: "ab" not
// final, a ping, then "cd" final returns "abcd".
std::optional<std::string> WebSocket::read_message() {
    std::string message;
    for (;;) {
        unsigned char head[2];
        if (!m_socket.receive_exact(reinterpret_cast<char*>(head), 2))
            return std::nullopt;
        bool final = head[0] & 0x80;
        unsigned char opcode = head[0] & 0x0f;
        std::uint64_t size = head[1] & 0x7f;
        if (size == 126 || size == 127) {
            unsigned char extended[8];
            std::size_t bytes = size == 126 ? 2 : 8;
            if (!m_socket.receive_exact(reinterpret_cast<char*>(extended), bytes))
                return std::nullopt;
            // 126 or 127 was only a marker, so the size is rebuilt from the extended bytes: 0x01,
            // 0x2c gives 1 * 256 + 44 = 300.
            size = 0;
            for (std::size_t i = 0; i < bytes; ++i)
                size = (size << 8) | extended[i];
        }
        std::string payload(static_cast<std::size_t>(size), '\0');
        if (size && !m_socket.receive_exact(payload.data(), payload.size()))
            return std::nullopt;
        // Tested only after the payload has been read, so that a skipped ping or pong leaves the
        // stream at the start of the next frame.
        if (opcode == 0x8)
            return std::nullopt;
        if (opcode == 0x9) {
            std::lock_guard lock(m_send);
            // The pong repeats the ping's payload. A failed send is ignored here, since a dead
            // link ends the next read.
            m_socket.send_all(frame(0xA, payload));
            continue;
        }
        if (opcode == 0xA)
            continue;
        message += payload;
        if (final)
            return message;
    }
}

void WebSocket::close() {
    // Only shuts the link down, which makes a waiting `read_message` return nullopt. The handle
    // stays open until the `Socket` is destroyed or replaced, so the reader never uses a closed
    // one.
    m_socket.shutdown_both();
}

std::optional<std::string> http_request(int port, const std::string& method, const std::string& path) {
    Socket socket = Socket::connect_loopback(port);
    if (!socket.valid())
        return std::nullopt;
    if (!socket.send_all(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nConnection: close\r\n\r\n"))
        return std::nullopt;
    // The head, then as many bytes as Content-Length says: the DevTools
    // server may keep the connection open after its answer.
    std::string answer;
    char chunk[4096];
    std::size_t body = std::string::npos;
    std::size_t length = 0;
    for (;;) {
        // `body` stays npos until the whole head has arrived, so the head is parsed just once.
        if (body == std::string::npos && (body = answer.find("\r\n\r\n")) != std::string::npos) {
            body += 4;
            std::string head = answer.substr(0, body);
            for (auto& c : head)
                c = char(tolower(static_cast<unsigned char>(c)));
            auto at = head.find("content-length:");
            // 15 is the length of "content-length:", and `strtoul` skips the space after it. The
            // head was lowercased because header names may come in any case. Without the header
            // the length is 0 and the body comes back empty.
            length = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10);
        }
        if (body != std::string::npos && answer.size() >= body + length)
            break;
        int n = socket.receive(chunk, sizeof chunk);
        if (n <= 0)
            break;
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    // `rfind` from position 0 can match only at the start, so this is a prefix test.
    if (answer.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos)
        return std::nullopt;
    return answer.substr(body, length);
}

} // namespace standin
