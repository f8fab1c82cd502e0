// A small program that plays the desktop program's part around the Tor
// supervisor and the process layer, so a test can kill it with SIGKILL and
// watch what becomes of its children.
//
//   supervisor_host tor RESOURCE_DIR LOCAL_DATA_DIR PORT
//       runs run_tor on a thread of its own against the in-memory shell;
//       prints "tor-pid N" once Tor is stored in the record, "status TEXT"
//       whenever the record's status changes, and "supervisor-ended" if the
//       supervisor thread ends; then waits.
//   supervisor_host spawn ignore|kill PROGRAM [ARGS...]
//       starts PROGRAM with that parent-death rule (standard streams on the
//       null device), prints "child-pid N", then waits.
//
// Either way it ends only when killed. A failure prints "error TEXT" and
// exits with status 1.

#include "os/process.hpp"
#include "shell/memory/memory_backend.hpp"
#include "tor/supervisor.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

void say(const std::string& line) {
    std::string text = line + "\n";
    (void)!::write(1, text.data(), text.size());
}

[[noreturn]] void wait_to_be_killed() {
    for (;;)
        ::pause();
}

int host_tor(const char* resource_dir, const char* local_data_dir, const char* port_text) {
    qm::shell::MemoryBackend::Folders folders;
    folders.resource = resource_dir;
    folders.local_data = local_data_dir;
    auto tor = std::make_shared<qm::Tor>();
    qm::shell::Builder builder(std::make_unique<qm::shell::MemoryBackend>(folders));
    builder.manage(qm::TorHandle(tor));
    auto built = std::move(builder).build(qm::shell::Context{});
    if (!built || !built->app) {
        say("error the app was not built");
        return 1;
    }
    auto app = built->app->handle();
    auto port = static_cast<std::uint16_t>(std::stoul(port_text));

    // The supervisor thread, as the setup starts it (detached there; here the
    // host keeps it only to tell the test when it has ended).
    std::atomic<bool> ended{false};
    std::thread supervisor([app, port, &ended] {
        qm::run_tor(app, port);
        ended = true;
    });
    for (;;) {
        auto pid = tor->child.with([](auto& child) { return child ? child->pid() : -1; });
        if (pid > 0) {
            say("tor-pid " + std::to_string(pid));
            break;
        }
        if (auto failed = tor->failed.get(); !failed.empty()) {
            say("error " + failed);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string last_status;
    for (;;) {
        bool finished = ended;
        if (auto status = tor->status.get(); status != last_status) {
            say("status " + status);
            last_status = status;
        }
        if (finished) {
            supervisor.join();
            say("supervisor-ended");
            wait_to_be_killed();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int host_spawn(const std::string& rule, int argc, char** argv) {
    qm::os::SpawnOptions options;
    options.program = argv[0];
    options.args.assign(argv + 1, argv + argc);
    options.stdin_mode = qm::os::Stdio::null;
    options.stdout_mode = qm::os::Stdio::null;
    options.stderr_mode = qm::os::Stdio::null;
    options.parent_death = rule == "kill" ? qm::os::ParentDeath::kill_child : qm::os::ParentDeath::ignore;
    auto child = qm::os::spawn(options);
    if (!child) {
        say("error " + child.message());
        return 1;
    }
    say("child-pid " + std::to_string(child->pid()));
    wait_to_be_killed();
}

} // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "tor" && argc == 5)
        return host_tor(argv[2], argv[3], argv[4]);
    if (mode == "spawn" && argc >= 4)
        return host_spawn(argv[2], argc - 3, argv + 3);
    std::fprintf(stderr,
                 "usage: supervisor_host tor RESOURCE LOCAL PORT | spawn ignore|kill PROGRAM [ARGS...]\n");
    return 2;
}
