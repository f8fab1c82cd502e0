// quillmere-desktop.exe: the core wired to the Win32 shell. The web view
// comes from web_view_factory(): WebView2 in the program, a stand-in in the
// Windows test build.

#include "app/entry.hpp"
#include "os/win32/text.hpp"
#include "shell/win32/win32_backend.hpp"

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

namespace qm::shell::win32 {
WebViewFactory web_view_factory();
}

int main() {
    // The arguments as UTF-8, from the UTF-16 command line.
    std::vector<std::string> texts;
    int count = 0;
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i)
            texts.push_back(qm::os::win32::narrow(wide[i]));
        LocalFree(wide);
    }
    std::vector<const char*> argv;
    for (const auto& text : texts)
        argv.push_back(text.c_str());

    return qm::run_program(
        argv, [] { return qm::shell::win32::make_backend(qm::shell::win32::web_view_factory()); });
}
