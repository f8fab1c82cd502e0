// The mode switch as real processes: the probe runs the core, switches, and
// its relaunched self records what it got.

#include "mode/settings.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;

struct Probe {
    test::TempDir dir;
    std::filesystem::path exe = QM_SWITCH_PROBE;
    std::filesystem::path record = dir.path() / "record.txt";
    std::filesystem::path tor_pid = dir.path() / "tor.pid";

    void store(Mode mode) {
        std::filesystem::create_directories(dir.path() / "config");
        test::write_text(dir.path() / "config" / "settings.json", settings_text(mode));
    }

    // A stand-in Tor that only sleeps, and says its pid.
    void install_fake_tor() {
        auto tor = dir.path() / "resources" / "tor" / "tor";
        std::filesystem::create_directories(tor.parent_path());
        // $$ is the shell's pid, and exec keeps that pid while turning the shell into sleep, so
        // the file names the process that stands for Tor. Without exec the sleeper would be a
        // child with another pid.
        test::write_text(tor, "#!/bin/sh\necho $$ > \"" + tor_pid.string() + "\"\nexec sleep 60\n");
        chmod(tor.c_str(), 0755);
    }

    // Runs the probe with one inherited, non-close-on-exec descriptor; returns its wait status.
    int run(const std::string& trigger, bool with_tor_pid = false) {
        // Without O_CLOEXEC the descriptor survives execl into the probe; the fd checks then show
        // whether it leaks on into the relaunched instance.
        int stray = open("/dev/null", O_RDONLY); // inheritable on purpose
        pid_t child = fork();
        if (child == 0) {
            // Set after the fork, so the variables reach the probe through execl but do not stay
            // in the test process, where later runs would inherit them.
            setenv("QM_PROBE_RECORD", record.c_str(), 1);
            setenv("QM_PROBE_SETTINGS", (dir.path() / "config" / "settings.json").c_str(), 1);
            if (with_tor_pid)
                setenv("QM_PROBE_TOR_PID_FILE", tor_pid.c_str(), 1);
            execl(exe.c_str(), exe.c_str(), dir.path().c_str(), trigger.c_str(), "--extra-arg", nullptr);
            // Reached only when execl fails. _exit skips the exit handlers and stream flushing of
            // the copied test process, and 127 makes the callers' check for 0 fail.
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        close(stray);
        return status;
    }

    // Polls every 20 ms, since run() waits only for its direct child and not for what that child
    // started. Text without a settings entry counts as not yet ready; after 10 s the result is
    // empty, which callers must treat as a failure.
    std::string wait_for_record() {
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            auto text = test::read_text(record);
            if (text.find("settings ") != std::string::npos)
                return text;
        }
        return {};
    }
};

TEST(Relaunch, page_switch_to_web_stores_stops_tor_then_starts_only_relaunch) {
    Probe probe;
    probe.store(Mode::tor);
    probe.install_fake_tor();
    int status = probe.run("page-web", /*with_tor_pid=*/true);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto record = probe.wait_for_record();
    ASSERT_FALSE(record.empty()) << "the new instance never ran";
    EXPECT_NE(record.find("arg --relaunch\n"), std::string::npos) << record;
    EXPECT_EQ(record.find("--extra-arg"), std::string::npos) << record;
    // Started as we were, by name: not as "/proc/self/exe", which would name it "exe".
    EXPECT_NE(record.find("arg0 " + probe.exe.string() + "\n"), std::string::npos) << record;
    EXPECT_NE(record.find("settings {\"tor\":false}\n"), std::string::npos) << record;
    EXPECT_NE(record.find("tor_alive no"), std::string::npos) << record;
    // Only the three standard streams reach the new instance.
    EXPECT_NE(record.find("fd 0\nfd 1\nfd 2\n"), std::string::npos) << record;
    EXPECT_EQ(record.find("fd 3"), std::string::npos) << record;
}

TEST(Relaunch, every_switching_path_stores_its_target) {
    struct Case {
        Mode stored;
        const char* trigger;
        const char* written;
    };
    // The page and menu triggers name their target, so page-tor from Tor mode still writes true,
    // while tray flips the stored mode: normal web gives true, Tor gives false.
    for (auto c :
         {Case{Mode::normal_web, "page-tor", R"({"tor":true})"},
          Case{Mode::tor, "page-tor", R"({"tor":true})"}, Case{Mode::tor, "menu-off", R"({"tor":false})"},
          Case{Mode::normal_web, "menu-on", R"({"tor":true})"},
          Case{Mode::normal_web, "tray", R"({"tor":true})"}, Case{Mode::tor, "tray", R"({"tor":false})"}}) {
        // A fresh folder each time, so a record left by an earlier case cannot answer for this
        // one.
        Probe probe;
        probe.store(c.stored);
        int status = probe.run(c.trigger);
        ASSERT_TRUE(WIFEXITED(status)) << c.trigger;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.trigger;
        auto record = probe.wait_for_record();
        EXPECT_NE(record.find(std::string("settings ") + c.written + "\n"), std::string::npos)
            << c.trigger << ": " << record;
    }
}

TEST(Relaunch, the_bridge_panel_saves_its_choice_in_tor_mode_and_switches_keep_it) {
    const std::string fp = "0123456789ABCDEF0123456789ABCDEF01234567";
    const std::string cert = "ssH+9rP8dG2NLDN2XuFw63hIO/9MNNinLmxQDpVa+7kTOa9/m+tGWT1SmSYpQ9uTBGa6Hw";
    const std::string line = "obfs4 192.0.2.1:443 " + fp + " cert=" + cert + " iat-mode=0";
    struct Case {
        std::string stored;
        std::string trigger;
        std::string written;
    };
    // Saving a choice from normal web also turns Tor on; none removes the bridges member
    // altogether; a mode switch carries the member over unchanged, even a line as bare as x.
    // Inside the raw strings \n and \r\n are JSON escapes, which become line breaks only when the
    // arguments are parsed.
    for (const auto& c : {
             Case{R"({"tor":false})", R"(page:save_bridges:{"set":"obfs4"})",
                  R"({"tor":true,"bridges":"obfs4"})"},
             Case{R"({"tor":true,"bridges":"obfs4"})", R"(page:save_bridges:{"set":"snowflake"})",
                  R"({"tor":true,"bridges":"snowflake"})"},
             Case{R"({"tor":true,"bridges":"obfs4"})", R"(page:save_bridges:{"set":"none"})",
                  R"({"tor":true})"},
             // Pasted with a prefix, a bullet and blank lines: stored in Tor's form.
             Case{R"({"tor":true})",
                  R"(page:save_bridges:{"set":"own","text":"\n- Bridge )" + line + R"(\r\n\n"})",
                  R"({"tor":true,"bridges":[")" + line + R"("]})"},
             Case{R"({"tor":true,"bridges":"snowflake"})", "menu-off",
                  R"({"tor":false,"bridges":"snowflake"})"},
             Case{R"({"tor":false,"bridges":["x"]})", "page-tor", R"({"tor":true,"bridges":["x"]})"},
         }) {
        Probe probe;
        std::filesystem::create_directories(probe.dir.path() / "config");
        test::write_text(probe.dir.path() / "config" / "settings.json", c.stored);
        int status = probe.run(c.trigger);
        ASSERT_TRUE(WIFEXITED(status)) << c.trigger;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.trigger;
        auto record = probe.wait_for_record();
        EXPECT_NE(record.find("settings " + c.written + "\n"), std::string::npos)
            << c.trigger << ": " << record;
    }
}

TEST(Relaunch, an_unwritable_settings_folder_still_relaunches) {
    Probe probe;
    // A regular file at the folder's path stops the settings from being created whatever the
    // user's rights, whereas mode bits would not stop root.
    test::write_text(probe.dir.path() / "config", "a file where the folder should be");
    int status = probe.run("page-web");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto record = probe.wait_for_record();
    EXPECT_NE(record.find("arg --relaunch"), std::string::npos) << record;
    EXPECT_NE(record.find("settings (none)"), std::string::npos) << record;
}

TEST(Relaunch, after_an_upgrade_replaced_the_executable_the_running_one_starts_again) {
    Probe probe;
    auto copy = probe.dir.path() / "probe-copy";
    // The trigger replaces the running executable, so it works on a copy and the built probe stays
    // intact for the other tests. Linux appends (deleted) to the /proc/self/exe target of an
    // unlinked file, which the last check looks for.
    std::filesystem::copy_file(probe.exe, copy);
    probe.exe = copy;
    int status = probe.run("upgrade-self");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto record = probe.wait_for_record();
    ASSERT_FALSE(record.empty()) << "the new instance never ran";
    EXPECT_NE(record.find("arg --relaunch\n"), std::string::npos) << record;
    // The file that ran before the upgrade, now unlinked, not the new one.
    EXPECT_NE(record.find("exe " + copy.string() + " (deleted)\n"), std::string::npos) << record;
}

TEST(Relaunch, a_new_instance_that_cannot_start_still_ends_this_one_with_0) {
    Probe probe;
    int status = probe.run("unstartable");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Absence cannot be waited for, so this allows a short time in which a wrongly started
    // instance would write its record; wait_for_record() would take its full 10 s here.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(probe.record));
}

} // namespace
} // namespace qm
