#pragma once
// The GTK unit tests' way to let the loop run: until something holds, for a
// while when something must not happen, or until a view has loaded a page.

#include <glib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

namespace qm::shell::gtk {

// Runs the loop until `done` holds or `wait` passes; whether it held.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

inline void spin_for(std::chrono::milliseconds wait) {
    (void)spin_until([] { return false; }, wait);
}

// Loads `html` as the page at `address` (its origin is the address's) and
// waits until it has loaded; whether it did.
inline bool load_page(WebKitWebView* view, const char* html, const std::string& address) {
    bool loaded = false;
    gulong watch = g_signal_connect(view, "load-changed",
                                    G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                                        if (event == WEBKIT_LOAD_FINISHED)
                                            *static_cast<bool*>(done) = true;
                                    }),
                                    &loaded);
    webkit_web_view_load_html(view, html, address.c_str());
    bool done = spin_until([&] { return loaded; });
    g_signal_handler_disconnect(view, watch);
    return done;
}

} // namespace qm::shell::gtk
