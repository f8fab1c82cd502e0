#include "commands/switch_mode.hpp"

#include "mode/relaunch.hpp"
#include "mode/settings.hpp"
#include "os/this_process.hpp"
#include "tor/stop.hpp"

namespace qm {

void start_relaunched_instance(const std::filesystem::path& exe, std::optional<std::string> name) {
    os::SpawnOptions options;
    options.program = exe;
    options.arg0 = std::move(name);
    options.args = {std::string(relaunch_flag)};
    options.parent_death = os::ParentDeath::ignore; // the new instance outlives us
    // The Process is dropped at once: we keep no handle and never wait for it.
    (void)os::spawn(options);
}

void switch_mode(const shell::AppHandle& app, Mode tor) {
    Settings settings = read_settings(app);
    settings.mode = tor;
    switch_settings(app, settings);
}

void switch_settings(const shell::AppHandle& app, const Settings& settings) {
    write_settings(app, settings);
    stop_tor(app);
    start_relaunched_instance(os::running_executable(), os::invocation_name());
    app.exit(0);
}

} // namespace qm
