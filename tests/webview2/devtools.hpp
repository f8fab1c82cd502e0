#pragma once
// One DevTools protocol link to a page target. A reader thread (started by
// `start`, ended when the link closes) parses what Chromium sends and posts
// it to the UI thread: answers to their callbacks, events and the end of
// the link to the sink. `call` is safe from any thread. The sink is set
// and cleared on the UI thread only; once cleared, nothing more reaches it.

#include "com.hpp"
#include "wire.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace standin {

class Devtools : public std::enable_shared_from_this<Devtools> {
public:
    struct Sink {
        std::function<void(const std::string& method, const json& params, const std::string& session)> event;
        std::function<void()> closed;
    };
    // result, or nullptr with the error in `error`
    using Answer = std::function<void(const json& result, const json& error)>;

    ~Devtools();
    bool connect(int port, const std::string& path);
    void start();
    void call(const std::string& method, json params = json::object(), Answer answer = nullptr,
              const std::string& session = {});
    void set_sink(Sink sink) { m_sink = std::move(sink); }
    void clear_sink() { m_sink = {}; }
    void close();

private:
    void read();

    WebSocket m_socket;
    std::thread m_reader;
    std::mutex m_lock;
    int m_next = 1;
    std::map<int, Answer> m_answers;
    Sink m_sink; // UI thread only
};

} // namespace standin
