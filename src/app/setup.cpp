#include "app/setup.hpp"

#include "app/entry.hpp"
#include "base/timeline.hpp"
#include "menus/tray.hpp"
#include "menus/window_menu.hpp"
#include "mode/settings.hpp"
#include "os/folders.hpp"
#include "tor/launch.hpp"
#include "tor/monitor.hpp"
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

void prepare_start(const shell::AppHandle& app, StartPlan& plan) {
    if (plan.prepared)
        return;
    plan.prepared = true;
    make_folders_private(app);
    const Settings settings = read_settings(app);
    plan.mode = settings.mode;
    timeline::mark("settings read");
    plan.port = pick_socks_port();
    if (plan.mode != Mode::tor)
        return;
    if (TorHandle tor = tor_of(app))
        tor->launch.begin(); // the end of the program waits for it
    try {
        // The supervisor thread: launches Tor, then follows its output
        // until it ends. Detached; it shares only the Tor record.
        std::thread(run_tor, app, plan.port, settings.bridges).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::fflush(stderr);
        std::_Exit(start_failure_status);
    }
}

Result<void> setup(shell::App& app) {
    StartPlan plan;
    return setup(app, plan);
}

Result<void> setup(shell::App& app, StartPlan& plan) {
    const shell::AppHandle handle = app.handle();
    timeline::mark("setup");
    // Done already when the backend could tell this start was the primary
    // one before it opened the display; then Tor is starting up meanwhile.
    prepare_start(handle, plan);
    const Mode mode = plan.mode;
    const std::uint16_t port = plan.port;

    if (auto built = build_main_window(handle, mode, port); !built)
        return built;
    timeline::mark("window built");
    // Tor started before the window, and may be through already.
    if (mode == Mode::tor)
        if (TorHandle tor = tor_of(handle))
            lead_late_window(*tor, handle);

    if (auto built = build_window_menu(handle, mode); !built)
        return built;
    auto tray = build_tray(handle, mode);
    timeline::mark("menus and tray built");
    return tray;
}

} // namespace qm
