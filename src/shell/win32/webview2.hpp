#pragma once
// The WebView2 engine behind a window: one environment per window, whose
// user data folder is the window's profile folder and whose browser
// arguments carry its proxy; our local origin served from the embedded
// assets; the command bridge over chrome.webview. WebView2Loader.dll is
// loaded from beside the executable at run time. Loop thread.

#include "shell/win32/web_view.hpp"

namespace qm::shell::win32 {

// Fails with a sentence that says where to get the runtime when it is missing.
Result<std::unique_ptr<WebView>> make_webview2(WebViewSite site);

} // namespace qm::shell::win32
