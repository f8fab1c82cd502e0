#include "tor/monitor.hpp"

#include "base/timeline.hpp"
#include "base/utf8.hpp"
#include "config/context.hpp"
#include "shell/shell.hpp"
#include "tor/bootstrap.hpp"
#include "tor/diagnosis.hpp"

#include <string>
#include <thread>

namespace qm {

namespace {
constexpr std::size_t read_buffer_size = 8 * 1024;
constexpr std::uint8_t complete = 100;
// "Bootstrapped 75% (enough_dirinfo)": from here Tor can build circuits.
constexpr std::uint8_t enough_dirinfo = 75;

// A line that is not UTF-8 is skipped: on Linux a path may hold any bytes,
// and Tor names its torrc and data paths in its first notices.
void handle_valid_line(Tor& tor, const shell::AppHandle& app, const std::string& line) {
    if (valid_utf8(line))
        handle_line(tor, app, line);
}

// Asks the window "main", if it exists, to load the onion address.
void ask_for_service(const shell::AppHandle& app) {
    if (auto window = app.get_window(config::main_window_label)) {
        timeline::mark("navigation asked");
        window->navigate(config::onion_url());
    }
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

void note_warning(Tor& tor, std::string_view line) {
    auto warning = tor::read_warning(line);
    if (warning.hint) {
        // A hint that names the amount of clock skew is not replaced by one that does not.
        tor.hint.with([&](Hint& current) {
            if (!(current.kind == Hint::Kind::clock && warning.hint->kind == Hint::Kind::clock &&
                  warning.hint->text.size() < current.text.size()))
                current = std::move(*warning.hint);
        });
    }
    if (warning.blocked && !tor::explains_failure(tor.hint.get()))
        tor.notice.with([](Notice& notice) {
            if (notice == Notice::none)
                notice = Notice::blocked;
        });
}

void handle_line(Tor& tor, const shell::AppHandle& app, std::string_view line) {
    auto effect = tor::parse_line(line);
    switch (effect.kind) {
    case tor::LineKind::bootstrap: {
        if (timeline::enabled())
            timeline::mark("bootstrap " + std::to_string(effect.progress) + " %");
        // Fixed order: progress, then status, then the navigation request.
        tor.progress.set(effect.progress);
        tor.status.set(std::move(effect.status));
        // Past where a block leaves it, Tor is not blocked after all.
        if (effect.progress >= tor::blocked_below)
            tor.notice.with([](Notice& notice) {
                if (notice == Notice::blocked)
                    notice = Notice::none;
            });
        // Tor can build circuits: the warm-up request may go out.
        if (effect.progress >= enough_dirinfo && effect.progress < complete)
            tor.warm_up.go();
        // The page hears of every step as it comes, even of those that
        // follow each other faster than it polls; 100 % shows before the
        // onion page replaces it.
        if (auto window = app.get_window(config::main_window_label))
            window->tell_page(std::string(tor_status_event), tor_status_json(tor_snapshot(tor)));
        if (effect.progress >= complete) {
            ask_for_service(app);
            // The page's request now waits at the SOCKS port in its place.
            tor.warm_up.end();
        }
        return;
    }
    case tor::LineKind::error:
        tor.status.set(std::move(effect.status));
        note_warning(tor, line);
        return;
    case tor::LineKind::other:
        note_warning(tor, line);
        return;
    }
}

void lead_late_window(const Tor& tor, const shell::AppHandle& app) {
    // The notice first: the end after 100 % stores it before it leads the
    // window back, so a record at 100 % without it has not ended (yet).
    if (tor.notice.get() == Notice::stopped || tor.progress.get() < complete)
        return;
    ask_for_service(app);
}

void monitor_bootstrap(Tor& tor, const shell::AppHandle& app, os::Handle output,
                       std::chrono::steady_clock::time_point started) {
    read_lines(tor, app, output);
    output.reset();

    // End-of-output check: report an end that came before bootstrap was
    // complete, or one after it that was not ours: stop_tor takes the child
    // out of the record before it ends Tor, and holds the child lock until
    // Tor is gone.
    if (tor.progress.get() >= complete) {
        bool ours = tor.child.with([](std::optional<os::Process>& slot) { return !slot.has_value(); });
        if (ours)
            return;
        tor.notice.set(Notice::stopped); // before the failure, see tor_snapshot
        if (tor.set_failed_if_empty(std::string(tor::stopped_text))) {
            // The service's page is dead without its Tor: back to the local page, which says so.
            if (auto window = app.get_window(config::main_window_label))
                window->navigate(shell::local_url("index.html"));
        }
        return;
    }
    if (!tor.failed.get().empty())
        return;
    std::string status = tor.status.get();
    auto ran_for = std::chrono::steady_clock::now() - started;
    // Tested again under the failed lock: the stall watcher may have written since.
    (void)tor.set_failed_if_empty(tor::end_of_output_text(ran_for, status));
}

void watch_for_block(TorHandle tor, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    if (tor->progress.get() > tor::early_progress || !tor->failed.get().empty())
        return;
    if (tor::explains_failure(tor->hint.get()))
        return;
    tor->notice.with([](Notice& notice) {
        if (notice == Notice::none)
            notice = Notice::blocked;
    });
}

void watch_for_stall(TorHandle tor, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    if (tor->progress.get() >= complete)
        return;
    (void)tor->set_failed_if_empty(std::string(tor::stall_text));
}

} // namespace qm
