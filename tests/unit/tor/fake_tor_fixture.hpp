#pragma once
// A fixture that runs the supervisor against the scripted fake Tor: a
// resource folder whose tor/ holds the fake (and a data file beside it), a
// local data folder whose path has spaces in it, and the fake's script and
// record files. The supervisor runs on a thread that TearDown joins after a
// last stop_tor, so no test leaves a process or a thread behind.
//
// KilledParentTest adds a host program (supervisor_host) that the test kills
// with SIGKILL to see what becomes of the host's children.

#include "support.hpp"
#include "tor/stop.hpp"
#include "tor/supervisor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sys/prctl.h>
#include <thread>

namespace qm::test {

class FakeTorTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(resources / "tor");
        fs::copy_file(FAKE_TOR_PATH, resources / "tor" / "tor");
        write_text(resources / "tor" / "data" / "geoip", "geoip data\n");
        ::setenv("FAKE_TOR_RECORD", record.c_str(), 1);
        ::setenv("FAKE_TOR_SCRIPT", script.c_str(), 1);
        write_script({"hang"});
    }

    void TearDown() override {
        if (app)
            stop_tor(app->handle());
        if (supervisor.joinable())
            supervisor.join();
    }

    shell::MemoryBackend::Folders folders() const {
        shell::MemoryBackend::Folders f;
        f.resource = resources;
        f.local_data = local;
        return f;
    }

    void write_script(const std::vector<std::string>& commands) {
        std::string text;
        for (const auto& command : commands)
            text += command + "\n";
        write_text(script, text);
    }

    // Starts the supervisor thread (with the in-memory app made on first use).
    void start(std::uint16_t port = 9050, std::chrono::milliseconds stall_after = std::chrono::minutes(10)) {
        if (!app)
            app.emplace(folders());
        supervisor = std::thread([this, handle = app->handle(), port, stall_after] {
            supervise_tor(handle, port, stall_after);
            supervisor_returned = true;
        });
    }

    // Waits for the fake's record and for the record's child slot to hold it.
    FakeRecord wait_started() {
        auto recorded = wait_for_record(record);
        EXPECT_TRUE(recorded) << "the fake Tor never ran; failed: " << app->tor().failed.get();
        if (!recorded)
            return {};
        auto pid = std::stoi((*recorded)["pid"]);
        EXPECT_TRUE(eventually([&] { return child_pid(app->tor()) == pid; }));
        return *recorded;
    }

    TempDir scratch;
    const fs::path resources = scratch.path() / "resources";
    // A fixture may name another folder in its constructor, before SetUp.
    fs::path local = scratch.path() / "local data" / "chat.quillmere.desktop";
    const fs::path record = scratch.path() / "record";
    const fs::path script = scratch.path() / "script";
    std::optional<TestApp> app;
    std::thread supervisor;
    std::atomic<bool> supervisor_returned{false}; // the monitor has stopped reading
};

// Children of a killed host are handed to this test process (a subreaper),
// so the test can reap them and tell exactly when they ended.
class KilledParentTest : public FakeTorTest {
protected:
    void SetUp() override {
        FakeTorTest::SetUp();
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    void TearDown() override {
        if (host.valid()) { // a test that stopped early
            (void)host.kill();
            (void)host.wait();
        }
        FakeTorTest::TearDown();
    }

    void start_host(std::vector<std::string> args) {
        os::SpawnOptions options;
        options.program = SUPERVISOR_HOST_PATH;
        options.args = std::move(args);
        options.stdin_mode = os::Stdio::null;
        options.stdout_mode = os::Stdio::pipe;
        options.parent_death = os::ParentDeath::kill_child;
        auto started = os::spawn(options);
        ASSERT_TRUE(started) << started.message();
        host = std::move(*started);
    }

    // Reads the host's lines until one starts with `prefix`; returns the rest.
    std::optional<std::string> expect_line(const std::string& prefix,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = read_line(host.stdout_pipe, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - std::chrono::steady_clock::now()));
            if (!line)
                return std::nullopt;
            if (line->rfind("error ", 0) == 0)
                ADD_FAILURE() << "host: " << *line;
            if (line->rfind(prefix, 0) == 0)
                return line->substr(prefix.size());
        }
        return std::nullopt;
    }

    void kill_host() {
        ASSERT_TRUE(host.kill());
        ASSERT_TRUE(host.wait());
    }

    // Reaps `pid`, killing it first when it outlived the bound.
    std::optional<std::chrono::milliseconds> time_until_gone(os::Pid pid, std::chrono::milliseconds bound) {
        auto took = time_until_reaped(pid, bound);
        if (!took) {
            ::kill(pid, SIGKILL);
            (void)time_until_reaped(pid, std::chrono::seconds(5));
        }
        return took;
    }

    os::Process host;
};

} // namespace qm::test
