#pragma once
// One window's web view, as the Win32 shell sees it: made inside the window's
// client area, resized with it, told where to go. All calls on the loop thread.

#include "base/result.hpp"
#include "shell/backend.hpp"

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm::shell::win32 {

class WebView {
public:
    virtual ~WebView() = default;
    virtual void navigate(const std::string& url) = 0;
    // "Back to Quillmere": to the service's start address when the view
    // shows another site (web_rules: away_from_service); else nothing.
    virtual void return_to_service() = 0;
    virtual void resize(const RECT& bounds) = 0;
    // The window was shown, hidden, minimised or restored: a view nobody
    // sees stops drawing and slows its timers.
    virtual void set_visible(bool visible) = 0;
    // The window became active: the keyboard goes to the page.
    virtual void focus() = 0;
    // The window moved on screen (the engine places its own popups by it).
    virtual void moved() = 0;
    // Hands `message_json` (a bridge_event) to the page, only while the view
    // shows the local page; false when it did not go out.
    virtual bool tell(const std::string& message_json) = 0;
};

// What a web view is made with, all of it its own: the window's spec is a
// copy, since the one create_window was given is gone once it returns.
// `post` is the backend's post (any thread): page calls, replies and
// anything that must not run inside the engine's call go through it.
// `failed` reports a fatal text and ends the program, from the loop, when
// the engine fails after creation returned (its set-up is asynchronous).
// `unread` hears the page title's unread count (web_rules: unread_count)
// each time the title changes; loop thread.
struct WebViewSite {
    HWND parent = nullptr;
    WindowSpec spec;
    std::string start_url;
    BackendEvents* events = nullptr;
    std::function<void(std::function<void()>)> post;
    std::function<void(std::string)> failed;
    std::function<void(std::optional<unsigned>)> unread;
};

using WebViewFactory = std::function<Result<std::unique_ptr<WebView>>(WebViewSite site)>;

} // namespace qm::shell::win32
