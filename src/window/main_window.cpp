/*
 * Turns the chosen mode into a window description, has the shell create the window from it, and
 * later finds that window by its label to bring it forward. The mode picks the start address,
 * title, profile folder, routing and proxy together, so these must stay in step. Errors go back to
 * the caller as results.
 */
#include "window/main_window.hpp"

#include "config/context.hpp"
#include "shell/local_origin.hpp"

namespace qm {

std::string window_title(const shell::Version& version, Mode mode) {
    return std::string(config::product_name) + " " + version.text() + " (" +
           std::string(config::release_stamp) + ") \u00b7 " + (mode == Mode::tor ? "Tor on" : "Normal web");
}

Result<shell::WindowSpec> main_window_spec(const shell::AppHandle& app, Mode mode, std::uint16_t port) {
    auto local = app.local_data_dir();
    if (!local)
        return local.error();
    shell::WindowSpec spec;
    spec.label = std::string(config::main_window_label);
    // Tor mode starts on the app's own page, while spec.site below already names the onion
    // service; normal mode opens the public address at once.
    spec.url = mode == Mode::tor ? shell::StartUrl::app("index.html")
                                 : shell::StartUrl::external(config::public_url());
    spec.title = window_title(app.context().version, mode);
    spec.inner_size = {1180, 760};
    spec.min_inner_size = shell::Size{760, 520};
    spec.placement = shell::Placement::centered;
    spec.data_directory = *local / (mode == Mode::tor ? tor_profile_folder : web_profile_folder);
    auto service = mode == Mode::tor ? config::onion_url() : config::public_url();
    spec.site = {shell::url_origin(service).value_or(""),
                 mode == Mode::tor ? shell::Routing::proxied : shell::Routing::direct, service};
    // Only Tor mode uses the port, so 19050 ends the proxy address in ":19050"; otherwise
    // spec.proxy stays as constructed.
    if (mode == Mode::tor)
        spec.proxy = "socks5://127.0.0.1:" + std::to_string(port);
    return spec;
}

Result<void> build_main_window(const shell::AppHandle& app, Mode tor_mode, std::uint16_t port) {
    auto spec = main_window_spec(app, tor_mode, port);
    if (!spec)
        return spec.error();
    auto window = app.create_window(std::move(*spec));
    // The window handle is only checked for failure, since bring_forward looks the window up by
    // label.
    if (!window)
        return window.error();
    return success();
}

void bring_forward(const shell::AppHandle& app, Unminimize unminimize) {
    auto window = app.get_window(config::main_window_label);
    if (!window)
        return;
    if (unminimize == Unminimize::yes)
        window->unminimize();
    window->show();
    window->set_focus();
}

} // namespace qm
