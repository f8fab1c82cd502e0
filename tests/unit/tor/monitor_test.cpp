// The bootstrap monitor over a pipe, the end-of-output report, the stall
// watcher, and what a status read sees while the monitor is mid-line.

#include "config/context.hpp"
#include "support.hpp"
#include "tor/bootstrap.hpp"
#include "tor/monitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <thread>

namespace qm::test {
namespace {

struct MonitorCase {
    const char* name;
    std::string output;                // everything Tor wrote before its output ended
    // Subtracted from the present time to make a start time in the past, so a case of 40 seconds
    // takes no waiting.
    std::chrono::milliseconds ran_for; // between the start of Tor and the end of its output
    std::string failed_before;
    // The last percentage read, neither clamped nor kept at its highest: 200 is stored as 200, and
    // 100 followed by 10 leaves 10, so the end of output is then reported as a failure again.
    int progress;
    // Cut to 1024 characters, not bytes: "[err] x" is 7 characters, and 1017 two-byte characters
    // after it make 1024, though they take 2041 bytes. A line that is not valid UTF-8 changes
    // neither status nor progress.
    std::string status;
    // Elapsed time is cut to whole seconds, so 3500 ms reads "3s". With no status yet the sentence
    // ends in "3s. ", trailing space included. It stays empty when the last progress is 100 or
    // more, and a text stored earlier is kept.
    std::string failed;
    // One for each line at 100 % or above, not one for each run: lines at 100, 100 and 200 give
    // three.
    int navigations;
};

// Each output is a whole run of Tor. The long ones exceed what a pipe or a single read holds, so
// they also show that the rest of an overlong line is discarded and the following line is read as
// a line of its own.
const MonitorCase monitor_cases[] = {
    {"ends_at_95_after_40s",
     "Bootstrapped 90% (ap_handshake_done): Handshake finished with a relay to build circuits\n"
     "Bootstrapped 95% (circuit_create): Establishing a Tor circuit\n",
     40300ms, "", 95, "Establishing a Tor circuit", "Tor stopped after 40s. Establishing a Tor circuit", 0},
    {"ends_before_any_line", "", 3500ms, "", 0, "", "Tor stopped after 3s. ", 0},
    {"ends_after_notice_lines_only", "[notice] Tor 0.4.9 running\n[warn] root\n", 1000ms, "", 0, "",
     "Tor stopped after 1s. ", 0},
    {"crlf_and_last_line_without_lf", "Bootstrapped 10% (conn): Connecting\r\nBootstrapped 20% (x): last",
     0ms, "", 20, "last", "Tor stopped after 0s. last", 0},
    {"err_line_is_the_status_in_the_report",
     "Bootstrapped 5% (conn): Connecting\n[warn] another Tor\n[err] No, it's still there.  Exiting.\n",
     5000ms, "", 5, "[err] No, it's still there.  Exiting.",
     "Tor stopped after 5s. [err] No, it's still there.  Exiting.", 0},
    {"complete_then_end_reports_nothing", "Bootstrapped 95% (c): C\nBootstrapped 100% (done): Done\n", 2000ms,
     "", 100, "Done", "", 1},
    {"every_complete_line_navigates",
     "Bootstrapped 100% (done): Done\nBootstrapped 100% (done): Done\nBootstrapped 200% (x): y\n", 0ms, "",
     200, "y", "", 3},
    {"progress_goes_down_after_complete",
     "Bootstrapped 100% (done): Done\nBootstrapped 10% (conn_done): Again\n", 7000ms, "", 10, "Again",
     "Tor stopped after 7s. Again", 1},
    {"invalid_utf8_line_is_skipped_and_reading_goes_on",
     "Bootstrapped 10% (a): A\nbad \xff\xfe line\nBootstrapped 100% (done): Done\n", 0ms, "", 100, "Done", "",
     1},
    {"invalid_utf8_bootstrap_line_is_skipped",
     "Bootstrapped 10% (a): A\nBootstrapped 30% (b): \xc3\n[err] later\n", 2000ms, "", 10, "[err] later",
     "Tor stopped after 2s. [err] later", 0},
    {"invalid_utf8_path_in_a_notice",
     "[notice] Read configuration file \"/home/caf\xe9/torrc\".\n"
     "Bootstrapped 0% (starting): Starting\n",
     0ms, "", 0, "Starting", "Tor stopped after 0s. Starting", 0},
    {"invalid_utf8_in_last_line_without_lf", "Bootstrapped 10% (a): A\nBootstrapped 100% \xe2\x82", 0ms, "",
     10, "A", "Tor stopped after 0s. A", 0},
    {"earlier_failure_stays", "Bootstrapped 50% (x): y\n", 0ms, "Tor is taking too long to connect.", 50, "y",
     "Tor is taking too long to connect.", 0},
    {"line_longer_than_the_read_buffer", "Bootstrapped 30% (t): " + std::string(20000, 'x') + "y\n", 0ms, "",
     30, std::string(1024, 'x'), "Tor stopped after 0s. " + std::string(1024, 'x'), 0},
    {"huge_err_line_then_the_next_line",
     "[err] " + std::string(3'000'000, 'x') + "\nBootstrapped 20% (b): After\n", 0ms, "", 20, "After",
     "Tor stopped after 0s. After", 0},
    {"huge_err_line_of_two_byte_characters", "[err] x" + repeat("\u00e9", 100'000) + "\n", 0ms, "", 0,
     "[err] x" + repeat("\u00e9", 1017), "Tor stopped after 0s. [err] x" + repeat("\u00e9", 1017), 0},
};

class MonitorTest : public ::testing::TestWithParam<MonitorCase> {};

TEST_P(MonitorTest, ReadsUntilTheOutputEnds) {
    const auto& c = GetParam();
    TestApp app({});
    app.tor().set_failed(c.failed_before);
    auto pipe = os::make_pipe();
    ASSERT_TRUE(pipe);
    // More than a pipe holds: Tor writes while the monitor reads, then its output ends.
    std::thread tor_writing([&, write = std::move(pipe->write)] {
        // The thread owns the only write end, which closes when the thread is done with it. That
        // gives the monitor its end of file; a write end left open elsewhere would keep the
        // monitor waiting forever.
        EXPECT_TRUE(os::write_all(write, c.output.data(), c.output.size()));
    });

    // Runs on the test's own thread and returns only at the end of the output. The reported
    // seconds hold as long as the run stays within the current second: 40300 ms leaves 700 ms
    // before the text would say 41s.
    monitor_bootstrap(app.tor(), app.handle(), std::move(pipe->read),
                      std::chrono::steady_clock::now() - c.ran_for);
    tor_writing.join();

    EXPECT_EQ(app.tor().progress.get(), c.progress);
    EXPECT_EQ(app.tor().status.get(), c.status);
    EXPECT_EQ(app.tor().failed.get(), c.failed);
    auto navigations = app.navigations();
    EXPECT_EQ(navigations.size(), static_cast<std::size_t>(c.navigations));
    for (const auto& url : navigations)
        EXPECT_EQ(url, config::onion_url());
}

INSTANTIATE_TEST_SUITE_P(Output, MonitorTest, ::testing::ValuesIn(monitor_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Monitor, ClosesTheReadEndWhenDone) {
    TestApp app({});
    auto pipe = os::make_pipe();
    ASSERT_TRUE(pipe);
    // The number is noted now because the move below leaves pipe->read without it.
    int read_end = pipe->read.get();
    std::thread writer([write = std::move(pipe->write)]() mutable {
        std::string line = "Bootstrapped 100% (done): Done\n";
        (void)os::write_all(write, line.data(), line.size());
    });
    monitor_bootstrap(app.tor(), app.handle(), std::move(pipe->read), std::chrono::steady_clock::now());
    writer.join();
    // F_GETFD fails on a number that is not open, so -1 shows that the monitor closed the
    // descriptor it was given.
    EXPECT_EQ(::fcntl(read_end, F_GETFD), -1) << "the read end is still open";
}

// ------------------------------------------------------------ stall watcher

struct StallCase {
    const char* name;
    int progress;
    std::string failed_before;
    std::string failed_after;
};

// The text is stored only when progress is below 100 and no failure is there yet. 180 counts as
// complete just as 100 does, and an earlier failure is never replaced, since it says more than the
// stall does.
const StallCase stall_cases[] = {
    {"below_complete", 95, "", std::string(tor::stall_text)},
    {"nothing_yet", 0, "", std::string(tor::stall_text)},
    {"complete", 100, "", ""},
    {"above_complete", 180, "", ""},
    {"failure_already_stored", 20, "Tor stopped after 3s. x", "Tor stopped after 3s. x"},
};

class StallTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(StallTest, OneCheckAfterTheDelay) {
    const auto& c = GetParam();
    auto tor = std::make_shared<Tor>();
    tor->progress.set(static_cast<std::uint8_t>(c.progress));
    tor->status.set("Connecting");
    tor->set_failed(c.failed_before);
    // Runs on this thread and returns after its single check, so the results can be read straight
    // away without a join.
    watch_for_stall(tor, 1ms);
    EXPECT_EQ(tor->failed.get(), c.failed_after);
    // The watcher writes nothing but the failure text; progress and status stay as the monitor
    // left them.
    EXPECT_EQ(tor->progress.get(), c.progress);
    EXPECT_EQ(tor->status.get(), "Connecting");
}

INSTANTIATE_TEST_SUITE_P(Stall, StallTest, ::testing::ValuesIn(stall_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Stall, WaitsTheWholeDelayBeforeItLooks) {
    auto tor = std::make_shared<Tor>();
    auto started = std::chrono::steady_clock::now();
    watch_for_stall(tor, 300ms);
    // Only a lower bound is checked, so a slow machine cannot make this fail.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(tor->failed.get(), tor::stall_text);
}

TEST(Stall, TheProgramsDelayIs150Seconds) {
    EXPECT_EQ(stall_delay, std::chrono::seconds(150));
}

TEST(Stall, OnlyTheFirstOfWatcherAndEndOfOutputStores) {
    // Both test and write `failed` under its lock: whichever comes first wins.
    for (int round = 0; round < 50; ++round) {
        TestApp app({});
        auto pipe = os::make_pipe();
        ASSERT_TRUE(pipe);
        // With the write end closed before the monitor starts, it meets the end of the output at
        // once, just as the watcher with its delay of 0 ms makes its check. The two then compete
        // for the same empty field.
        pipe->write.reset();
        std::thread watcher(watch_for_stall, app.tor_handle(), 0ms);
        monitor_bootstrap(app.tor(), app.handle(), std::move(pipe->read), std::chrono::steady_clock::now());
        watcher.join();
        auto failed = app.tor().failed.get();
        // Progress is 0, so both sides have a reason to store. Either text is right, but a
        // mixture, or an empty field, would mean that the check and the write had come apart.
        EXPECT_TRUE(failed == tor::stall_text || failed == "Tor stopped after 0s. ") << failed;
    }
}

// ---------------------------------------------------------------- snapshot

TEST(Snapshot, InitialValues) {
    Tor tor;
    auto snapshot = tor_snapshot(tor);
    EXPECT_EQ(snapshot.progress, 0);
    EXPECT_EQ(snapshot.status, "");
    EXPECT_EQ(snapshot.failed, "");
}

TEST(Snapshot, BetweenTheMonitorsTwoWritesNewProgressPairsWithOldStatus) {
    TestApp app({});
    Tor& tor = app.tor();
    tor.progress.set(40);
    tor.status.set("Loading authority key certs");
    // Declared outside the callback so that it can be joined after the status lock is released.
    // Joining inside would deadlock, since the monitor is waiting for that very lock.
    std::thread monitor;
    bool saw_progress = false;
    std::string status_meanwhile;
    // Holding the status lock stops the monitor between its two writes.
    tor.status.with([&](std::string& status) {
        monitor = std::thread([&] {
            handle_line(tor, app.handle(),
                        "Bootstrapped 45% (requesting_descriptors): Asking for relay descriptors");
        });
        // What a snapshot reads first is already the new number, and reading
        // it does not wait: the monitor holds no lock while it waits.
        saw_progress = eventually([&] { return tor.progress.get() == 45; }, 5s);
        // Read through the reference while the lock is still held. The pair at this moment is 45
        // with "Loading authority key certs", which is what the page may briefly be shown.
        status_meanwhile = status;
    });
    monitor.join();
    // Checked only after the join, so that a failed wait still leaves no running thread behind.
    EXPECT_TRUE(saw_progress);
    EXPECT_EQ(status_meanwhile, "Loading authority key certs");
    auto after = tor_snapshot(tor);
    EXPECT_EQ(after.progress, 45);
    EXPECT_EQ(after.status, "Asking for relay descriptors");
}

TEST(Snapshot, ConcurrentReadsDuringBootstrapSeeOnlyWrittenPairs) {
    // A snapshot reads progress before status, so its status is the one for
    // its progress or a later one, never an earlier one.
    TestApp app({});
    Tor& tor = app.tor();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            auto s = tor_snapshot(tor);
            // No line has been handled yet, so there is no pair to compare.
            if (s.progress == 0)
                continue;
            // Before the first status write the status is still empty: step 0.
            int status_step = s.status.empty() ? 0 : std::stoi(s.status.substr(5));
            // Progress is written before status, so a reader that lands between the two writes
            // sees 7 with "step 6", one behind. It may also see 7 with "step 9" if the writer
            // moved on between its two reads. 7 with "step 5" would mean the order of writes or
            // reads had changed.
            EXPECT_GE(status_step, s.progress - 1) << s.progress << " " << s.status;
            // One failure is enough; without the break the loop could report the same fault on
            // every further pass.
            if (status_step < s.progress - 1)
                break;
        }
    });
    // Stops at 99 so that no line counts as complete and the loop exercises nothing but the two
    // writes.
    for (int step = 1; step <= 99; ++step)
        handle_line(tor, app.handle(),
                    "Bootstrapped " + std::to_string(step) + "% (t): step " + std::to_string(step));
    done = true;
    reader.join();
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

TEST(TellPage, EveryBootstrapStepGoesToThePageWithTheRecordAndOneHundredBeforeTheNavigation) {
    TestApp app({});
    Tor& tor = app.tor();
    // Set to something recognisable, to show that each message carries the whole record and not
    // just the fields that the line changed.
    tor.bridges.set(bridges::BridgeSet::snowflake);
    const char* lines[] = {
        "Bootstrapped 5% (conn): Connecting to a relay",
        "[warn] unrelated",
        "Bootstrapped 75% (enough_dirinfo): Loaded enough directory info to build circuits",
        "Bootstrapped 100% (done): Done",
    };
    for (const char* line : lines)
        handle_line(tor, app.handle(), line);

    std::vector<std::string> values;
    for (const auto& told : app.told()) {
        EXPECT_EQ(told.event, "tor_status");
        values.push_back(told.value_json);
    }
    // The JSON is compared as text, so the order of the keys matters as well. Four lines give
    // three messages, because the [warn] line changes nothing in the record.
    EXPECT_EQ(
        values,
        (std::vector<std::string>{
            R"({"bridges":"snowflake","failed":"","progress":5,"status":"Connecting to a relay"})",
            R"({"bridges":"snowflake","failed":"","progress":75,"status":"Loaded enough directory info to build circuits"})",
            R"({"bridges":"snowflake","failed":"","progress":100,"status":"Done"})"}));
    auto told = app.told();
    // An assertion rather than an expectation, because back() on an empty list is undefined.
    ASSERT_EQ(told.size(), 3u);
    // Counts the navigations that had happened when the message was sent; 0 for the last one
    // proves that the 100 % message went out before the navigation that the same line set off.
    EXPECT_EQ(told.back().after_navigations, 0u) << "100 % must reach the page before it is led away";
    EXPECT_EQ(app.navigations(), std::vector<std::string>{config::onion_url()});

    // Once the view shows the onion page, nothing more is told.
    handle_line(tor, app.handle(), "Bootstrapped 100% (done): Done");
    EXPECT_EQ(app.told().size(), 3u);
}

} // namespace
} // namespace qm::test
