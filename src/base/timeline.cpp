/*
 * Writes named start-up moments, a line each, to a stream that the first call into this namespace
 * picks from QM_TIMELINE. When the variable is unset or empty, or the target cannot be opened, the
 * stream stays null and marks do nothing.
 */
#include "base/timeline.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace qm::timeline {

namespace {

// Appending, in a stream no child inherits.
#ifdef _WIN32
constexpr const char* not_inherited_append = "aN";
#else
constexpr const char* not_inherited_append = "ae";
#endif

struct Sink {
    std::mutex lock;
    std::FILE* file = nullptr;
};

// Opened once, on first use; kept open to the end of the process.
Sink& sink() {
    static Sink* opened = [] {
        // Not deleted, so a detached thread can still lock the mutex while static objects are
        // being destroyed at exit.
        auto* made = new Sink;
        const char* target = std::getenv("QM_TIMELINE");
        if (!target || !*target)
            return made;
        if (std::string_view(target) == "-")
            made->file = stderr;
        else
            made->file = std::fopen(target, not_inherited_append);
        return made;
    }();
    return *opened;
}

} // namespace

bool enabled() {
    return sink().file != nullptr;
}

void mark(std::string_view event) {
    Sink& out = sink();
    if (!out.file)
        return;
    // Read before taking the lock, so waiting for another thread does not shift the time.
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    std::lock_guard hold(out.lock);
    std::fprintf(out.file, "qm-timeline %lld %.*s\n", static_cast<long long>(now), int(event.size()),
                 event.data());
    std::fflush(out.file);
}

} // namespace qm::timeline
