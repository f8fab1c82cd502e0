#pragma once
// The window's handlers at the program's edges, on the loop thread: a close
// request hides the window instead while a notification area shows the tray,
// and otherwise ends the program as Quit does; a second start brings the
// window forward.

#include "shell/shell.hpp"

#include <string>
#include <vector>

namespace qm {

void on_window_event(const shell::Window& window, shell::WindowEvent& event);
void on_second_instance(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd);

} // namespace qm
