// The Tor supervisor on Windows, end to end on the in-memory shell: with the
// child program copied in as tor.exe (the command line and working folder it
// gets, the failures before a start), and with the built tor.exe, confined by
// DisableNetwork 1 in tor-data\torrc.

#include "os/path_text.hpp"
#include "os/tcp_port.hpp"
#include "support.hpp"
#include "tor/stop.hpp"
#include "tor/supervisor.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <thread>

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// A resource folder whose tor\ holds `tor_exe` (none: no tor\ at all), and a
// local data folder whose path holds a space and "é".
struct Install {
    TempDir dir;
    fs::path resources = dir.path() / "resources";
    fs::path local = dir.path() / L"Local Data \u00e9" / "chat.quillmere.desktop";

    explicit Install(const std::optional<fs::path>& tor_exe) {
        fs::create_directories(resources);
        if (tor_exe) {
            fs::create_directories(resources / "tor");
            fs::copy_file(*tor_exe, resources / "tor" / "tor.exe");
        }
    }
    shell::MemoryBackend::Folders folders() const { return {resources, dir.path() / "roaming", local}; }
};

// Runs the supervisor thread and joins it at the end (its output ends once
// Tor has been stopped).
class Supervisor {
public:
    Supervisor(TestApp& app, std::uint16_t port, bridges::BridgeChoice bridges = {})
        : m_thread([handle = app.handle(), port, bridges] { supervise_tor(handle, port, 1h, bridges); }) {}
    ~Supervisor() { m_thread.join(); }
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

private:
    std::thread m_thread;
};

std::optional<os::Pid> child_pid(Tor& tor) {
    return tor.child.with([](std::optional<os::Process>& child) -> std::optional<os::Pid> {
        if (!child)
            return std::nullopt;
        return child->pid();
    });
}

// stop_tor returns once the Tor it took out of the record has gone.
void expect_stop_tor_ends_it(TestApp& app) {
    auto pid = child_pid(app.tor());
    ASSERT_TRUE(pid);
    HANDLE tor = ::OpenProcess(SYNCHRONIZE, FALSE, *pid);
    ASSERT_TRUE(tor);
    stop_tor(app.handle());
    EXPECT_EQ(::WaitForSingleObject(tor, 0), DWORD(WAIT_OBJECT_0)) << "gone when stop_tor returns";
    ::CloseHandle(tor);
    EXPECT_FALSE(child_pid(app.tor()));
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(WinSupervisor, tor_gets_its_arguments_and_runs_in_tor_bin) {
    Install install(os::path_from_text(QM_WIN_CHILD));
    fs::path report_path = install.dir.path() / "report.txt";
    ::SetEnvironmentVariableW(L"QM_FAKE_TOR_REPORT", report_path.c_str());
    {
        TestApp app(install.folders());
        Supervisor supervisor(app, 9155);
        ASSERT_TRUE(eventually([&] { return fs::exists(report_path); })) << app.tor().failed.get();
        ASSERT_TRUE(eventually([&] { return app.tor().progress.get() == 5; }));
        EXPECT_EQ(app.tor().status.get(), "Connecting to a relay");

        Report report = parse_report(read_text(report_path));
        const fs::path data = install.local / "tor-data";
        const std::vector<std::string> expected = {
            "--ignore-missing-torrc",
            "-f",
            os::path_text(data / "torrc"),
            "--defaults-torrc",
            os::path_text(data / "torrc-defaults"),
            "--SocksPort",
            "127.0.0.1:9155",
            "--DataDirectory",
            os::path_text(data),
            "--ClientOnly",
            "1",
            "--AvoidDiskWrites",
            "1",
            "--Log",
            "notice stdout",
            "--__OwningControllerProcess",
            std::to_string(::GetCurrentProcessId()),
            "--LongLivedPorts",
            "21,22,706,1863,5050,5190,5222,5223,6523,6667,6697,8300,80",
        };
        EXPECT_EQ(report.all("crt"), expected);
        EXPECT_EQ(report.all("shell"), expected);
        EXPECT_TRUE(fs::equivalent(os::path_from_text(report.one("cwd")), install.local / "tor-bin"))
            << report.one("cwd");

        expect_stop_tor_ends_it(app);
    }
    ::SetEnvironmentVariableW(L"QM_FAKE_TOR_REPORT", nullptr);
}

TEST(WinSupervisor, failures_before_the_start_name_the_systems_error_code) {
    struct Case {
        const char* name;
        bool with_tor_folder;
        const char* prefix;
        const char* suffix;
    };
    // Wine's texts differ from Windows'; the prefix, the code and the
    // closing ")." do not.
    const Case cases[] = {
        {"no tor folder", false, "Could not prepare Tor (", " (os error 3))."},
        {"no tor.exe in it", true, "Tor did not start (", " (os error 2))."},
    };
    for (const auto& c : cases) {
        Install install(std::nullopt);
        if (c.with_tor_folder) {
            fs::create_directories(install.resources / "tor");
            std::ofstream(install.resources / "tor" / "README.txt") << "no program here";
        }
        TestApp app(install.folders());
        { Supervisor supervisor(app, 9155); }
        std::string failed = app.tor().failed.get();
        EXPECT_EQ(failed.rfind(c.prefix, 0), 0u) << c.name << ": " << failed;
        EXPECT_TRUE(ends_with(failed, c.suffix)) << c.name << ": " << failed;
        EXPECT_FALSE(child_pid(app.tor())) << c.name;
    }
}

TEST(WinSupervisor, the_built_tor_exe_starts_confined_and_stop_tor_ends_it) {
    const fs::path built = os::path_from_text(QM_WIN_TOR_EXE);
    if (!fs::exists(built))
        GTEST_SKIP() << "no tor.exe was built (QM_TOR_WIN=OFF)";
    Install install(built);
    // Never the public network: confined before Tor first runs.
    fs::create_directories(install.local / "tor-data");
    std::ofstream(install.local / "tor-data" / "torrc") << "DisableNetwork 1\n";

    TestApp app(install.folders());
    {
        Supervisor supervisor(app, os::free_loopback_port().value_or(19050));
        ASSERT_TRUE(eventually([&] { return app.tor().status.get() == "Starting"; }, 60s))
            << "failed: " << app.tor().failed.get() << " status: " << app.tor().status.get();
        EXPECT_EQ(app.tor().progress.get(), 0);
        EXPECT_EQ(app.tor().failed.get(), "");

        expect_stop_tor_ends_it(app);
    }
    // Its output ended before bootstrap was complete.
    EXPECT_EQ(app.tor().failed.get().rfind("Tor stopped after ", 0), 0u) << app.tor().failed.get();
}

// The test network's bridge line: what the built-in set holds here.
const std::string obfs4_line =
    "obfs4 127.0.0.1:17443 405F61DD750F30A0928590AFCE554AA1FCB17BF1 "
    "cert=FHtGzaVRaOtHy7XGMBPjRev3AKtfIMJslqtEgO/KyXERgUVls88RkqJMX+n0cbyMthMCJw iat-mode=0";

void install_bridges(const Install& install, bool with_transport) {
    std::ofstream(install.resources / "bridges.txt") << "# date: 2026-12-21\n" << obfs4_line << "\n";
    if (with_transport)
        std::ofstream(install.resources / "tor" / "obfs4proxy.exe") << "stand-in";
}

TEST(WinSupervisor, bridges_follow_tors_own_arguments_with_the_transport_beside_tor_exe) {
    Install install(os::path_from_text(QM_WIN_CHILD));
    install_bridges(install, /*with_transport=*/true);
    fs::path report_path = install.dir.path() / "report.txt";
    ::SetEnvironmentVariableW(L"QM_FAKE_TOR_REPORT", report_path.c_str());
    {
        TestApp app(install.folders());
        Supervisor supervisor(app, 9155, {bridges::BridgeSet::obfs4, {}});
        ASSERT_TRUE(eventually([&] { return fs::exists(report_path); })) << app.tor().failed.get();
        auto args = parse_report(read_text(report_path)).all("crt");
        ASSERT_EQ(args.size(), 25u);
        // Named relative to tor-bin, Tor's working folder: the local data folder's path holds a space.
        EXPECT_EQ(std::vector<std::string>(args.begin() + 19, args.end()),
                  (std::vector<std::string>{"--UseBridges", "1", "--ClientTransportPlugin",
                                            "obfs4 exec obfs4proxy.exe", "--Bridge", obfs4_line}));
        EXPECT_TRUE(fs::exists(install.local / "tor-bin" / "obfs4proxy.exe"));
        expect_stop_tor_ends_it(app);
    }
    ::SetEnvironmentVariableW(L"QM_FAKE_TOR_REPORT", nullptr);
}

TEST(WinSupervisor, with_the_transport_missing_no_tor_is_started) {
    Install install(os::path_from_text(QM_WIN_CHILD));
    install_bridges(install, /*with_transport=*/false);
    TestApp app(install.folders());
    { Supervisor supervisor(app, 9155, {bridges::BridgeSet::obfs4, {}}); }
    EXPECT_EQ(app.tor().failed.get(), "The bridge program obfs4proxy.exe is missing from this install.");
    EXPECT_FALSE(child_pid(app.tor()));
}

// The built tor.exe takes our bridge arguments (a line it cannot read ends
// it at once with "Reading config failed"), confined by DisableNetwork 1.
TEST(WinSupervisor, the_built_tor_exe_starts_with_the_bridges_and_the_shipped_obfs4proxy) {
    const fs::path built = os::path_from_text(QM_WIN_TOR_EXE);
    if (!fs::exists(built) || !fs::exists(built.parent_path() / "obfs4proxy.exe"))
        GTEST_SKIP() << "no tor.exe or obfs4proxy.exe was built";
    Install install(built);
    fs::copy_file(built.parent_path() / "obfs4proxy.exe", install.resources / "tor" / "obfs4proxy.exe");
    install_bridges(install, /*with_transport=*/false);
    fs::create_directories(install.local / "tor-data");
    std::ofstream(install.local / "tor-data" / "torrc") << "DisableNetwork 1\n";

    TestApp app(install.folders());
    {
        Supervisor supervisor(app, os::free_loopback_port().value_or(19050), {bridges::BridgeSet::obfs4, {}});
        ASSERT_TRUE(eventually([&] { return app.tor().status.get() == "Starting"; }, 60s))
            << "failed: " << app.tor().failed.get() << " status: " << app.tor().status.get();
        EXPECT_EQ(app.tor().failed.get(), "");
        EXPECT_EQ(app.tor().bridges.get(), bridges::BridgeSet::obfs4);
        expect_stop_tor_ends_it(app);
    }
}

} // namespace
} // namespace qm::test
