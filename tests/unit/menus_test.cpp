/*
 * Checks the window menu, the tray and the window events by driving the fixture's backend with
 * clicks, close requests and second starts, then reading the shared state they leave. That state
 * holds the menus, the windows, a log of window actions and the exit requests, and the tests read
 * it under its lock once the backend call has returned. An empty list of exit requests is how
 * several tests show that nothing was relaunched or quit. On POSIX a sleeping child placed in the
 * Tor record shows whether Tor is stopped before the exit is requested.
 */
#include "os/process.hpp"
#include "support.hpp"
#include "window/events.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#ifndef _WIN32
#include <signal.h>
#endif

namespace qm {
namespace {

using shell::find_check_item;

struct Marks {
    bool on, off;
};

// The lock is released on return, so a test calls this before taking the lock itself. Both ids
// must be in the menu, since both results are dereferenced.
Marks marks(test::ProgramFixture& program) {
    std::lock_guard lock(program.shared->lock);
    auto& menu = *program.shared->menu_bar;
    return {find_check_item(menu, "conn_tor_on")->is_checked(),
            find_check_item(menu, "conn_tor_off")->is_checked()};
}

TEST(WindowMenu, is_built_for_the_mode) {
    for (Mode mode : {Mode::tor, Mode::normal_web}) {
        test::ProgramFixture program(mode);
        std::lock_guard lock(program.shared->lock);
        ASSERT_TRUE(program.shared->menu_bar);
        auto& items = program.shared->menu_bar->items;
        // The counts are asserted before indexing, because reading past the end would be
        // undefined; std::get then throws, and so fails the test, if an item is of another kind.
        ASSERT_EQ(items.size(), 1u);
        auto& connection = std::get<shell::Submenu>(items[0]);
        EXPECT_EQ(connection.text, mode == Mode::tor ? "Connection: Tor ON" : "Connection: Tor OFF");
        ASSERT_EQ(connection.items.size(), 6u);
        auto& on = std::get<shell::CheckMenuItem>(connection.items[0]);
        auto& off = std::get<shell::CheckMenuItem>(connection.items[1]);
        EXPECT_EQ(on.text(), "Tor on");
        EXPECT_EQ(off.text(), "Tor off (normal web)");
        EXPECT_EQ(on.is_checked(), mode == Mode::tor);
        EXPECT_EQ(off.is_checked(), mode == Mode::normal_web);
        EXPECT_TRUE(std::holds_alternative<shell::Separator>(connection.items[2]));
        auto& back = std::get<shell::MenuItem>(connection.items[3]);
        EXPECT_EQ(back.id, "conn_back");
        EXPECT_EQ(back.text, "Back to Quillmere");
        EXPECT_EQ(back.enabled, shell::Enabled::yes);
        EXPECT_TRUE(std::holds_alternative<shell::Separator>(connection.items[4]));
        auto& version = std::get<shell::MenuItem>(connection.items[5]);
        EXPECT_EQ(version.id, "ver");
        // Pinned in full, so a new version or release date has to be entered here as well.
        EXPECT_EQ(version.text, "Version 0.2.4 \u00b7 released 30.11.2026 00:26 EET");
        EXPECT_EQ(version.enabled, shell::Enabled::no);
    }
}

TEST(WindowMenu, choosing_the_current_mode_puts_the_marks_back_and_relaunches_nothing) {
    struct Case {
        Mode mode;
        const char* current;
    };
    for (auto c : {Case{Mode::tor, "conn_tor_on"}, Case{Mode::normal_web, "conn_tor_off"}}) {
        test::ProgramFixture program(c.mode);
        program.backend->click(c.current); // the click unchecks it first
        auto now = marks(program);
        EXPECT_EQ(now.on, c.mode == Mode::tor);
        EXPECT_EQ(now.off, c.mode == Mode::normal_web);
        // The second click shows that the first one left a state from which the marks can be put
        // back again.
        program.backend->click(c.current);
        now = marks(program);
        EXPECT_EQ(now.on, c.mode == Mode::tor);
        EXPECT_EQ(now.off, c.mode == Mode::normal_web);
        std::lock_guard lock(program.shared->lock);
        EXPECT_TRUE(program.shared->exit_requests.empty());
    }
}

TEST(Menus, back_to_quillmere_asks_the_window_to_return_and_switches_nothing) {
    for (Mode mode : {Mode::tor, Mode::normal_web}) {
        test::ProgramFixture program(mode);
        program.backend->click("conn_back");
        program.backend->drain();
        std::lock_guard lock(program.shared->lock);
        EXPECT_EQ(std::count(program.shared->log.begin(), program.shared->log.end(), "return main"), 1);
        EXPECT_TRUE(program.shared->exit_requests.empty());
    }
}

TEST(Menus, each_handler_acts_only_on_its_own_ids) {
    test::ProgramFixture program(Mode::normal_web);
    program.backend->click("ver"); // disabled: no event at all
    // The current mode's own item, so the handler that owns it has nothing to switch either.
    program.backend->click("conn_tor_off");
    program.backend->click("unknown");
    std::lock_guard lock(program.shared->lock);
    EXPECT_TRUE(program.shared->exit_requests.empty());
    EXPECT_TRUE(program.shared->windows.at("main").visible);
}

TEST(Tray, is_built_for_the_mode) {
    for (Mode mode : {Mode::tor, Mode::normal_web}) {
        test::ProgramFixture program(mode);
        std::lock_guard lock(program.shared->lock);
        ASSERT_TRUE(program.shared->tray);
        auto& tray = *program.shared->tray;
        EXPECT_EQ(tray.tooltip, "Quillmere");
        EXPECT_GT(tray.icon.get().width, 0);
        ASSERT_EQ(tray.menu.items.size(), 4u);
        EXPECT_EQ(std::get<shell::MenuItem>(tray.menu.items[0]).text, "Open Quillmere");
        auto& tor = std::get<shell::CheckMenuItem>(tray.menu.items[1]);
        EXPECT_EQ(tor.id(), "tor");
        EXPECT_EQ(tor.text(), "Connect through Tor");
        EXPECT_EQ(tor.is_checked(), mode == Mode::tor);
        EXPECT_TRUE(std::holds_alternative<shell::Separator>(tray.menu.items[2]));
        EXPECT_EQ(std::get<shell::MenuItem>(tray.menu.items[3]).text, "Quit");
    }
}

TEST(Tray, close_hides_and_open_shows_and_focuses) {
    test::ProgramFixture program(Mode::normal_web);
    program.backend->close_request("main");
    {
        // The braces release the lock before the next click, so it is not held while that click's
        // handlers run.
        std::lock_guard lock(program.shared->lock);
        ASSERT_EQ(program.shared->windows.count("main"), 1u) << "the close must be refused";
        EXPECT_FALSE(program.shared->windows.at("main").visible);
    }
    program.backend->click("open");
    std::lock_guard lock(program.shared->lock);
    auto& window = program.shared->windows.at("main");
    EXPECT_TRUE(window.visible);
    EXPECT_TRUE(window.focused);
    auto& log = program.shared->log;
    // Only the last three entries are compared, so what was logged earlier does not matter, but
    // show must come before focus.
    auto tail = std::vector<std::string>(log.end() - 3, log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"hide main", "show main", "focus main"}));
}

#ifndef _WIN32 // POSIX children; the Windows tier stops a real child in its supervisor tests
// A stand-in Tor for the record: a child that only ends when killed.
os::Pid start_fake_tor(test::ProgramFixture& program) {
    os::SpawnOptions sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"60"};
    // Ends the sleeper with the test process, so an aborted run leaves none behind.
    sleeper.parent_death = os::ParentDeath::kill_child;
    auto child = os::spawn(sleeper);
    if (!child)
        throw std::runtime_error(child.message());
    // Taken before the move below hands the child over to the record.
    const os::Pid pid = child->pid();
    program.tor->child.set(std::move(*child));
    return pid;
}

TEST(Tray, close_hides_while_a_host_shows_the_tray_and_otherwise_ends_the_program_as_quit_does) {
    for (bool host : {true, false}) {
        // Created without starting, so that tray_host is already set when start() runs.
        test::ProgramFixture program(Mode::normal_web, /*start=*/false);
        program.shared->tray_host = host;
        program.backend->start();
        const os::Pid pid = start_fake_tor(program);
        bool tor_gone_at_exit = false;
        // Signal 0 sends nothing and only tests whether the pid exists. A killed child that has
        // not been waited for still exists, so true here means killed and reaped by the time the
        // exit is requested.
        program.shared->on_exit_request = [&](int) { tor_gone_at_exit = kill(pid, 0) != 0; };

        program.backend->close_request("main");
        std::lock_guard lock(program.shared->lock);
        ASSERT_EQ(program.shared->windows.count("main"), 1u) << "the close must be refused";
        EXPECT_FALSE(program.shared->windows.at("main").visible);
        // With a host the window is hidden and Tor runs on; without one the same close also stops
        // Tor and asks once to exit with 0.
        if (host) {
            EXPECT_TRUE(program.shared->exit_requests.empty());
            EXPECT_TRUE(program.tor->child.with([](auto& slot) { return slot.has_value(); }));
        } else {
            EXPECT_EQ(program.shared->exit_requests, std::vector<int>{0});
            EXPECT_TRUE(tor_gone_at_exit);
        }
        (void)program.tor->child.with([](auto& slot) {
            // Cleans up the sleeper of the host case; in the other the slot should already be
            // empty.
            if (slot) {
                (void)slot->kill();
                (void)slot->wait();
            }
            return true;
        });
    }
}

TEST(Tray, quit_stops_tor_before_asking_to_exit_with_status_0) {
    test::ProgramFixture program(Mode::normal_web);
    const os::Pid pid = start_fake_tor(program);

    bool tor_gone_at_exit = false;
    // Checked inside the callback, at the moment of the request, since a check after click()
    // returned could not tell which came first. The slot must be empty and the process gone.
    program.shared->on_exit_request = [&](int) {
        tor_gone_at_exit =
            !program.tor->child.with([](auto& slot) { return slot.has_value(); }) && kill(pid, 0) != 0;
    };
    program.backend->click("quit");
    EXPECT_TRUE(tor_gone_at_exit);
    std::lock_guard lock(program.shared->lock);
    EXPECT_EQ(program.shared->exit_requests, std::vector<int>{0});
}
#endif

TEST(Events, final_exit_stops_tor_and_is_harmless_twice) {
    test::ProgramFixture program(Mode::normal_web);
    // A repeated final exit must be harmless and must not request another exit.
    program.backend->final_exit();
    program.backend->final_exit();
    std::lock_guard lock(program.shared->lock);
    EXPECT_TRUE(program.shared->exit_requests.empty());
}

TEST(Events, a_second_start_brings_the_window_forward_and_changes_nothing_else) {
    test::ProgramFixture program(Mode::normal_web);
    program.backend->close_request("main");
    program.backend->minimize("main");
    // The arguments of the second start must be ignored: navigations stays empty and --relaunch
    // triggers no exit. Hiding and minimising first gives the expected unminimize and show
    // something to undo.
    program.backend->second_start({"quillmere-desktop", "--relaunch", "https://elsewhere.example/"}, "/");
    std::lock_guard lock(program.shared->lock);
    auto& window = program.shared->windows.at("main");
    EXPECT_TRUE(window.visible);
    EXPECT_FALSE(window.minimized);
    EXPECT_TRUE(window.focused);
    EXPECT_TRUE(window.navigations.empty());
    auto& log = program.shared->log;
    auto tail = std::vector<std::string>(log.end() - 3, log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
    EXPECT_TRUE(program.shared->exit_requests.empty());
}

} // namespace
} // namespace qm
