// stop_tor: when it finds a Tor to end, and what it does to the record and
// the monitor, alone and racing the launch or another stop.

#include "fake_tor_fixture.hpp"

#include <future>
#include <sys/wait.h>

namespace qm::test {
namespace {

using StopTest = FakeTorTest;

TEST(StopWithoutTor, ReturnsAtOnceWithOrWithoutARecord) {
    TestApp web_mode({}); // the record exists but no Tor was ever started
    stop_tor(web_mode.handle());
    stop_tor(web_mode.handle());
    EXPECT_EQ(child_pid(web_mode.tor()), -1);
    EXPECT_EQ(web_mode.tor().failed.get(), "");

    // No Tor record is given to this builder, unlike TestApp, which calls manage() before build(),
    // so stop_tor must cope with an application that has none.
    auto built = shell::Builder(std::make_unique<shell::MemoryBackend>(shell::MemoryBackend::Folders{}))
                     .build(shell::Context{});
    ASSERT_TRUE(built && built->app);
    stop_tor(built->app->handle()); // nothing registered: nothing to do
}

// The script reports 50% and then hangs, so Tor is still running and its output still open when
// stop_tor is called.
TEST_F(StopTest, DuringBootstrapKillsReapsAndTheMonitorReportsTheEnd) {
    write_script({"line Bootstrapped 50% (loading_descriptors): Loading relay descriptors", "hang"});
    start();
    auto seen = wait_started();
    auto pid = std::stoi(seen["pid"]);
    // Waiting for 50 shows that the monitor has read the line; a kill before that could leave the
    // final message without "Loading relay descriptors".
    ASSERT_TRUE(eventually([&] { return app->tor().progress.get() == 50; }));

    stop_tor(app->handle());

    EXPECT_TRUE(process_gone(pid)) << "killed and reaped before stop_tor returned";
    EXPECT_EQ(child_pid(app->tor()), -1);
    // The monitor writes the message on its own thread, so the test joins it before reading
    // failed.
    supervisor.join();
    auto failed = app->tor().failed.get();
    // rfind with position 0 can only match at the start, so this checks the prefix. The time that
    // follows varies and is not compared.
    EXPECT_EQ(failed.rfind("Tor stopped after ", 0), 0u) << failed;
    EXPECT_NE(failed.find("s. Loading relay descriptors"), std::string::npos) << failed;
    EXPECT_EQ(app->tor().progress.get(), 50) << "stop_tor leaves progress alone";
}

// Both calls race for the same child. Each must return, and neither may return before the process
// has been reaped, whichever of them did the work.
TEST_F(StopTest, TwoAtOnceBothReturnAndTorIsGone) {
    start();
    auto seen = wait_started();
    auto pid = std::stoi(seen["pid"]);

    std::promise<void> go;
    // A shared future lets one set_value release both threads, so that the two stops start as
    // close together as possible.
    std::shared_future<void> gate = go.get_future().share();
    auto stopper = [&] {
        gate.wait();
        stop_tor(app->handle());
        // Whichever came second waited for the first and found the slot empty.
        EXPECT_TRUE(process_gone(pid));
    };
    std::thread first(stopper);
    std::thread second(stopper);
    go.set_value();
    first.join();
    second.join();
    EXPECT_EQ(child_pid(app->tor()), -1);
}

// Nobody reaps a Tor that ends by itself until stop_tor does. Until then it stays a zombie, which
// keeps its pid from being given to another process, so the pid in the record remains valid.
TEST_F(StopTest, AfterTorExitedByItself) {
    write_script({"exit 3"});
    start();
    auto seen = wait_started();
    auto pid = std::stoi(seen["pid"]);
    supervisor.join(); // the output ended with Tor
    // Its output closes a moment before the process has fully ended.
    ASSERT_TRUE(eventually([&] { return process_is_zombie(pid); })) << "ended, and nobody reaped it yet";
    EXPECT_EQ(child_pid(app->tor()), pid) << "the record still holds it";

    stop_tor(app->handle());

    EXPECT_TRUE(process_gone(pid)) << "reaped";
    EXPECT_EQ(child_pid(app->tor()), -1);
    stop_tor(app->handle()); // and again: nothing left
}

// A shell whose local data folder lookup waits until the test opens it,
// holding the launch before Tor is started.
class GatedBackend final : public shell::Backend {
public:
    explicit GatedBackend(std::unique_ptr<shell::MemoryBackend> inner) : m_inner(std::move(inner)) {}

    // Notifies all because wait_entered and local_data_dir wait on the same condition variable for
    // different flags. The gate never shuts again, so later lookups pass straight through.
    void open() {
        std::lock_guard lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    // Returns false when the timeout passes first. m_entered is never reset, so a lookup that
    // began before this call counts too.
    bool wait_entered(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_entered; });
    }

    // Announces its arrival before it blocks, so a test that saw wait_entered succeed knows the
    // caller is held here. The wait releases m_lock, without which open() could never set the
    // flag.
    Result<std::filesystem::path> local_data_dir() const override {
        std::unique_lock lock(m_lock);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
        return m_inner->local_data_dir();
    }

    // This and the remaining overrides pass straight to the inner backend, so the delayed folder
    // lookup is the one difference from a plain MemoryBackend.
    Result<shell::Builder::Built::Role> init(const shell::Context& context, Guard guard,
                                             std::chrono::milliseconds lock_wait,
                                             shell::BackendEvents& events) override {
        return m_inner->init(context, guard, lock_wait, events);
    }
    int run() override { return m_inner->run(); }
    void post(std::function<void()> fn) override { m_inner->post(std::move(fn)); }
    bool on_loop_thread() const override { return m_inner->on_loop_thread(); }
    void request_exit(int status) override { m_inner->request_exit(status); }
    void abandon(int status) override { m_inner->abandon(status); }
    Result<void> create_window(const shell::WindowSpec& spec) override {
        return m_inner->create_window(spec);
    }
    Result<void> show(const std::string& label) override { return m_inner->show(label); }
    Result<void> hide(const std::string& label) override { return m_inner->hide(label); }
    Result<void> unminimize(const std::string& label) override { return m_inner->unminimize(label); }
    Result<void> focus(const std::string& label) override { return m_inner->focus(label); }
    Result<void> navigate(const std::string& label, const std::string& url) override {
        return m_inner->navigate(label, url);
    }
    Result<void> set_menu(const shell::Menu& menu) override { return m_inner->set_menu(menu); }
    Result<void> create_tray(const shell::TraySpec& spec) override { return m_inner->create_tray(spec); }
    bool tray_shown() const override { return m_inner->tray_shown(); }
    Result<std::filesystem::path> resource_dir() const override { return m_inner->resource_dir(); }
    Result<std::filesystem::path> config_dir() const override { return m_inner->config_dir(); }

private:
    // Owned here, while tests keep plain pointers to it and to the gate; those stay valid only as
    // long as the application holds this backend.
    std::unique_ptr<shell::MemoryBackend> m_inner;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    // Mutable, like the lock and the condition variable, because the const local_data_dir writes
    // it.
    mutable bool m_entered = false;
    bool m_open = false;
};

// The order is fixed by the gate: the launch is held in the folder lookup, a stop comes and goes,
// then the launch continues. The early stop must leave nothing behind that would end the Tor
// started afterwards.
TEST_F(StopTest, DuringTheLaunchFindsNothingAndLeavesTheLaterTorAlone) {
    auto memory = std::make_unique<shell::MemoryBackend>(folders());
    // Both plain pointers are taken before the moves. TestApp needs the inner backend to drain
    // posted work and read the window records, which the wrapper does not offer.
    auto* memory_view = memory.get();
    auto gated = std::make_unique<GatedBackend>(std::move(memory));
    auto* gate = gated.get();
    app.emplace(std::move(gated), memory_view, MainWindow::create);
    start();
    ASSERT_TRUE(gate->wait_entered(std::chrono::seconds(10)));

    // Runs on another thread so the test can see whether it returns while the gate is still shut.
    auto early_stop = std::async(std::launch::async, [&] { stop_tor(app->handle()); });
    ASSERT_EQ(early_stop.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "stop_tor waited for the launch";
    EXPECT_EQ(child_pid(app->tor()), -1);

    gate->open();
    auto seen = wait_started();
    auto pid = std::stoi(seen["pid"]);
    EXPECT_FALSE(process_gone(pid)) << "the earlier stop_tor must not reach a Tor stored after it";
    // Needed besides the check above, because process_gone is also false for a process that was
    // killed but not reaped.
    EXPECT_FALSE(process_is_zombie(pid));
    EXPECT_EQ(app->tor().failed.get(), "");

    stop_tor(app->handle());
    EXPECT_TRUE(process_gone(pid));
}

// Unlike stop_tor in the test before, end_tor must wait for a launch that has begun, or the Tor
// stored a moment later would outlive the program's end.
TEST_F(StopTest, TheProgramsEndWaitsForALaunchUnderWayAndEndsItsTor) {
    // The start of a program whose window or display then fails: its end
    // comes while Tor is still being launched.
    auto memory = std::make_unique<shell::MemoryBackend>(folders());
    auto* memory_view = memory.get();
    auto gated = std::make_unique<GatedBackend>(std::move(memory));
    auto* gate = gated.get();
    app.emplace(std::move(gated), memory_view, MainWindow::create);
    // Marks the launch as under way before the supervisor starts; this is what end_tor waits for,
    // as the last part of the test shows by leaving it out.
    app->tor().launch.begin();
    start();
    ASSERT_TRUE(gate->wait_entered(std::chrono::seconds(10)));

    auto ending = std::async(std::launch::async, [&] { end_tor(app->tor()); });
    // A timeout is the expected result here: after 300 ms with the gate shut, end_tor must still
    // be waiting.
    EXPECT_EQ(ending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the end did not wait for the launch";
    gate->open();
    ASSERT_EQ(ending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(child_pid(app->tor()), -1);
    // The Tor the launch started ran and was ended: its output is over.
    supervisor.join();
    // This message shows that a Tor really ran and was ended; an empty slot alone would also fit a
    // launch that never started one.
    EXPECT_EQ(app->tor().failed.get().rfind("Tor stopped after ", 0), 0u) << app->tor().failed.get();

    // With no launch begun, the end does not wait.
    TestApp web_mode({});
    auto at_once = std::async(std::launch::async, [&] { end_tor(web_mode.tor()); });
    EXPECT_EQ(at_once.wait_for(std::chrono::seconds(2)), std::future_status::ready);
}

} // namespace
} // namespace qm::test
