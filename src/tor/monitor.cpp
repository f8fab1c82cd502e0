#include "tor/monitor.hpp"

#include "base/timeline.hpp"
#include "base/utf8.hpp"
#include "config/context.hpp"
#include "tor/bootstrap.hpp"

#include <string>
#include <thread>

namespace qm {

namespace {
constexpr std::size_t read_buffer_size = 8 * 1024;
constexpr std::uint8_t complete = 100;

// A line that is not UTF-8 is skipped: on Linux a path may hold any bytes,
// and Tor names its torrc and data paths in its first notices.
void handle_valid_line(Tor& tor, const shell::AppHandle& app, const std::string& line) {
    if (valid_utf8(line))
        handle_line(tor, app, line);
}

// Reads and handles lines until the output ends or cannot be read.
void read_lines(Tor& tor, const shell::AppHandle& app, const os::Handle& output) {
    tor::LineSplitter splitter;
    char buffer[read_buffer_size];
    bool first_read = false;
    for (;;) {
        auto got = os::read_some(output, buffer, sizeof buffer);
        if (!got) // a read error ends the reading; the error itself is dropped
            return;
        if (*got == 0) {
            if (auto last = splitter.finish())
                handle_valid_line(tor, app, *last);
            return;
        }
        if (timeline::enabled() && !first_read) {
            first_read = true;
            timeline::mark("tor first output");
        }
        splitter.feed(std::string_view(buffer, *got));
        while (auto line = splitter.next_line())
            handle_valid_line(tor, app, *line);
    }
}

} // namespace

void handle_line(Tor& tor, const shell::AppHandle& app, std::string_view line) {
    auto effect = tor::parse_line(line);
    switch (effect.kind) {
    case tor::LineKind::bootstrap:
        if (timeline::enabled())
            timeline::mark("bootstrap " + std::to_string(effect.progress) + " %");
        // Fixed order: progress, then status, then the navigation request.
        tor.progress.set(effect.progress);
        tor.status.set(std::move(effect.status));
        if (effect.progress >= complete) {
            if (auto window = app.get_window(config::main_window_label)) {
                timeline::mark("navigation asked");
                window->navigate(config::onion_url());
            }
            // The page's request now waits at the SOCKS port in its place.
            tor.warm_up.end();
        }
        return;
    case tor::LineKind::error:
        tor.status.set(std::move(effect.status));
        return;
    case tor::LineKind::other:
        return;
    }
}

void monitor_bootstrap(Tor& tor, const shell::AppHandle& app, os::Handle output,
                       std::chrono::steady_clock::time_point started) {
    read_lines(tor, app, output);
    output.reset();

    // End-of-output check: report an end that came before bootstrap was complete.
    if (tor.progress.get() >= complete)
        return;
    if (!tor.failed.get().empty())
        return;
    std::string status = tor.status.get();
    auto ran_for = std::chrono::steady_clock::now() - started;
    // Tested again under the failed lock: the stall watcher may have written since.
    (void)tor.set_failed_if_empty(tor::end_of_output_text(ran_for, status));
}

void watch_for_stall(TorHandle tor, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    if (tor->progress.get() >= complete)
        return;
    (void)tor->set_failed_if_empty(std::string(tor::stall_text));
}

} // namespace qm
