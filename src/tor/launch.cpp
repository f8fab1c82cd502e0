#include "tor/launch.hpp"

#include "base/timeline.hpp"
#include "bridges/bridge_line.hpp"
#include "bridges/builtin.hpp"
#include "config/context.hpp"
#include "os/files.hpp"
#include "os/folders.hpp"
#include "os/path_text.hpp"
#include "os/process.hpp"
#include "os/this_process.hpp"

#include <algorithm>
#include <cctype>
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

// Tor's own default list of long-lived ports, with the onion's port: the
// chat page holds its connection all day, and Tor keeps the circuits of an
// onion service with a long-lived port ready on stable relays, counting them
// as what it needs. Without the port in the list, an onion request that
// arrives before Tor's first look at what it needs (the warm-up at 75 %)
// leaves Tor building a circuit a second for some 15 s, none of which it
// counts (bench/README.md).
std::string long_lived_ports() {
    return "21,22,706,1863,5050,5190,5222,5223,6523,6667,6697,8300," + std::to_string(config::onion_port);
}

// Whether a torrc of the user's sets an option (Tor's names ignore case).
bool user_sets(const fs::path& torrc, std::string_view option) {
    auto text = os::read_file(torrc, 1 << 20);
    if (!text)
        return false;
    auto same_letters = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos || line.size() - start < option.size())
            continue;
        auto name = line.substr(start, option.size());
        auto after = start + option.size();
        if (std::equal(name.begin(), name.end(), option.begin(), option.end(), same_letters) &&
            (after == line.size() || std::isspace(static_cast<unsigned char>(line[after]))))
            return true;
    }
    return false;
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
    // On the command line the list would replace the user's own.
    if (!user_sets(data / "torrc", "LongLivedPorts") && !user_sets(data / "torrc-defaults", "LongLivedPorts"))
        options.args.insert(options.args.end(), {"--LongLivedPorts", long_lived_ports()});
    options.working_dir = bin;
    options.stdin_mode = os::Stdio::null;
    options.stdout_mode = os::Stdio::pipe;
    options.stderr_mode = os::Stdio::null;
    // Tor must not outlive us, whatever way we end.
    options.parent_death = os::ParentDeath::kill_child;
    options.console = os::ConsoleWindow::none;
    return options;
}

Result<std::vector<bridges::BridgeLine>> chosen_lines(const bridges::BridgeChoice& choice,
                                                      const fs::path& resources) {
    using bridges::BridgeSet;
    if (choice.set == BridgeSet::own) {
        std::vector<bridges::BridgeLine> usable;
        std::string first_error;
        for (const std::string& line : choice.lines) {
            auto parsed = bridges::parse_bridge_line(line);
            if (parsed)
                usable.push_back(std::move(*parsed));
            else if (first_error.empty())
                first_error = parsed.message();
        }
        if (usable.empty())
            return fail(first_error.empty()
                            ? "No bridge lines are saved. Add a bridge, or connect without one."
                            : "None of your bridge lines can be used: " + first_error);
        return usable;
    }
    const char* name = choice.set == BridgeSet::obfs4 ? "obfs4" : "Snowflake";
    auto text = os::read_file(resources / bridges::builtin_file_name, bridges::builtin_max_bytes);
    if (!text)
        return launch_failure(
            std::string("The built-in ") + name + " bridges are missing from this install (", text.message());
    auto builtin = bridges::parse_builtin_bridges(*text);
    auto lines = choice.set == BridgeSet::obfs4 ? builtin.obfs4 : builtin.snowflake;
    if (lines.empty())
        return fail(std::string("This install has no built-in ") + name + " bridges.");
    return lines;
}

} // namespace

Result<std::vector<std::string>> bridge_arguments(const bridges::BridgeChoice& choice,
                                                  const fs::path& resources, const fs::path& bin) {
    using bridges::Transport;
    if (choice.set == bridges::BridgeSet::none)
        return std::vector<std::string>{};
    auto lines = chosen_lines(choice, resources);
    if (!lines)
        return lines.error();

    std::vector<std::string> args = {"--UseBridges", "1"};
    std::string missing;
    std::vector<bridges::BridgeLine> usable;
    for (Transport transport : {Transport::plain, Transport::obfs4, Transport::snowflake}) {
        auto uses = [&](const bridges::BridgeLine& line) { return line.transport == transport; };
        if (std::none_of(lines->begin(), lines->end(), uses))
            continue;
        if (transport != Transport::plain) {
            std::string program = os::program_file_name(bridges::transport_program(transport));
            std::error_code error;
            if (!fs::is_regular_file(bin / program, error)) {
                missing = program;
                continue; // its bridges cannot be used
            }
            // Relative to Tor's working folder: Tor splits this option at
            // spaces, which a user's folder may hold.
#ifdef _WIN32
            std::string path = program;
#else
            std::string path = "./" + program;
#endif
            args.push_back("--ClientTransportPlugin");
            args.push_back(std::string(bridges::transport_name(transport)) + " exec " + path);
        }
        std::copy_if(lines->begin(), lines->end(), std::back_inserter(usable), uses);
    }
    if (usable.empty())
        return fail("The bridge program " + missing + " is missing from this install.");
    for (const auto& line : usable) {
        args.push_back("--Bridge");
        args.push_back(line.text);
    }
    return args;
}

Result<os::Process> launch_tor(const shell::AppHandle& app, std::uint16_t port,
                               const bridges::BridgeChoice& bridges) {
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

    auto bridge_args = bridge_arguments(bridges, *resources, bin);
    if (!bridge_args)
        return bridge_args.error();
    auto options = tor_spawn_options(bin, data, port);
    options.args.insert(options.args.end(), bridge_args->begin(), bridge_args->end());
    auto started = os::spawn(options);
    if (!started)
        return launch_failure("Tor did not start (", started.message());
    timeline::mark("tor spawned");
    return started;
}

} // namespace qm
