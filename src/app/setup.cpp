#include "app/setup.hpp"

#include "app/entry.hpp"
#include "menus/tray.hpp"
#include "menus/window_menu.hpp"
#include "mode/settings.hpp"
#include "tor/supervisor.hpp"
#include "window/main_window.hpp"
#include "window/socks_port.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace qm {

Result<void> setup(shell::App& app) {
    const shell::AppHandle handle = app.handle();
    const Mode mode = read_tor_mode(handle);
    const std::uint16_t port = pick_socks_port();

    if (auto built = build_main_window(handle, mode, port); !built)
        return built;

    if (mode == Mode::tor) {
        try {
            // The supervisor thread: launches Tor, then follows its output
            // until it ends. Detached; it shares only the Tor record.
            std::thread(run_tor, handle, port).detach();
        } catch (const std::system_error&) {
            std::fputs("failed to spawn thread\n", stderr);
            std::fflush(stderr);
            std::_Exit(start_failure_status);
        }
    }

    if (auto built = build_window_menu(handle, mode); !built)
        return built;
    return build_tray(handle, mode);
}

} // namespace qm
