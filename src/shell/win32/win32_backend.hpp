#pragma once
// The desktop shell on Win32: a window class with the application icon, menu
// bars and a notification-area icon, a named mutex and a message-only window
// for the single instance, and a web view per window from a factory (the
// WebView2 engine in the program, a stand-in in the Windows test build).
//
// Threads: the thread that calls run() (the main thread) is the loop thread;
// it owns every window. post() is PostMessageW to the message-only window.

#include "shell/backend.hpp"
#include "shell/win32/web_view.hpp"

#include <memory>

namespace qm::shell::win32 {

std::unique_ptr<Backend> make_backend(WebViewFactory web_views);

} // namespace qm::shell::win32
