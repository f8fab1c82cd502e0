// The shell's teardown belongs to the loop thread: a handle held by another
// thread may outlive the loop, but it never ends the backend's life there.

#include "shell/memory/memory_backend.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace qm {
namespace {

TEST(Teardown, the_backend_ends_on_the_loop_thread_while_another_thread_holds_a_handle) {
    auto shared = std::make_shared<shell::MemoryBackend::Shared>();
    std::promise<void> loop_over;
    std::promise<bool> posted_ran;
    std::thread other;
    int status = -1;
    {
        auto built = shell::Builder(std::make_unique<shell::MemoryBackend>(
                                        shell::MemoryBackend::Folders{{}, {}, "/tmp/qm-local"}, shared))
                         .build(shell::Context{});
        ASSERT_TRUE(built && built->app);
        // Like the Tor supervisor: a thread with its own handle that is still
        // running when the loop has ended and the main thread let go.
        other = std::thread(
            [handle = built->app->handle(), over = loop_over.get_future(), &posted_ran]() mutable {
                over.wait();
                // Everything a handle can do from any thread is harmless now.
                auto ran = std::make_shared<bool>(false);
                handle.post([ran] { *ran = true; });
                handle.exit(3);
                EXPECT_FALSE(handle.local_data_dir());
                posted_ran.set_value(*ran);
            });
        built->app->handle().exit(0);
        status = built->app->run([](const shell::AppHandle&, shell::RunEvent) {});
    }
    loop_over.set_value();
    EXPECT_FALSE(posted_ran.get_future().get());
    other.join();

    EXPECT_EQ(status, 0);
    std::lock_guard lock(shared->lock);
    ASSERT_TRUE(shared->destroyed_on_loop_thread.has_value()) << "the backend was never destroyed";
    EXPECT_TRUE(*shared->destroyed_on_loop_thread);
}

} // namespace
} // namespace qm
