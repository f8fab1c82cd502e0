#include "window/events.hpp"

#include "window/main_window.hpp"

namespace qm {

void on_window_event(const shell::Window& window, shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEventKind::close_requested)
        return;
    window.hide();
    event.prevent_close();
}

void on_second_instance(const shell::AppHandle& app, std::vector<std::string>, std::string) {
    // What the second start was given never changes this instance.
    bring_forward(app, Unminimize::yes);
}

} // namespace qm
