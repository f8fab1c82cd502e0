// A stand-in for the program around the mode switch, as a real process.
//
//   qm_switch_probe DIR TRIGGER     runs the core on the in-memory desktop with
//                                   its folders in DIR, fires TRIGGER, and ends
//                                   with the exit status the core asked for
//   qm_switch_probe --relaunch      (what the switch starts) writes what it was
//                                   given to $QM_PROBE_RECORD and ends
//
// TRIGGER: page-web, page-tor, menu-off, menu-on, tray, page:COMMAND:ARGS
// (any page call, its arguments as JSON); and, before a page
// switch to web, upgrade-self (puts a copy of its executable in place of the
// file, as a package upgrade does: copy, then rename over it) or unstartable
// (an environment too large for any new program, so the new instance cannot
// start).

#include "app/entry.hpp"
#include "mode/relaunch.hpp"
#include "shell/memory/memory_backend.hpp"
#include "tor/tor.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

int record_relaunch(int argc, char** argv) {
    const char* out = std::getenv("QM_PROBE_RECORD");
    if (!out)
        return 3;
    // The descriptors we were given, listed before we open any of our own.
    std::string open_fds;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(fds))
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(fds))
                open_fds += std::string("fd ") + entry->d_name + "\n";
        closedir(fds);
    }
    std::ofstream record(out);
    std::error_code ignored;
    record << "exe " << std::filesystem::read_symlink("/proc/self/exe", ignored).string() << "\n";
    record << "arg0 " << argv[0] << "\n"; // the toolkit names the program after it
    for (int i = 1; i < argc; ++i)
        record << "arg " << argv[i] << "\n";
    record << open_fds;
    if (const char* settings = std::getenv("QM_PROBE_SETTINGS")) {
        std::ifstream in(settings);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        record << "settings " << (in ? text : std::string("(none)")) << "\n";
    }
    if (const char* pid_file = std::getenv("QM_PROBE_TOR_PID_FILE")) {
        std::ifstream in(pid_file);
        int pid = 0;
        in >> pid;
        record << "tor_alive " << (pid > 0 && kill(pid, 0) == 0 ? "yes" : "no") << "\n";
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (qm::has_relaunch_flag({argv, std::size_t(argc)}))
        return record_relaunch(argc, argv);
    if (argc < 3)
        return 2;
    const std::filesystem::path dir = argv[1];
    const std::string trigger = argv[2];

    // Made on the main thread, read by the trigger's.
    std::atomic<qm::shell::MemoryBackend*> made{nullptr};
    auto make_backend = [&] {
        auto folders = qm::shell::MemoryBackend::Folders{dir / "resources", dir / "config", dir / "local"};
        auto owned = std::make_unique<qm::shell::MemoryBackend>(folders);
        made = owned.get();
        return owned;
    };
    // The trigger fires once the loop runs, as a user's click would.
    std::thread([&] {
        qm::shell::MemoryBackend* backend = nullptr;
        while (!(backend = made.load()))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // In Tor mode, wait until the stand-in Tor runs, so the switch has one to stop.
        if (const char* pid_file = std::getenv("QM_PROBE_TOR_PID_FILE"))
            while (!std::filesystem::exists(pid_file))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        backend->post([&trigger, backend] {
            if (trigger == "upgrade-self") {
                auto self = std::filesystem::read_symlink("/proc/self/exe");
                auto upgrade = self.string() + ".new";
                std::filesystem::copy_file(self, upgrade);
                std::filesystem::rename(upgrade, self);
            }
            if (trigger == "unstartable") // one string above the kernel's 128 KiB limit: exec fails
                setenv("QM_PROBE_TOO_LARGE", std::string(200 * 1024, 'x').c_str(), 1);
            if (trigger == "page-web" || trigger == "upgrade-self" || trigger == "unstartable")
                backend->page_call("quillmere://localhost", "switch_mode", R"({"tor":false})");
            else if (trigger == "page-tor")
                backend->page_call("quillmere://localhost", "switch_mode", R"({"tor":true})");
            else if (trigger == "menu-off")
                backend->click("conn_tor_off");
            else if (trigger == "menu-on")
                backend->click("conn_tor_on");
            else if (trigger == "tray")
                backend->click("tor");
            else if (trigger.starts_with("page:")) {
                auto command = trigger.substr(5, trigger.find(':', 5) - 5);
                backend->page_call("quillmere://localhost", command, trigger.substr(6 + command.size()));
            }
        });
    }).detach();
    return qm::run_program({argv, std::size_t(argc)}, make_backend);
}
