#pragma once
// The desktop shell on GTK 3, WebKitGTK (webkit2gtk-4.1) and AppIndicator.
//
// The main thread runs the GTK main loop (through GtkApplication) and is the
// loop thread; post() reaches it with g_idle_add_full.

#include "shell/backend.hpp"

#include <memory>

namespace qm::shell {

std::unique_ptr<Backend> make_gtk_backend(int argc, char** argv);

} // namespace qm::shell
