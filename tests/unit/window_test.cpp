/*
 * Drives the program's start-up against an in-memory shell backend and checks the record it leaves
 * behind: windows, menu bar, tray, lock wait and whether the start was abandoned. That record is
 * held by shared pointer and guarded by its own lock, which a test takes before reading it.
 * Starting the backend is what runs the setup step, so folders, Tor state and failures are
 * arranged first. The port tests use real loopback sockets and a forked child instead.
 */
#include "app/entry.hpp"
#include "config/context.hpp"
#include "mode/relaunch.hpp"
#include "support.hpp"
#include "window/main_window.hpp"
#include "window/socks_port.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qm {
namespace {

TEST(WindowTitle, names_version_stamp_and_mode) {
    shell::Version version{0, 2, 4, "", ""};
    EXPECT_EQ(window_title(version, Mode::tor), "Quillmere 0.2.4 (30.11.2026 00:26 EET) \u00b7 Tor on");
    EXPECT_EQ(window_title(version, Mode::normal_web),
              "Quillmere 0.2.4 (30.11.2026 00:26 EET) \u00b7 Normal web");
    shell::Version pre{1, 0, 0, "rc.1", "b7"};
    EXPECT_EQ(window_title(pre, Mode::tor), "Quillmere 1.0.0-rc.1+b7 (30.11.2026 00:26 EET) \u00b7 Tor on");
}

TEST(MainWindow, tor_mode_opens_the_local_page_through_the_proxy_in_its_own_profile) {
    test::ProgramFixture program(Mode::tor);
    // Declared after the fixture, so it is released before the fixture is torn down.
    std::lock_guard lock(program.shared->lock);
    // Asserted first because at() throws on a missing key.
    ASSERT_EQ(program.shared->windows.count("main"), 1u);
    const auto& spec = program.shared->windows.at("main").spec;
    EXPECT_EQ(spec.url.kind, shell::StartUrl::Kind::app_asset);
    EXPECT_EQ(spec.url.value, "index.html");
    ASSERT_TRUE(spec.proxy);
    // With position 0, rfind can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(spec.proxy->rfind("socks5://127.0.0.1:", 0), 0u);
    // The port is not fixed, so only its form is checked: some text that does not begin with 0,
    // which also rules out port 0.
    auto port = spec.proxy->substr(std::string("socks5://127.0.0.1:").size());
    EXPECT_FALSE(port.empty());
    EXPECT_NE(port[0], '0');
    EXPECT_EQ(spec.data_directory, program.local / "profile-tor");
    EXPECT_EQ(spec.inner_size.width, 1180);
    EXPECT_EQ(spec.inner_size.height, 760);
    ASSERT_TRUE(spec.min_inner_size);
    EXPECT_EQ(spec.min_inner_size->width, 760);
    EXPECT_EQ(spec.min_inner_size->height, 520);
    EXPECT_EQ(spec.placement, shell::Placement::centered);
    EXPECT_EQ(spec.title, "Quillmere 0.2.4 (30.11.2026 00:26 EET) \u00b7 Tor on");
}

TEST(MainWindow, normal_web_opens_the_public_address_directly_in_the_other_profile) {
    test::ProgramFixture program(Mode::normal_web);
    std::lock_guard lock(program.shared->lock);
    const auto& spec = program.shared->windows.at("main").spec;
    EXPECT_EQ(spec.url.kind, shell::StartUrl::Kind::external);
    EXPECT_EQ(spec.url.value.substr(spec.url.value.size() - 4), "/app");
    EXPECT_FALSE(spec.proxy);
    EXPECT_EQ(spec.data_directory, program.local / "profile-web");
    EXPECT_EQ(spec.title.substr(spec.title.size() - 10), "Normal web");
}

TEST(MainWindow, each_mode_names_its_own_service_origin_and_route_for_the_web_rules) {
    for (auto [mode, url, route] :
         {std::tuple{Mode::tor, config::onion_url(), shell::Routing::proxied},
          std::tuple{Mode::normal_web, config::public_url(), shell::Routing::direct}}) {
        test::ProgramFixture program(mode);
        std::lock_guard lock(program.shared->lock);
        const auto& site = program.shared->windows.at("main").spec.site;
        EXPECT_EQ(site.route, route);
        EXPECT_FALSE(site.origin.empty());
        EXPECT_EQ(url.rfind(site.origin + "/", 0), 0u) << site.origin << " " << url;
    }
}

// The missing folder is the nullopt passed as the third of the backend's folders.
// build_main_window reports it as an error, setup returns that error, and the start is abandoned
// with the reason on stderr.
TEST(MainWindow, no_local_data_folder_fails_setup_and_builds_nothing) {
    auto shared = std::make_shared<shell::MemoryBackend::Shared>();
    test::TempDir dir;
    auto owned = std::make_unique<shell::MemoryBackend>(
        shell::MemoryBackend::Folders{dir.path(), dir.path() / "config", std::nullopt}, shared);
    // Taken before the move, since the builder owns the backend from then on and the test still
    // has to start it.
    auto* backend = owned.get();
    shell::Builder builder(std::move(owned));
    testing::internal::CaptureStderr();
    builder.setup([](shell::App& app) -> Result<void> {
        return build_main_window(app.handle(), Mode::normal_web, 1234);
    });
    auto built = std::move(builder).build(shell::Context{});
    // Building succeeds even here; the setup error shows only once the backend starts.
    ASSERT_TRUE(built);
    backend->start();
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Failed to setup app: ", 0), 0u) << err;
    std::lock_guard lock(shared->lock);
    EXPECT_TRUE(shared->windows.empty());
    EXPECT_TRUE(shared->abandoned);
    EXPECT_FALSE(shared->menu_bar);
    EXPECT_FALSE(shared->tray);
}

#ifndef _WIN32 // POSIX sockets and fork; the Windows tier binds with Winsock
TEST(SocksPort, is_free_to_bind_on_loopback) {
    auto port = pick_socks_port();
    // Binding to port 0 would succeed on a port of the system's choice, so 0 has to be ruled out
    // before the bind below can prove anything.
    ASSERT_NE(port, 0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This also shows that pick_socks_port no longer holds the port itself, because a socket still
    // bound to it would make this fail.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "port " << port;
    close(fd);
}

TEST(SocksPort, falls_back_to_19050_when_no_socket_can_be_had) {
    // A child that may open no further descriptor cannot make the socket.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The limit is set in a child because it would otherwise stay on the whole test process. The
    // child reports by exit code: 0 for the fallback port, 1 for another port, 77 when the limit
    // could not be set.
    if (child == 0) {
        // With a limit of 3 the highest usable descriptor is 2, so while 0 to 2 are open a new
        // socket has no number left.
        rlimit none{3, 3};
        if (setrlimit(RLIMIT_NOFILE, &none) != 0)
            _exit(77);
        // _exit skips the exit handlers and stream flushing that the child inherited from the test
        // runner.
        _exit(pick_socks_port() == 19050 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 77) << "setrlimit failed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

} // namespace
} // namespace qm

namespace qm {
namespace {

// Tor starts before the window is built and may complete first; the
// complete line then found no window to lead on.
TEST(Setup, a_window_built_after_tor_completed_is_led_to_the_onion_address_unless_tor_ended_since) {
    struct Case {
        const char* name;
        Mode mode;
        std::uint8_t progress; // when the window is built
        Notice notice;
        std::vector<std::string> navigations;
    };
    // The cases pin the boundary at 100: 99 does not lead the window on, while 100 and 150 do. A
    // stopped notice or normal web mode cancels that even at 100.
    const Case cases[] = {
        {"complete", Mode::tor, 100, Notice::none, {config::onion_url()}},
        {"past_complete", Mode::tor, 150, Notice::none, {config::onion_url()}},
        {"still_bootstrapping", Mode::tor, 99, Notice::none, {}},
        {"ended_after_completing", Mode::tor, 100, Notice::stopped, {}},
        {"normal_web", Mode::normal_web, 100, Notice::none, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ProgramFixture program(c.mode, false);
        // Progress and notice must be in place before start, which runs the setup that builds the
        // window.
        program.tor->progress.set(c.progress);
        program.tor->notice.set(c.notice);
        program.backend->start();
        program.backend->drain();
        std::lock_guard lock(program.shared->lock);
        ASSERT_EQ(program.shared->windows.count("main"), 1u);
        // Comparing the whole list also fails on a second navigation to the same address.
        EXPECT_EQ(program.shared->windows.at("main").navigations, c.navigations);
    }
}

TEST(Setup, a_failing_menu_ends_start_up_and_leaves_no_window_or_tray) {
    test::TempDir dir;
    auto shared = std::make_shared<shell::MemoryBackend::Shared>();
    shared->fail_menu = "no menu today";
    std::filesystem::create_directories(dir.path() / "config");
    test::write_text(dir.path() / "config" / "settings.json", R"({"tor":false})");
    // Written on the loop thread and read on this one, hence atomic.
    std::atomic<shell::MemoryBackend*> backend{nullptr};
    testing::internal::CaptureStderr();
    const char* argv[] = {"quillmere-desktop"};
    // run_program does not return until the loop ends, so it gets its own thread while this one
    // watches for the abandoned start.
    std::thread loop([&] {
        (void)run_program(argv, [&] {
            auto owned = std::make_unique<shell::MemoryBackend>(
                shell::MemoryBackend::Folders{dir.path() / "res", dir.path() / "config",
                                              dir.path() / "local"},
                shared);
            backend = owned.get();
            return owned;
        });
    });
    // Takes the lock anew for each look, so the loop thread can get in between two polls.
    auto abandoned = [&] {
        std::lock_guard lock(shared->lock);
        return shared->abandoned.has_value();
    };
    // Waits at most 500 times 10 ms, about five seconds, and stops early once the start is
    // abandoned.
    for (int i = 0; i < 500 && !abandoned(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(abandoned());
    // The in-memory loop stays up after the abandoned start; end it.
    backend.load()->request_exit(0);
    // Joined before stderr and the final state are read, so nothing is still being written.
    loop.join();
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Failed to setup app: no menu today", 0), 0u) << err;
    std::lock_guard lock(shared->lock);
    EXPECT_TRUE(shared->windows.empty());
    EXPECT_FALSE(shared->menu_bar);
    EXPECT_FALSE(shared->tray);
}

// Both runs meet an instance that already holds the lock. They differ only in the argument, which
// decides how long the lock is waited for.
TEST(Entry, a_second_instance_ends_with_0_before_its_setup_runs_and_only_a_relaunch_waits_for_the_lock) {
    struct Case {
        const char* arg;
        std::chrono::milliseconds lock_wait;
    };
    for (auto c : {Case{"--other", std::chrono::milliseconds(0)}, Case{"--relaunch", relaunch_lock_wait}}) {
        test::TempDir dir;
        auto shared = std::make_shared<shell::MemoryBackend::Shared>();
        shared->another_instance_running = true;
        const char* argv[] = {"quillmere-desktop", c.arg};
        int status = run_program(argv, [&] {
            return std::make_unique<shell::MemoryBackend>(shell::MemoryBackend::Folders{dir.path() / "res",
                                                                                        dir.path() / "config",
                                                                                        dir.path() / "local"},
                                                          shared);
        });
        EXPECT_EQ(status, 0);
        std::lock_guard lock(shared->lock);
        EXPECT_EQ(shared->lock_wait, c.lock_wait) << c.arg;
        EXPECT_TRUE(shared->windows.empty());
        EXPECT_FALSE(shared->menu_bar);
        // The empty log, like the missing window and menu bar, shows that setup was not reached.
        EXPECT_TRUE(shared->log.empty());
    }
}

} // namespace
} // namespace qm
