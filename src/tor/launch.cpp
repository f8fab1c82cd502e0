// The launch half of the supervisor thread: copy the Tor program files into
// tor-bin, prepare tor-data, start Tor, hand it to the record, then become
// the bootstrap monitor.

#include "tor/supervisor.hpp"

#include "os/path_text.hpp"
#include "os/process.hpp"
#include "tor/monitor.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace qm {

namespace fs = std::filesystem;

namespace {

std::string describe(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return os::describe_errno(error.value());
    return error.message();
}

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

// Steps up to the start of Tor; every failure comes back as its sentence.
Result<os::Process> launch(const shell::AppHandle& app, std::uint16_t port) {
    auto resources = app.resource_dir();
    if (!resources)
        return launch_failure("Tor is missing from this install (", resources.message());
    const fs::path tor_files = *resources / "tor";

    auto local = app.local_data_dir();
    if (!local)
        return launch_failure("No data folder (", local.message());
    const fs::path bin = *local / "tor-bin";
    const fs::path data = *local / "tor-data";

    // A fresh copy every time, so tor-bin holds exactly what ships with us.
    // A failed removal shows up, if at all, in the copy or the start.
    std::error_code ignored;
    fs::remove_all(bin, ignored);
    if (auto copied = copy_dir(tor_files, bin); !copied)
        return launch_failure("Could not prepare Tor (", copied.message());

    // tor-data is kept from run to run and never emptied; torrc and
    // torrc-defaults in it are the user's, never written here.
    fs::create_directories(data, ignored);

    auto started = os::spawn(tor_spawn_options(bin, data, port));
    if (!started)
        return launch_failure("Tor did not start (", started.message());
    return started;
}

} // namespace

Result<void> copy_dir(const fs::path& source, const fs::path& target) {
    std::error_code error;
    fs::create_directories(target, error);
    if (error)
        return fail(describe(error));
    fs::directory_iterator entries(source, error);
    if (error)
        return fail(describe(error));
    for (auto entry = fs::begin(entries); entry != fs::end(entries); entry.increment(error)) {
        std::error_code entry_error;
        auto status = entry->symlink_status(entry_error);
        if (entry_error)
            return fail(describe(entry_error));
        const fs::path destination = target / entry->path().filename();
        if (fs::is_directory(status)) { // a real folder, not a link to one
            if (auto copied = copy_dir(entry->path(), destination); !copied)
                return copied;
            continue;
        }
        fs::copy_file(entry->path(), destination, fs::copy_options::overwrite_existing, entry_error);
        if (entry_error)
            return fail(describe(entry_error));
    }
    if (error) // the listing broke off
        return fail(describe(error));
    return success();
}

void run_tor(shell::AppHandle app, std::uint16_t port) {
    supervise_tor(std::move(app), port, stall_delay);
}

void supervise_tor(shell::AppHandle app, std::uint16_t port, std::chrono::milliseconds stall_after) {
    const TorHandle* registered = app.state<TorHandle>();
    if (!registered || !*registered)
        return; // no record to report to (the entry always registers one)
    TorHandle tor = *registered;

    auto launched = launch(app, port);
    if (!launched) {
        tor->set_failed(launched.message());
        return;
    }
    os::Handle output = std::move(launched->stdout_pipe);
    tor->child.set(std::move(*launched)); // empty until now: we run once per program run
    const auto started = std::chrono::steady_clock::now();

    // Stall watcher: one check after `stall_after`, on its own detached
    // thread with its own handle to the record. Should the thread not start,
    // the monitor still reports an early end of Tor; only the stall text is lost.
    try {
        std::thread(watch_for_stall, tor, stall_after).detach();
    } catch (const std::system_error&) {
    }

    monitor_bootstrap(*tor, app, std::move(output), started);
    // The thread ends here; Tor stays in the record until stop_tor.
}

} // namespace qm
