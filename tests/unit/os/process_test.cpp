// The process layer: starting, reporting a failed start, waiting, killing,
// and what becomes of a child when its parent is killed with SIGKILL.

#include "fake_tor_fixture.hpp"
#include "os/process.hpp"

#include <csignal>
#include <sys/wait.h>

namespace qm::test {
namespace {

// Builds options with all three standard streams on null, so a child neither reads the test's
// input nor mixes its output into the test's; a test that wants the output switches stdout_mode to
// a pipe afterwards.
os::SpawnOptions command(std::string program, std::vector<std::string> args) {
    os::SpawnOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    options.stdin_mode = os::Stdio::null;
    options.stdout_mode = os::Stdio::null;
    options.stderr_mode = os::Stdio::null;
    return options;
}

TEST(Spawn, FailedStartsComeBackWithTheSystemsText) {
    struct Case {
        const char* name;
        os::SpawnOptions options;
        std::string message;
    };
    // /bin/true exists, so the missing working folder is the only thing that can make this start
    // fail.
    auto no_folder = command("/bin/true", {});
    no_folder.working_dir = "/nonexistent-folder";
    const Case cases[] = {
        {"missing program", command("/nonexistent/tor", {}), "No such file or directory (os error 2)"},
        {"program is a folder", command("/tmp", {}), "Permission denied (os error 13)"},
        {"missing working folder", no_folder, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto started = os::spawn(c.options);
        ASSERT_FALSE(started) << c.name;
        EXPECT_EQ(started.message(), c.message) << c.name;
    }
    // Looks without reaping: an ended child that nobody waited for would show here.
    siginfo_t info{};
    // WNOWAIT leaves an ended child in place, so looking does not hide the leak. Two answers are
    // good: ECHILD when the process has no children at all, or 0 with si_pid still 0 when it has
    // some but none has ended.
    int looked = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_TRUE((looked == -1 && errno == ECHILD) || (looked == 0 && info.si_pid == 0))
        << "a failed start left an unreaped child " << info.si_pid;
}

TEST(Spawn, WaitGivesTheStatusOnceAndReleasesThePid) {
    auto child = os::spawn(command("/bin/sh", {"-c", "exit 7"}));
    ASSERT_TRUE(child) << child.message();
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 7);
    // Once the child is reaped, the system may give its pid to an unrelated process. The object
    // must therefore forget the pid, so that a later wait or kill fails instead of reaching a
    // stranger.
    EXPECT_FALSE(child->valid());
    EXPECT_FALSE(child->wait());
    EXPECT_FALSE(child->kill()) << "no pid left to signal";
}

TEST(Spawn, KillEndsTheChildWithSigkill) {
    auto child = os::spawn(command("/bin/sleep", {"60"}));
    ASSERT_TRUE(child) << child.message();
    EXPECT_TRUE(child->kill());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST(Spawn, StdoutPipeCarriesTheOutputAndArgumentsStayWhole) {
    // The sh after the script becomes $0, so "$@" holds just the last three arguments. printf
    // repeats its format for each, and the bar after each one makes the empty argument visible as
    // two bars in a row.
    auto options = command("/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "two words", "", "tab\there"});
    options.stdout_mode = os::Stdio::pipe;
    auto child = os::spawn(options);
    ASSERT_TRUE(child) << child.message();
    ASSERT_TRUE(child->stdout_pipe.valid());
    std::string output;
    char buffer[256];
    // The pipe is drained before the wait below, since a child that fills a pipe nobody reads
    // would block and never exit. A read of 0 bytes means every write end is closed.
    for (;;) {
        auto got = os::read_some(child->stdout_pipe, buffer, sizeof buffer);
        ASSERT_TRUE(got);
        if (*got == 0)
            break;
        output.append(buffer, *got);
    }
    EXPECT_EQ(output, "two words||tab\there|");
    EXPECT_TRUE(child->wait());
}

// Eight threads with five rounds each make 40 children. A start that fails, a wait that returns
// another thread's child or a status other than 0 leaves the count short. The counter is atomic
// because all the threads add to it.
TEST(Spawn, FromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> exited_cleanly{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                auto child = os::spawn(command("/bin/true", {}));
                if (!child)
                    continue;
                auto status = child->wait();
                if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
                    ++exited_cleanly;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(exited_cleanly, 40);
}

TEST(ProcessHelpers, DescribeErrnoAndOwnIdentity) {
    EXPECT_EQ(Error::from_errno(EACCES).message, "Permission denied (os error 13)");
    EXPECT_EQ(Error::from_errno(ENOENT).message, "No such file or directory (os error 2)");
    EXPECT_EQ(os::current_pid(), ::getpid());
    auto self = os::executable_path();
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->is_absolute());
    // This is the file name of the test binary itself, so renaming that program means changing it
    // here too.
    EXPECT_EQ(self->filename(), "qm_unit_tor");
}

// ------------------------------------------------------ the parent is killed

TEST_F(KilledParentTest, ChildMarkedKillChildEndsWithIt) {
    // The sleep lasts 600 seconds, so an end within the 5 seconds allowed below has to come from
    // the parent's death. The pid is read before the kill, because the host cannot report it
    // afterwards.
    start_host({"spawn", "kill", "/bin/sleep", "600"});
    auto pid_text = expect_line("child-pid ");
    ASSERT_TRUE(pid_text);
    auto pid = std::stoi(*pid_text);
    kill_host();
    auto took = time_until_gone(pid, std::chrono::seconds(5));
    ASSERT_TRUE(took) << "the child outlived its killed parent";
    std::cout << "[ figure ] child gone " << took->count() << " ms after its parent was killed\n";
}

TEST_F(KilledParentTest, ChildMarkedIgnoreOutlivesIt) {
    start_host({"spawn", "ignore", "/bin/sleep", "600"});
    auto pid_text = expect_line("child-pid ");
    ASSERT_TRUE(pid_text);
    auto pid = std::stoi(*pid_text);
    kill_host();
    // A parent-death signal would arrive at once; give it ample time.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(process_gone(pid));
    // A child that was killed but not yet reaped still has its pid, so being present is not
    // enough; it must not be a zombie either.
    EXPECT_FALSE(process_is_zombie(pid)) << "the relaunched instance must survive us";
    ::kill(pid, SIGKILL);
    // The child was left alive on purpose, so the test ends it itself; otherwise the sleep would
    // run on for the rest of its 600 seconds.
    EXPECT_TRUE(time_until_reaped(pid, std::chrono::seconds(5)));
}

TEST_F(KilledParentTest, TorEndsWithItEvenAfterTheSupervisorThreadHasEnded) {
    // Tor closes its output but keeps running: the monitor ends and with it
    // the supervisor thread, which is what a parent-death signal tied to the
    // forking thread would get wrong.
    write_script({"line Bootstrapped 5% (conn): Connecting to a relay", "close-stdout", "hang"});
    start_host({"tor", resources.string(), local.string(), "9050"});
    auto pid_text = expect_line("tor-pid ");
    ASSERT_TRUE(pid_text);
    auto pid = std::stoi(*pid_text);
    // The kill must come after this line. Were the supervisor thread still running, the case would
    // not show that the tie to the parent outlasts the thread that started Tor.
    ASSERT_TRUE(expect_line("supervisor-ended"));
    // Rules out a fake that ended by itself, which would make the check after the kill pass for
    // the wrong reason.
    ASSERT_FALSE(process_is_zombie(pid)) << "the fake should still be running";
    kill_host();
    auto took = time_until_gone(pid, std::chrono::seconds(5));
    ASSERT_TRUE(took) << "Tor outlived the killed program";
    std::cout << "[ figure ] Tor gone " << took->count() << " ms after the program was killed\n";
}

} // namespace
} // namespace qm::test
