#pragma once
// One window's web view, as the Win32 shell sees it: made inside the window's
// client area, resized with it, told where to go. All calls on the loop thread.

#include "base/result.hpp"
#include "shell/backend.hpp"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

namespace qm::shell::win32 {

class WebView {
public:
    virtual ~WebView() = default;
    virtual void navigate(const std::string& url) = 0;
    virtual void resize(const RECT& bounds) = 0;
};

// What a web view is made with. `failed` ends the program with a fatal text
// when the engine fails after creation returned (its set-up is asynchronous).
struct WebViewSite {
    HWND parent = nullptr;
    const WindowSpec* spec = nullptr;
    std::string start_url;
    BackendEvents* events = nullptr;
    std::function<void(std::string)> failed;
};

using WebViewFactory = std::function<Result<std::unique_ptr<WebView>>(WebViewSite site)>;

} // namespace qm::shell::win32
