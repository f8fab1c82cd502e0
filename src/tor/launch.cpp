#include "tor/launch.hpp"

#include "base/timeline.hpp"
#include "os/files.hpp"
#include "os/folders.hpp"
#include "os/path_text.hpp"
#include "os/process.hpp"
#include "os/this_process.hpp"

#include <string>
#include <system_error>
#include <vector>

namespace qm {

namespace fs = std::filesystem;

namespace {

// One launch failure, as the sentence the user sees.
Error launch_failure(std::string_view prefix, std::string_view description) {
    return fail(std::string(prefix) + std::string(description) + ").");
}

os::SpawnOptions tor_spawn_options(const fs::path& bin, const fs::path& data, std::uint16_t port) {
    os::SpawnOptions options;
    options.program = bin / os::program_file_name("tor");
    options.args = {
        "--ignore-missing-torrc",
        "-f",
        os::path_text(data / "torrc"),
        "--defaults-torrc",
        os::path_text(data / "torrc-defaults"),
        "--SocksPort",
        "127.0.0.1:" + std::to_string(port),
        "--DataDirectory",
        os::path_text(data),
        "--ClientOnly",
        "1",
        "--AvoidDiskWrites",
        "1",
        "--Log",
        "notice stdout",
        "--__OwningControllerProcess",
        std::to_string(os::current_pid()),
    };
    options.working_dir = bin;
    options.stdin_mode = os::Stdio::null;
    options.stdout_mode = os::Stdio::pipe;
    options.stderr_mode = os::Stdio::null;
    // Tor must not outlive us, whatever way we end.
    options.parent_death = os::ParentDeath::kill_child;
    options.console = os::ConsoleWindow::none;
    return options;
}

} // namespace

Result<os::Process> launch_tor(const shell::AppHandle& app, std::uint16_t port) {
    auto resources = app.resource_dir();
    if (!resources)
        return launch_failure("Tor is missing from this install (", resources.message());
    const fs::path tor_files = *resources / "tor";

    auto local = app.local_data_dir();
    if (!local)
        return launch_failure("No data folder (", local.message());
    const fs::path bin = *local / tor_bin_folder;
    const fs::path data = *local / tor_data_folder;

    // A fresh copy every time, so tor-bin holds exactly what ships with us.
    // A failed removal shows up, if at all, in the copy or the start.
    timeline::mark("tor launch");
    std::error_code ignored;
    fs::remove_all(bin, ignored);
    if (auto copied = os::copy_dir(tor_files, bin); !copied)
        return launch_failure("Could not prepare Tor (", copied.message());
    timeline::mark("tor-bin copied");

    // tor-data is kept from run to run and never emptied; torrc and
    // torrc-defaults in it are the user's, never written here.
    (void)os::make_private_folder(data, os::ExistingFolder::tighten);

    auto started = os::spawn(tor_spawn_options(bin, data, port));
    if (!started)
        return launch_failure("Tor did not start (", started.message());
    timeline::mark("tor spawned");
    return started;
}

} // namespace qm
