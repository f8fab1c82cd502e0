// Debian's Tor itself, confined: DisableNetwork 1 in tor-data/torrc, written
// before Tor is started, so it never contacts anything. It takes our exact
// command line, reports its first bootstrap step through our pipe, and ends
// when stop_tor kills it or when the program is killed.

#include "fake_tor_fixture.hpp"
#include "os/tcp_port.hpp"

namespace qm::test {
namespace {

// Installs the real Tor in place of the fake and confines it.
template <class Base> class WithRealTor : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        if (std::string(QM_TOR_PROGRAM).empty() || !fs::exists(QM_TOR_PROGRAM))
            GTEST_SKIP() << "Debian's tor is not installed";
        fs::copy_file(QM_TOR_PROGRAM, this->resources / "tor" / "tor", fs::copy_options::overwrite_existing);
        // Without this line Tor would go to the public network.
        write_text(this->local / "tor-data" / "torrc", "DisableNetwork 1\n");
        ASSERT_EQ(read_text(this->local / "tor-data" / "torrc"), "DisableNetwork 1\n");
        auto free = os::free_loopback_port();
        ASSERT_TRUE(free);
        port = *free;
    }
    std::uint16_t port = 0;
};

// The folder that holds the local data folder. Tor names its paths in its
// first notices, and a Linux path may hold bytes that are not UTF-8.
struct DataFolderCase {
    const char* name;
    const char* folder;
};

const DataFolderCase data_folder_cases[] = {
    {"with_spaces", "local data"},
    {"not_utf8", "caf\xe9"},
};

class RealTorTest : public WithRealTor<FakeTorTest>, public ::testing::WithParamInterface<DataFolderCase> {
protected:
    RealTorTest() { local = scratch.path() / GetParam().folder / "chat.quillmere.desktop"; }
};

using RealTorKilledParentTest = WithRealTor<KilledParentTest>;

TEST_P(RealTorTest, RealTorTakesOurCommandLineReportsStartingAndIsReapedByStop) {
    start(port);
    ASSERT_TRUE(
        eventually([&] { return app->tor().status.get() == "Starting" || !app->tor().failed.get().empty(); },
                   std::chrono::seconds(30)));
    ASSERT_EQ(app->tor().status.get(), "Starting")
        << "status: " << app->tor().status.get() << "; failed: " << app->tor().failed.get();
    EXPECT_EQ(app->tor().progress.get(), 0);
    EXPECT_EQ(app->tor().failed.get(), "");
    auto pid = child_pid(app->tor());
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(process_is_zombie(pid)) << "Tor accepted every argument and runs";
    EXPECT_FALSE(supervisor_returned) << "the monitor reads on while Tor runs";

    stop_tor(app->handle());

    EXPECT_TRUE(process_gone(pid)) << "killed and reaped";
    EXPECT_EQ(child_pid(app->tor()), -1);
    supervisor.join();
    auto failed = app->tor().failed.get();
    EXPECT_EQ(failed.rfind("Tor stopped after ", 0), 0u) << failed;
    EXPECT_TRUE(failed.ends_with("s. Starting")) << failed;
}

INSTANTIATE_TEST_SUITE_P(DataFolders, RealTorTest, ::testing::ValuesIn(data_folder_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealTorKilledParentTest, RealTorEndsWhenTheProgramIsKilled) {
    start_host({"tor", resources.string(), local.string(), std::to_string(port)});
    auto pid_text = expect_line("tor-pid ");
    ASSERT_TRUE(pid_text);
    auto pid = std::stoi(*pid_text);
    ASSERT_TRUE(expect_line("status Starting"));
    kill_host();
    // Tor's own owner check would take up to 15 s; the parent-death signal is immediate.
    auto took = time_until_gone(pid, std::chrono::seconds(5));
    ASSERT_TRUE(took) << "Tor outlived the killed program";
    std::cout << "[ figure ] real Tor gone " << took->count() << " ms after the program was killed\n";
}

} // namespace
} // namespace qm::test
