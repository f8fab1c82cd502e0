#pragma once
// A probe window for the test driver (driver.cpp): it answers questions
// about this process's own Win32 objects, which Wine does not let another
// process read: the menu bar of the main window, the open popup menu.
// Made on the UI thread (the popup menus open there).
//
// Protocol: the driver sends WM_COPYDATA (tag "QMPQ") with a request word
// and its own window in wParam; the probe answers with WM_COPYDATA (tag
// "QMPR") to that window, before its SendMessage returns.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

namespace qm::test {

struct ProbeSource {
    std::function<HWND()> main_window;
    // Requests of the caller's own; nullopt for those it does not know.
    std::function<std::optional<std::string>(const std::string&)> more;
};

// Makes the probe once per process; later calls change nothing.
void make_probe(ProbeSource source);

} // namespace qm::test
