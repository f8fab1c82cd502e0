#include "app/entry.hpp"

#include "app/setup.hpp"
#include "base/timeline.hpp"
#include "commands/commands.hpp"
#include "config/context.hpp"
#include "mode/relaunch.hpp"
#include "tor/stop.hpp"
#include "tor/tor.hpp"
#include "window/events.hpp"

#include <memory>
#include <thread>

namespace qm {

namespace {

int build_failed(shell::Backend& desktop, const std::string& message) {
    desktop.report_fatal("error while building Quillmere desktop app: " + message);
    return start_failure_status;
}

} // namespace

void register_program(shell::Builder& builder, TorHandle tor, std::chrono::milliseconds lock_wait) {
    // Filled by whichever comes first; both run on the main thread.
    auto plan = std::make_shared<StartPlan>();
    builder.single_instance(on_second_instance, lock_wait)
        .manage(std::move(tor))
        .page_commands(page_commands())
        .on_instance_locked([plan](const shell::AppHandle& app) { prepare_start(app, *plan); })
        .setup([plan](shell::App& app) { return setup(app, *plan); })
        .on_window_event(on_window_event);
}

int run_program(std::span<const char* const> argv, const BackendFactory& make_backend) {
    timeline::mark("main");
    // Nothing exists yet during the wait: no guard, no state, no window.
    const bool relaunched = has_relaunch_flag(argv);
    if (relaunched)
        std::this_thread::sleep_for(relaunch_wait);

    auto tor = std::make_shared<Tor>();

    auto backend = make_backend();
    timeline::mark("backend made");
    shell::Backend& desktop = *backend; // the builder's core keeps it alive
    shell::Builder builder(std::move(backend));
    register_program(builder, tor, relaunched ? relaunch_lock_wait : std::chrono::milliseconds(0));

    auto context = config::make_context();
    if (!context)
        return build_failed(desktop, context.message());
    auto built = std::move(builder).build(std::move(*context));
    // A Tor started once the lock was held ends with a build that fails
    // after it (the display) or turns out second (the bus name).
    if (!built) {
        end_tor(*tor);
        return build_failed(desktop, built.message());
    }
    if (built->role == shell::Builder::Built::Role::second_instance) {
        end_tor(*tor);
        return 0;
    }
    timeline::mark("built: display, instance lock, bus name");
    return built->app->run(on_run_event);
}

} // namespace qm
