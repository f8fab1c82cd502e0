#pragma once
// The menu bar: "Connection: Tor ON/OFF" with the two modes as check items,
// "Back to Quillmere" for a window that has wandered off to another site
// (a sign-in page, say), and the greyed-out version line. Built once by setup; its handler runs on
// the loop thread.

#include "mode/mode.hpp"
#include "shell/shell.hpp"

namespace qm {

std::string version_item_text(const shell::Version& version);
inline constexpr const char* back_item_text = "Back to Quillmere";

// Builds and installs the menu bar, then registers its handler.
Result<void> build_window_menu(const shell::AppHandle& app, Mode mode);

// The handler: choosing the other mode switches to it; choosing the current
// one only puts both marks back as they were.
class WindowMenuHandler {
public:
    WindowMenuHandler(shell::CheckMenuItem tor_on, shell::CheckMenuItem tor_off, Mode mode)
        : m_tor_on(std::move(tor_on)), m_tor_off(std::move(tor_off)), m_mode(mode) {}
    void operator()(const shell::AppHandle& app, std::string_view id) const;

private:
    shell::CheckMenuItem m_tor_on;
    shell::CheckMenuItem m_tor_off;
    Mode m_mode;
};

} // namespace qm
