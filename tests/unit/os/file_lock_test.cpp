// The single-instance lock file: waiting for a holder to let go, giving up
// after the wait, and passing over a file that cannot be used at all.

#include "os/file_lock.hpp"
#include "os/process.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;
using State = os::FileLock::State;

// Another process holding the lock on path for `seconds` (util-linux flock).
os::Process hold_lock(const std::filesystem::path& path, const char* seconds) {
    os::SpawnOptions options;
    options.program = "/usr/bin/flock";
    options.args = {"--exclusive", "--no-fork", path.string(), "/bin/sleep", seconds};
    options.parent_death = os::ParentDeath::kill_child;
    auto child = os::spawn(options);
    if (!child)
        throw std::runtime_error(child.message());
    // Held once a try of our own fails.
    for (int i = 0; i < 200; ++i) {
        auto probe = os::lock_first_file(std::vector{path}, 0ms);
        if (probe.state == State::busy)
            return std::move(*child);
        probe.fd.reset();
        std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("the other process never took the lock");
}

TEST(FileLock, waits_for_a_holder_within_the_wait_and_gives_up_after_it) {
    struct Case {
        const char* held_for;
        std::chrono::milliseconds wait;
        State state;
    };
    for (auto c :
         {Case{"0.3", 5000ms, State::held}, Case{"5", 300ms, State::busy}, Case{"5", 0ms, State::busy}}) {
        test::TempDir dir;
        auto path = dir.path() / "instance.lock";
        auto holder = hold_lock(path, c.held_for);
        auto started = std::chrono::steady_clock::now();
        auto lock = os::lock_first_file(std::vector{path}, c.wait);
        auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(lock.state, c.state) << c.held_for << " s held, " << c.wait.count() << " ms wait";
        EXPECT_EQ(lock.fd.valid(), c.state == State::held);
        if (c.state == State::busy) {
            EXPECT_GE(waited, c.wait);
        }
        (void)holder.kill();
        (void)holder.wait();
    }
}

TEST(FileLock, a_read_only_file_still_locks_and_an_unusable_one_gives_way_to_the_next) {
    test::TempDir dir;
    auto read_only = dir.path() / "read-only.lock";
    test::write_text(read_only, "");
    std::filesystem::permissions(read_only, std::filesystem::perms::owner_read);
    auto unusable = dir.path() / "not-a-folder" / "instance.lock";
    test::write_text(dir.path() / "not-a-folder", "");
    auto spare = dir.path() / "spare" / "instance.lock";

    auto lock = os::lock_first_file(std::vector{unusable, read_only, spare}, 0ms);
    ASSERT_EQ(lock.state, State::held);
    EXPECT_EQ(::fcntl(lock.fd.get(), F_GETFL) & O_ACCMODE, geteuid() == 0 ? O_RDWR : O_RDONLY);
    // The lock is on the read-only file: a second taker finds it busy there.
    EXPECT_EQ(os::lock_first_file(std::vector{read_only}, 0ms).state, State::busy);
    EXPECT_FALSE(std::filesystem::exists(spare));

    EXPECT_EQ(os::lock_first_file(std::vector{unusable}, 0ms).state, State::unavailable);
}

} // namespace
} // namespace qm
