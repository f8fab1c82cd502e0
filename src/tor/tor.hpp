#pragma once
// Tor: the one record through which the Tor supervisor reports to the rest of
// the program and through which the program reaches the running Tor process.
//
// Each field sits behind its own lock (the warm-up connection has its own
// inside) and no operation holds two at once, so
// the page's status reads never wait on the supervisor, and stop_tor may hold
// the child lock across the kill and the wait without blocking anyone else.
// Shared by handle (TorHandle): the shell's managed state, the supervisor
// thread and the stall watcher each hold one.

#include "bridges/choice.hpp"
#include "os/process.hpp"
#include "shell/shell.hpp"
#include "tor/warm_up.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

// One value behind its own mutex.
template <class T> class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : m_value(std::move(value)) {}

    T get() const {
        std::lock_guard lock(m_lock);
        return m_value;
    }
    void set(T value) {
        std::lock_guard lock(m_lock);
        m_value = std::move(value);
    }
    // Runs fn(value&) with the lock held; for a test-and-set.
    template <class Fn> auto with(Fn&& fn) {
        std::lock_guard lock(m_lock);
        return fn(m_value);
    }

private:
    mutable std::mutex m_lock;
    T m_value{};
};

// Whether a launch of Tor is under way: begun by whoever starts the
// supervisor, finished by the supervisor once Tor runs (and sits in `child`)
// or could not be started. Its own lock.
class LaunchGate {
public:
    void begin();
    void finish();
    // Returns once no launch is under way (at once when none was begun), or
    // after `patience`.
    void wait_finished(std::chrono::milliseconds patience) const;

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    bool m_begun = false;
    bool m_finished = false;
};

// What the connecting page should say besides progress and failure.
enum class Notice {
    none,
    blocked, // no progress that shows Tor reaching its network: offer a bridge
    stopped, // Tor ended on its own after it had connected: offer to reconnect
};

// A plain-language reading of one of Tor's warnings.
struct Hint {
    enum class Kind { none, clock, no_network, transport, broker };
    Kind kind = Kind::none;
    std::string text;

    bool operator==(const Hint&) const = default;
};

struct Tor {
    Locked<std::uint8_t> progress;            // last bootstrap percentage (0-255)
    Locked<std::string> status;               // current bootstrap step, or Tor's last [err] line
    Locked<std::string> failed;               // the one failure sentence the user sees; empty: none
    Locked<std::optional<os::Process>> child; // the running Tor, from its start until stop_tor
    WarmUp warm_up;                           // the onion's warm-up connection; its own lock
    LaunchGate launch;                        // a launch under way; its own lock
    Locked<Notice> notice;
    Locked<Hint> hint;                  // the latest hint from Tor's warnings
    Locked<bridges::BridgeSet> bridges; // the bridges this Tor was started with

    // Replaces `failed`.
    void set_failed(std::string text);
    // Stores `text` only when no failure is stored yet; true when it stored.
    bool set_failed_if_empty(std::string text);
};

using TorHandle = std::shared_ptr<Tor>;

// The record the entry registers as managed state; null when there is none.
TorHandle tor_of(const shell::AppHandle& app);

struct TorSnapshot {
    std::uint8_t progress = 0;
    std::string status;
    std::string failed;
    Notice notice = Notice::none;
    std::string hint;
    bridges::BridgeSet bridges = bridges::BridgeSet::none;
};

// progress, then status, then failed, then the rest, each under its own lock
// in turn; they are not one consistent group. A notice is stored before the
// failure that goes with it, so a snapshot that has the failure has it too.
TorSnapshot tor_snapshot(const Tor& tor);

// The status record as tor_status answers it and the page is told it:
// {"failed":"…","progress":N,"status":"…"}, compact, keys in ascending order;
// "bridges" (obfs4, snowflake, own), "hint" and "notice" (blocked, stopped)
// only when there is something to say.
std::string tor_status_json(const TorSnapshot& snapshot);

} // namespace qm
