// The launch: what Tor is given, what the folders hold afterwards, and the
// sentence each failure leaves in the record.

#include "fake_tor_fixture.hpp"
#include "os/files.hpp"
#include "os/process.hpp"
#include "tor/bootstrap.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace qm::test {
namespace {

using LaunchTest = FakeTorTest;

// Starts the supervisor against the fake Tor and checks the record the fake makes of itself:
// arguments, working folder, open descriptors and signal state. The script is the "hang" that
// SetUp wrote, so the child is still alive while the checks run and TearDown stops it.
TEST_F(LaunchTest, CommandLineWorkingFolderAndStreams) {
    // Descriptors without close-on-exec, as a desktop or test harness may hand
    // them to us, one of them far above the standard streams.
    int inherited = ::open("/dev/null", O_RDONLY);
    // dup2 never carries close-on-exec over to the new number, so descriptor 200 would survive an
    // exec unless the launch deals with it. A launch that closed just a handful of low numbers
    // would still show 200 in the record.
    int inherited_high = ::dup2(inherited, 200);
    int inherited_pipe[2];
    ASSERT_EQ(::pipe(inherited_pipe), 0);
    ASSERT_GE(inherited, 0);
    ASSERT_EQ(inherited_high, 200);

    start(8080);
    // The fake has written its record by the time this returns, so closing the descriptors
    // afterwards cannot change what it saw.
    auto seen = wait_started();
    ::close(inherited);
    ::close(inherited_high);
    ::close(inherited_pipe[0]);
    ::close(inherited_pipe[1]);

    const fs::path bin = local / "tor-bin";
    const fs::path data = local / "tor-data";
    // The comparison is exact in order and in splitting. The local folder has a space in its path,
    // so each path has to arrive as one argument, and "notice stdout" is one argument too: it
    // sends the log to the pipe that the monitor reads.
    const std::vector<std::string> expected = {
        (bin / "tor").string(),
        "--ignore-missing-torrc",
        "-f",
        (data / "torrc").string(),
        "--defaults-torrc",
        (data / "torrc-defaults").string(),
        "--SocksPort",
        "127.0.0.1:8080",
        "--DataDirectory",
        data.string(),
        "--ClientOnly",
        "1",
        "--AvoidDiskWrites",
        "1",
        "--Log",
        "notice stdout",
        "--__OwningControllerProcess",
        std::to_string(::getpid()),
        "--LongLivedPorts",
        "21,22,706,1863,5050,5190,5222,5223,6523,6667,6697,8300,80",
    };
    // The loop below reads exactly arg0 to arg19, so a twenty-first argument would escape the
    // vector comparison; this count is what catches it.
    ASSERT_EQ(seen["argc"], "20");
    std::vector<std::string> args;
    for (int i = 0; i < 20; ++i)
        args.push_back(seen["arg" + std::to_string(i)]);
    EXPECT_EQ(args, expected);
    // Counting from arg0, the program path, arg17 is the value after --__OwningControllerProcess.
    // Tor watches that process and exits once it is gone, so its own pid there would tie it to
    // nothing.
    EXPECT_NE(seen["arg17"], seen["pid"]) << "the owner is us, not Tor";
    EXPECT_EQ(seen["cwd"], bin.string());

    EXPECT_EQ(seen["fds"], "0 1 2") << "only the standard streams may reach Tor";
    EXPECT_EQ(seen["fd0"], "/dev/null");
    // Only the prefix is compared, because the number after "pipe:" differs from run to run.
    EXPECT_EQ(seen["fd1"].rfind("pipe:", 0), 0u) << seen["fd1"];
    EXPECT_EQ(seen["fd2"], "/dev/null");
    // Blocked and ignored signals are inherited across exec, so whatever the launching thread had
    // set must be cleared before Tor runs, or Tor might never see a request to end.
    EXPECT_EQ(seen["sigblk"], "0000000000000000") << "Tor starts with no signal blocked";
    EXPECT_EQ(seen["sigign"], "0000000000000000") << "Tor starts with no signal ignored";
    EXPECT_EQ(seen["ppid"], std::to_string(::getpid()));

    EXPECT_EQ(app->tor().failed.get(), "");
    EXPECT_EQ(app->tor().progress.get(), 0);
}

TEST_F(LaunchTest, StaleTorBinIsEmptiedAndRefilledFromTheResources) {
    // Three kinds of leftover: a file the resources do not have, a nested folder they do not have,
    // and an old copy of a file they do have. The first two must vanish and the third must get the
    // new content.
    write_text(local / "tor-bin" / "tor-0.3.dll", "old");
    write_text(local / "tor-bin" / "old" / "nested" / "file", "old");
    write_text(local / "tor-bin" / "data" / "geoip", "old geoip");
    write_script({"exit 0"});

    start();
    // The script exits at once, which ends the output and lets the supervisor return. After the
    // join the copy is complete and nothing writes to the folder any more.
    supervisor.join();

    EXPECT_EQ(tree(local / "tor-bin"), tree(resources / "tor"));
    // The literal list backs up the comparison above, which would also hold if both trees were
    // wrong in the same way, for instance both empty.
    EXPECT_EQ(tree(local / "tor-bin"), (std::vector<std::string>{"data", "data/geoip", "tor"}));
    EXPECT_EQ(read_text(local / "tor-bin" / "data" / "geoip"), "geoip data\n");
    EXPECT_EQ(read_text(local / "tor-bin" / "tor"), read_text(resources / "tor" / "tor"));
}

TEST_F(LaunchTest, TorDataIsCreatedKeptAndItsConfigurationLeftAlone) {
    write_script({"exit 0"});
    start();
    supervisor.join();
    ASSERT_TRUE(fs::is_directory(local / "tor-data"));
    EXPECT_FALSE(fs::exists(local / "tor-data" / "torrc")) << "the program never writes torrc";
    EXPECT_FALSE(fs::exists(local / "tor-data" / "torrc-defaults"));

    // Stands in for what a user and an earlier Tor leave between two runs. Unlike tor-bin, which
    // is emptied at each launch, this folder has to come through the second launch unchanged.
    write_text(local / "tor-data" / "torrc", "DisableNetwork 1\n");
    write_text(local / "tor-data" / "torrc-defaults", "Log notice file /dev/null\n");
    write_text(local / "tor-data" / "cached-consensus", "consensus");
    auto written = fs::last_write_time(local / "tor-data" / "torrc");

    stop_tor(app->handle());
    // start makes an app only when there is none, so the reset gives the second run a fresh
    // record. stop_tor needs the handle and therefore comes first.
    app.reset();
    // start assigns to the same std::thread object, and assigning over a joinable thread ends the
    // program, so the earlier run must have been joined by now.
    start();
    supervisor.join();

    EXPECT_EQ(read_text(local / "tor-data" / "torrc"), "DisableNetwork 1\n");
    EXPECT_EQ(read_text(local / "tor-data" / "torrc-defaults"), "Log notice file /dev/null\n");
    EXPECT_EQ(read_text(local / "tor-data" / "cached-consensus"), "consensus");
    // The time catches a rewrite that puts back the same bytes, which the content checks above
    // would miss.
    EXPECT_EQ(fs::last_write_time(local / "tor-data" / "torrc"), written);
}

// The long-lived ports go on the command line, where they would replace a
// list of the user's own: a torrc that names the option keeps it.
TEST_F(LaunchTest, LongLivedPortsAreAddedUnlessATorrcOfTheUsersSetsThem) {
    struct Case {
        const char* file;
        const char* text;
        bool added;
    };
    // The third case shows that indentation, lower case and a tab before the value still count as
    // naming the option. The last shows that a commented line and a longer name with the same
    // beginning do not, so the ports are added there.
    const Case cases[] = {
        {"torrc", "DisableNetwork 1\n", true},
        {"torrc", "LongLivedPorts 443\n", false},
        {"torrc", "DisableNetwork 1\n  longlivedports\t5222,443\n", false},
        {"torrc-defaults", "LongLivedPorts 443\n", false},
        {"torrc", "# LongLivedPorts 443\nLongLivedPortsX 1\n", true},
    };
    write_script({"exit 0"});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.text);
        // Both removals keep the cases apart: a torrc-defaults from an earlier case would decide a
        // later one, and an old record would satisfy wait_for_record before the new fake had
        // written its own.
        fs::remove_all(local / "tor-data");
        fs::remove(record);
        write_text(local / "tor-data" / c.file, c.text);
        start();
        supervisor.join();
        auto seen = wait_for_record(record);
        ASSERT_TRUE(seen);
        bool added = false;
        // The whole command line is searched, so this test does not depend on where the option
        // stands.
        for (int i = 0; i < std::stoi((*seen)["argc"]); ++i)
            added = added || (*seen)["arg" + std::to_string(i)] == "--LongLivedPorts";
        EXPECT_EQ(added, c.added);
        app.reset();
    }
}

TEST_F(LaunchTest, EarlyExitOfTorIsReportedWithItsLastErrorLine) {
    // The first line sets the status to "Starting", the [warn] line leaves it alone, and the [err]
    // line replaces it whole, time stamp included. That status is what the final sentence quotes
    // after the elapsed seconds.
    write_script({
        "line Dec 21 09:10:10.000 [notice] Bootstrapped 0% (starting): Starting",
        "line Dec 21 09:10:10.000 [warn] Could not bind to 127.0.0.1:9050: Address already in use.",
        "line Dec 21 09:10:10.000 [err] Reading config failed--see warnings above.",
        "exit 1",
    });
    start();
    supervisor.join();
    EXPECT_EQ(app->tor().failed.get(),
              "Tor stopped after 0s. Dec 21 09:10:10.000 [err] Reading config failed--see warnings above.");
    EXPECT_EQ(app->tor().progress.get(), 0);
}

TEST_F(LaunchTest, StallTextDoesNotStopTheMonitorAndLaterCompletionStillNavigates) {
    const fs::path go_on = scratch.path() / "go-on";
    // wait-for holds the fake between 5 % and 100 % until the test creates the file, so the stall
    // text has time to appear while Tor is still running and unfinished.
    write_script({
        "line Bootstrapped 5% (conn): Connecting to a relay",
        "wait-for " + go_on.string(),
        "line Bootstrapped 100% (done): Done",
        "exit 0",
    });
    // The short delay makes the stall watcher fire during the wait; the default of ten minutes
    // keeps it out of the other tests.
    start(9050, std::chrono::milliseconds(100));
    ASSERT_TRUE(eventually([&] { return app->tor().failed.get() == tor::stall_text; }));
    EXPECT_EQ(app->tor().progress.get(), 5);

    write_text(go_on, "");
    supervisor.join();
    EXPECT_EQ(app->tor().progress.get(), 100);
    EXPECT_EQ(app->tor().failed.get(), tor::stall_text) << "the end of output after 100 % reports nothing";
    // The navigation depends on the 100 % line alone; a failure text already in the record does
    // not hold it back.
    EXPECT_EQ(app->navigations().size(), 1u);
}

TEST_F(LaunchTest, LineThatIsNotUtf8IsSkippedAndReadingGoesOnUntilTorEnds) {
    // The doubled backslashes leave the escapes as text in the script, and the fake turns them
    // into bytes. A raw 0xff cannot occur in UTF-8, so that line cannot be decoded.
    write_script({
        "line Bootstrapped 10% (conn_done): Connected to a relay",
        "bytes bad \\xff line\\n",
        "line Bootstrapped 20% (handshake): Later",
        "hang",
    });
    start();
    auto seen = wait_started();
    ASSERT_TRUE(eventually([&] { return app->tor().status.get() == "Later"; }))
        << "the line after the bad one was not read";
    EXPECT_EQ(app->tor().progress.get(), 20);
    EXPECT_EQ(app->tor().failed.get(), "") << "nothing ends while Tor still writes";
    EXPECT_FALSE(supervisor_returned);

    stop_tor(app->handle()); // only now does the output end
    supervisor.join();
    EXPECT_TRUE(process_gone(std::stoi(seen["pid"])));
    // The number of seconds depends on how long the test took, so only the text on either side of
    // it is compared.
    auto failed = app->tor().failed.get();
    EXPECT_TRUE(failed.starts_with("Tor stopped after ") && failed.ends_with("s. Later")) << failed;
}

// ------------------------------------------------------------------ failures

enum class Breakage {
    no_resource_folder,
    no_local_data_folder,
    no_tor_folder,
    // With this breakage and the next the copy into tor-bin still succeeds and the failure comes
    // from starting the program, hence "Tor did not start" rather than "Could not prepare Tor".
    no_executable,
    not_executable,
    full_disk
};

struct FailureCase {
    const char* name;
    Breakage breakage;
    std::string failed;
};

// The first words tell which stage failed: folder lookup, copy or start. The text in brackets is
// either a fixed reason or the system's message with its Linux error number.
const FailureCase failure_cases[] = {
    {"no_resource_folder", Breakage::no_resource_folder,
     "Tor is missing from this install (no resource folder)."},
    {"no_local_data_folder", Breakage::no_local_data_folder, "No data folder (no local data folder)."},
    {"missing_tor_resource_folder", Breakage::no_tor_folder,
     "Could not prepare Tor (No such file or directory (os error 2))."},
    {"tor_folder_without_the_executable", Breakage::no_executable,
     "Tor did not start (No such file or directory (os error 2))."},
    {"executable_without_exec_permission", Breakage::not_executable,
     "Tor did not start (Permission denied (os error 13))."},
    {"full_disk", Breakage::full_disk, "Could not prepare Tor (No space left on device (os error 28))."},
};

class LaunchFailureTest : public FakeTorTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LaunchFailureTest, StoresItsSentenceAndStartsNothing) {
    const auto& c = GetParam();
    auto f = folders();
    // Declared outside the switch so that the small disk lasts for the rest of the test and not
    // just for its case.
    std::optional<SmallDisk> disk;
    switch (c.breakage) {
    case Breakage::no_resource_folder:
        f.resource.reset();
        break;
    case Breakage::no_local_data_folder:
        f.local_data.reset();
        break;
    case Breakage::no_tor_folder:
        fs::remove_all(resources / "tor");
        break;
    case Breakage::no_executable:
        fs::remove(resources / "tor" / "tor");
        break;
    case Breakage::not_executable:
        // The file stays readable so that it can be copied, and the copy keeps its mode. With no
        // execute bit at all even root is refused, so the result does not depend on who runs the
        // test.
        fs::permissions(resources / "tor" / "tor", fs::perms::owner_read | fs::perms::owner_write);
        break;
    case Breakage::full_disk: // the local data folder on a disk too small for the Tor files
        // 256 KiB of data cannot fit on the 64 KiB disk, so the copy must fail partway with error
        // 28.
        write_text(resources / "tor" / "data" / "geoip", std::string(256 * 1024, 'g'));
        disk.emplace(local, 64 * 1024);
        if (!disk->mounted())
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        break;
    }
    // The app has to exist before start, which would otherwise make one from the unbroken folders.
    app.emplace(f);
    start(9050, std::chrono::milliseconds(1));
    supervisor.join(); // a failure ends the supervisor thread at once

    EXPECT_EQ(app->tor().failed.get(), c.failed);
    EXPECT_EQ(child_pid(app->tor()), -1);
    EXPECT_EQ(app->tor().progress.get(), 0);
    EXPECT_EQ(app->tor().status.get(), "");
    EXPECT_FALSE(fs::exists(record)) << "no Tor ran";
    if (c.breakage == Breakage::no_executable) {
        EXPECT_EQ(tree(local / "tor-bin"), (std::vector<std::string>{"data", "data/geoip"}))
            << "the copy itself succeeds";
    }
    // No stall watcher runs after a failure: its text would come within 1 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(app->tor().failed.get(), c.failed);
}

INSTANTIATE_TEST_SUITE_P(Failures, LaunchFailureTest, ::testing::ValuesIn(failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ copy_dir

TEST(CopyDir, CopiesTheTreeReplacingFilesAndKeepingModes) {
    TempDir scratch;
    const fs::path source = scratch.path() / "source";
    const fs::path target = scratch.path() / "a" / "b" / "target";
    write_text(source / "tor", "#!/bin/sh\n");
    fs::permissions(source / "tor", fs::perms::owner_all);
    write_text(source / "pluggable_transports" / "lyrebird", "binary");
    write_text(source / "pluggable_transports" / "README" / "deep", "text");
    fs::create_directories(source / "empty");
    fs::create_symlink("tor", source / "link-to-file");
    fs::create_directory_symlink("pluggable_transports", source / "link-to-folder");
    // Longer than the ten bytes that replace it: a copy that wrote over the file without
    // truncating it would leave the old tail behind.
    write_text(target / "tor", "an older file that is longer than the new one\n");
    write_text(target / "unrelated", "stays");

    ASSERT_TRUE(os::copy_dir(source, target));

    EXPECT_EQ(read_text(target / "tor"), "#!/bin/sh\n");
    EXPECT_EQ(fs::status(target / "tor").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(read_text(target / "pluggable_transports" / "README" / "deep"), "text");
    EXPECT_TRUE(fs::is_directory(target / "empty"));
    EXPECT_FALSE(fs::is_symlink(target / "link-to-file")) << "a link to a file is copied as a file";
    EXPECT_EQ(read_text(target / "link-to-file"), "#!/bin/sh\n");
    EXPECT_FALSE(fs::is_symlink(target / "link-to-folder")) << "a link to a folder is copied as a folder";
    EXPECT_EQ(read_text(target / "link-to-folder" / "README" / "deep"), "text");
    EXPECT_EQ(read_text(target / "link-to-folder" / "lyrebird"), "binary");
    // The copy merges into the target and clears nothing, so the emptying of tor-bin at launch has
    // to be a step of its own.
    EXPECT_EQ(read_text(target / "unrelated"), "stays");
}

TEST(CopyDir, MissingSourceGivesTheSystemsText) {
    TempDir scratch;
    auto copied = os::copy_dir(scratch.path() / "absent", scratch.path() / "target");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.message(), "No such file or directory (os error 2)");
    EXPECT_TRUE(fs::is_directory(scratch.path() / "target")) << "the target is made first";
}

TEST(CopyDir, LinkToAnEnclosingFolderFailsInsteadOfCopyingForever) {
    TempDir scratch;
    const fs::path source = scratch.path() / "source";
    write_text(source / "a" / "file", "x");
    // The link leads back to source, so following it gives a/up/a/up/a/up and so on, one more link
    // at each level. Linux refuses a path that goes through more than 40 links, and that refusal
    // is what ends the recursion.
    fs::create_directory_symlink("..", source / "a" / "up");
    auto copied = os::copy_dir(source, scratch.path() / "target");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.message(), "Too many levels of symbolic links (os error 40)");
}

TEST(CopyDir, FullDiskGivesTheSystemsText) {
    TempDir scratch;
    write_text(scratch.path() / "source" / "small", "fits");
    write_text(scratch.path() / "source" / "large", std::string(256 * 1024, 'x'));
    SmallDisk disk(scratch.path() / "disk", 64 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    auto copied = os::copy_dir(scratch.path() / "source", scratch.path() / "disk" / "target");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.message(), "No space left on device (os error 28)");
}

TEST(CopyDir, TargetThatIsAFileFails) {
    TempDir scratch;
    write_text(scratch.path() / "source" / "x", "x");
    write_text(scratch.path() / "target", "a file");
    auto copied = os::copy_dir(scratch.path() / "source", scratch.path() / "target");
    ASSERT_FALSE(copied);
    // Just the form of the message is checked, so the test does not fix which call fails or with
    // which error number.
    EXPECT_NE(copied.message().find("(os error "), std::string::npos) << copied.message();
}

} // namespace
} // namespace qm::test
