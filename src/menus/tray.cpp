/*
 * Builds the tray menu and acts on its entries. The ids given to the items are the strings the
 * handler compares, so both must change together; an id it doesn't know does nothing.
 */
#include "menus/tray.hpp"

#include "commands/switch_mode.hpp"
#include "tor/stop.hpp"
#include "window/main_window.hpp"

namespace qm {

Result<void> build_tray(const shell::AppHandle& app, Mode mode) {
    using shell::Checked;
    using shell::Enabled;
    shell::Menu menu{{
        shell::MenuItem{"open", "Open Quillmere", Enabled::yes},
        shell::CheckMenuItem("tor", "Connect through Tor", Enabled::yes,
                             mode == Mode::tor ? Checked::yes : Checked::no),
        shell::Separator{},
        shell::MenuItem{"quit", "Quit", Enabled::yes},
    }};
    return app.build_tray(shell::TraySpec{app.context().default_window_icon, "Quillmere", std::move(menu),
                                          TrayMenuHandler(mode)});
}

void TrayMenuHandler::operator()(const shell::AppHandle& app, std::string_view id) const {
    if (id == "tor") {
        // Switches away from the mode the handler was built with, not from the check mark's state.
        switch_mode(app, opposite(m_mode));
    } else if (id == "open") {
        bring_forward(app, Unminimize::no);
    } else if (id == "quit") {
        // Tor is stopped before the exit is requested, as in switch_mode().
        stop_tor(app);
        app.exit(0);
    }
}

} // namespace qm
