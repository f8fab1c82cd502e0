#pragma once
// The notification-area icon and its menu: open the window, switch the mode,
// quit. Built once by setup, after the window menu; its handler runs on the
// loop thread.

#include "mode/mode.hpp"
#include "shell/shell.hpp"

namespace qm {

Result<void> build_tray(const shell::AppHandle& app, Mode mode);

class TrayMenuHandler {
public:
    explicit TrayMenuHandler(Mode mode) : m_mode(mode) {}
    void operator()(const shell::AppHandle& app, std::string_view id) const;

private:
    Mode m_mode;
};

} // namespace qm
