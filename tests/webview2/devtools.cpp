/*
 * Pairs DevTools commands with their answers over one WebSocket. Each command gets a fresh id, and
 * its callback waits under that id until the reader thread takes it out again and posts it to the
 * UI thread; messages without an id go to the sink instead. The id counter and the waiting
 * callbacks are shared between callers and the reader, so one lock guards both. Connecting comes
 * before starting the reader, and starting needs the object to be owned by a shared_ptr already.
 */
#include "devtools.hpp"

namespace standin {

Devtools::~Devtools() {
    m_socket.close();
    if (m_reader.joinable())
        m_reader.detach(); // holds no pointer to us: it owns a shared_ptr
}

bool Devtools::connect(int port, const std::string& path) {
    return m_socket.connect(port, path);
}

void Devtools::start() {
    m_reader = std::thread([self = shared_from_this()] { self->read(); });
}

void Devtools::call(const std::string& method, json params, Answer answer, const std::string& session) {
    json message{{"method", method}, {"params", std::move(params)}};
    if (!session.empty())
        message["sessionId"] = session;
    {
        std::lock_guard lock(m_lock);
        // The callback is stored before the text is sent, so even an immediate answer finds it. A
        // command without a callback leaves no entry, and its answer is ignored.
        message["id"] = m_next;
        if (answer)
            m_answers[m_next] = std::move(answer);
        m_next++;
    }
    m_socket.send_text(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Answers that will never come now are dropped: they hold their callers.
void Devtools::close() {
    auto keep = shared_from_this();
    m_socket.close();
    std::map<int, Answer> dropped;
    {
        std::lock_guard lock(m_lock);
        // Swapped into a local declared outside the lock, so that the callbacks are destroyed
        // after the lock is released.
        dropped.swap(m_answers);
    }
}

// The reader thread: one per link, until Chromium or we close it.
void Devtools::read() {
    auto self = shared_from_this();
    while (auto text = m_socket.read_message()) {
        auto message = json::parse(*text, nullptr, false);
        if (!message.is_object())
            continue;
        if (message.contains("id")) {
            Answer answer;
            {
                std::lock_guard lock(m_lock);
                auto found = m_answers.find(message["id"].get<int>());
                if (found == m_answers.end())
                    continue;
                answer = std::move(found->second);
                m_answers.erase(found);
            }
            json result = message.value("result", json());
            json error = message.value("error", json());
            post([answer = std::move(answer), result = std::move(result), error = std::move(error)] {
                answer(result, error);
            });
            continue;
        }
        std::string method = message.value("method", "");
        std::string session = message.value("sessionId", "");
        json params = message.value("params", json::object());
        post([self, method = std::move(method), params = std::move(params), session = std::move(session)] {
            if (self->m_sink.event)
                self->m_sink.event(method, params, session);
        });
    }
    post([self] {
        if (self->m_sink.closed)
            self->m_sink.closed();
    });
}

} // namespace standin
