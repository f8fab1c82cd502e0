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

// Whether a process that is on its way out may still hold the instance
// mutex when we start: after a relaunch we wait for it (up to 10 s) instead
// of counting as a second start.
enum class Predecessor { none, may_be_exiting };

std::unique_ptr<Backend> make_backend(WebViewFactory web_views, Predecessor predecessor);

} // namespace qm::shell::win32
