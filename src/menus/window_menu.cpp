/*
 * Builds the window's Connection menu and acts on its clicks. The two check items stand for the
 * two modes, and the handler gets both together with the mode the menu was built for. Choosing the
 * other mode runs switch_mode, which starts a new instance and ends this one, so the handler's
 * mode never needs to change.
 */
#include "menus/window_menu.hpp"

#include "commands/switch_mode.hpp"
#include "config/context.hpp"

namespace qm {

std::string version_item_text(const shell::Version& version) {
    return "Version " + version.text() + " \u00b7 released " + std::string(config::release_stamp);
}

Result<void> build_window_menu(const shell::AppHandle& app, Mode mode) {
    using shell::Checked;
    using shell::Enabled;
    shell::CheckMenuItem tor_on("conn_tor_on", "Tor on", Enabled::yes,
                                mode == Mode::tor ? Checked::yes : Checked::no);
    shell::CheckMenuItem tor_off("conn_tor_off", "Tor off (normal web)", Enabled::yes,
                                 mode == Mode::normal_web ? Checked::yes : Checked::no);
    std::vector<shell::MenuEntry> items{tor_on, tor_off, shell::Separator{}};
    // Only where the desktop can carry it out: the view must tell where it is.
    if (app.can_return_to_service())
        items.insert(items.end(),
                     {shell::MenuItem{"conn_back", back_item_text, Enabled::yes}, shell::Separator{}});
    items.push_back(shell::MenuItem{"ver", version_item_text(app.context().version), Enabled::no});
    shell::Submenu connection{mode == Mode::tor ? "Connection: Tor ON" : "Connection: Tor OFF", Enabled::yes,
                              std::move(items)};
    // The handler is registered only once the menu is in place; a failure leaves here without one.
    if (auto installed = app.set_menu(shell::Menu{{std::move(connection)}}); !installed)
        return installed;
    app.on_menu_event(WindowMenuHandler(tor_on, tor_off, mode));
    return success();
}

void WindowMenuHandler::operator()(const shell::AppHandle& app, std::string_view id) const {
    if (id == "conn_back") {
        // Without a main window the click does nothing.
        if (auto window = app.get_window(config::main_window_label))
            window->return_to_service();
    } else if (id == "conn_tor_on") {
        if (m_mode == Mode::normal_web) {
            switch_mode(app, Mode::tor);
            return;
        }
        // The mode chosen is the one already running. Both ticks are set outright, whatever the
        // click did to them, so exactly one stays on and it matches the mode.
        m_tor_on.set_checked(true);
        m_tor_off.set_checked(false);
    } else if (id == "conn_tor_off") {
        if (m_mode == Mode::tor) {
            switch_mode(app, Mode::normal_web);
            return;
        }
        m_tor_on.set_checked(false);
        m_tor_off.set_checked(true);
    }
}

} // namespace qm
