#pragma once
// The stand-in's links over the loopback: a TCP socket, a line-based JSON
// exchange with the broker, a minimal WebSocket client (RFC 6455: text
// frames, masked from the client, ping answered, close seen) for the
// DevTools protocol, and a one-shot HTTP request for its /json endpoints.
// Each object is used by one thread at a time, except that WebSocket::send
// may be called from any thread while one reader runs.

#include <winsock2.h>

#include <mutex>
#include <optional>
#include <string>

namespace standin {

class Socket {
public:
    Socket() = default;
    explicit Socket(SOCKET s) : m_socket(s) {}
    Socket(Socket&& other) noexcept : m_socket(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    // 127.0.0.1:port, or an empty socket.
    static Socket connect_loopback(int port);
    bool valid() const { return m_socket != INVALID_SOCKET; }
    bool send_all(const std::string& data);
    // Up to `size` bytes; 0 at the end of the stream or on an error.
    int receive(char* buffer, int size);
    bool receive_exact(char* buffer, std::size_t size);
    // One line without its "\n"; nullopt at the end.
    std::optional<std::string> read_line();
    void shutdown_both();
    void close();
    SOCKET release();

private:
    SOCKET m_socket = INVALID_SOCKET;
    std::string m_buffered;
};

class WebSocket {
public:
    // ws://127.0.0.1:port/path only.
    bool connect(int port, const std::string& path);
    bool send_text(const std::string& text);
    // The next text message; nullopt once the link is closed.
    std::optional<std::string> read_message();
    void close();

private:
    std::mutex m_send;
    Socket m_socket;
};

// "METHOD path" on 127.0.0.1:port; the body of a 200 answer.
std::optional<std::string> http_request(int port, const std::string& method, const std::string& path);

} // namespace standin
