// The web view lives in a single-threaded apartment on the loop thread. A
// loop thread whose COM was already set up for many threads cannot host it:
// the start says so, rather than going on in the wrong apartment.

#include "shell/win32/webview2.hpp"

#include <gtest/gtest.h>

#include <objbase.h>

#include <string>
#include <thread>

namespace qm::shell::win32 {
namespace {

TEST(WebView2Start, refuses_a_loop_thread_set_up_for_many_threads) {
    std::string message;
    bool made = true;
    // A thread of its own, as the loop thread of a program that set up COM
    // for many threads before the window was made.
    std::thread loop([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        auto view = make_webview2(WebViewSite{});
        made = bool(view);
        if (!view)
            message = view.error().message;
        CoUninitialize();
    });
    loop.join();
    EXPECT_FALSE(made);
    EXPECT_NE(message.find("single-threaded apartment"), std::string::npos) << message;
}

} // namespace
} // namespace qm::shell::win32
