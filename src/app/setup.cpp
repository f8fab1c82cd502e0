#include "app/setup.hpp"

#include "app/entry.hpp"
#include "menus/tray.hpp"
#include "menus/window_menu.hpp"
#include "mode/settings.hpp"
#include "os/folders.hpp"
#include "tor/launch.hpp"
#include "tor/supervisor.hpp"
#include "window/main_window.hpp"
#include "window/socks_port.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace qm {

namespace {

// Our folders are private, whatever the umask or an older version left:
// others must not read the profiles (cookies, storage, cache), Tor's files
// or the settings. Failures show later, where the folders are used.
void make_folders_private(const shell::AppHandle& app) {
    if (auto config = app.config_dir())
        os::tighten_folder(*config);
    auto local = app.local_data_dir();
    if (!local)
        return;
    (void)os::make_private_folder(*local, os::ExistingFolder::tighten);
    for (const char* name : {tor_profile_folder, web_profile_folder, tor_bin_folder, tor_data_folder})
        os::tighten_folder(*local / name);
}

} // namespace

Result<void> setup(shell::App& app) {
    const shell::AppHandle handle = app.handle();
    make_folders_private(handle);
    const Settings settings = read_settings(handle);
    const Mode mode = settings.mode;
    const std::uint16_t port = pick_socks_port();

    if (auto built = build_main_window(handle, mode, port); !built)
        return built;

    if (mode == Mode::tor) {
        try {
            // The supervisor thread: launches Tor, then follows its output
            // until it ends. Detached; it shares only the Tor record.
            std::thread(run_tor, handle, port, settings.bridges).detach();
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
