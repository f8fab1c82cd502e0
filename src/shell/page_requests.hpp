#pragma once
// What a web view does when a page asks the engine for something beyond
// showing it: a permission (location, camera, microphone, notifications...),
// a download, a link to another program (mailto:, a custom scheme). Every
// backend asks decide_page_request() from the engine's own event and
// carries the answer out; the WebView2 web view does so today
// (PermissionRequested, DownloadStarting, LaunchingExternalUriScheme, or
// NavigationStarting where the engine lacks that event). A new window is
// never the engine's to open, in any mode: one window. Through a proxy
// (Tor mode) each of these is one click from leaving it, so everything is
// refused there. Which permission an origin gets, in either mode, is the
// web rules' table (web_rules.hpp: decide_permission), which both engines ask.
// Any thread.

#include <string_view>

namespace qm::shell {

enum class PageRequest { permission, download, external_program };

// How the window reaches the network: through its proxy (Tor mode) or directly.
enum class Routing { direct, proxied };

enum class PageAnswer {
    refuse,        // cancel or deny, with nothing shown
    engine_prompt, // leave it to the engine, which asks the user first
};

PageAnswer decide_page_request(PageRequest request, Routing routing);

// Whether a URL's scheme is one the engine hands to another program rather
// than loading it (anything but the web's own schemes and our local one).
// For engines that say so only through a navigation.
bool is_external_scheme(std::string_view url);

} // namespace qm::shell
