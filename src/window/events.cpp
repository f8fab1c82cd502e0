#include "window/events.hpp"

#include "tor/stop.hpp"
#include "window/main_window.hpp"

namespace qm {

void on_window_event(const shell::Window& window, shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEventKind::close_requested)
        return;
    window.hide();
    event.prevent_close();
    // With no notification area to show the tray, nothing on screen could
    // bring the window back or end the program: the close ends it, as Quit does.
    const shell::AppHandle app = window.app();
    if (!app.tray_shown()) {
        stop_tor(app);
        app.exit(0);
    }
}

void on_second_instance(const shell::AppHandle& app, std::vector<std::string>, std::string) {
    // What the second start was given never changes this instance.
    bring_forward(app, Unminimize::yes);
}

} // namespace qm
