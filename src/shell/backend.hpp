#pragma once
// What a platform backend provides to the shared shell logic. Each backend
// (GTK, in-memory) implements this once; AppCore calls it.
//
// Unless a method says otherwise, it is called on the loop thread only.

#include "base/result.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qm::shell {

// What the backend calls back into: the shared logic of AppCore.
class BackendEvents {
public:
    virtual ~BackendEvents() = default;
    // The single-instance lock file is held: this start is the primary one,
    // whatever the display and the bus turn out to be. Called at most once,
    // on the main thread, before the display is opened; a backend that cannot
    // tell so early never calls it.
    virtual void instance_locked() {}
    virtual void loop_ready() = 0;   // run the setup hook, then RunEvent::ready
    virtual void loop_exiting() = 0; // RunEvent::exit
    virtual void window_event(const std::string& label, WindowEvent& event) = 0;
    virtual void menu_event(const std::string& id) = 0; // after the mark was flipped
    virtual void second_instance(std::vector<std::string> args, std::string cwd) = 0;
    // A page call; origin is the calling document's own origin ("null" when opaque).
    virtual void page_call(const std::string& origin, PageCall call, Reply reply) = 0;
    // An embedded asset by key; empty when there is none.
    virtual std::string_view asset(std::string_view key) const = 0;
};

// The click rule every backend follows, so that one rule is tested: a
// disabled item does nothing (a menu client over D-Bus can still click one);
// a check item takes its new mark; then the handlers hear the id. `shown` is
// whether the toolkit shows the item enabled; `new_mark` is the mark after
// the click (the toolkit may have flipped it already).
void deliver_click(BackendEvents& events, const MenuItem& item, Enabled shown);
void deliver_click(BackendEvents& events, const CheckMenuItem& item, Enabled shown, bool new_mark);

class Backend {
public:
    virtual ~Backend() = default;

    // Sets up the single-instance guard when `guard` is set, waiting up to
    // `lock_wait` for a running instance to let go first; with the lock file
    // held, tells events.instance_locked() before it opens the display. Returns
    // Role::second_instance after handing the command line over (or failing
    // to); the process then ends with status 0.
    enum class Guard { none, single_instance };
    virtual Result<Builder::Built::Role> init(const Context& context, Guard guard,
                                              std::chrono::milliseconds lock_wait, BackendEvents& events) = 0;

    // Runs the loop; calls events.loop_ready() once it runs and
    // events.loop_exiting() once before it ends. Returns the exit status.
    virtual int run() = 0;

    // Any thread.
    virtual void post(std::function<void()> fn) = 0;
    virtual bool on_loop_thread() const = 0;
    virtual void request_exit(int status) = 0;
    // Ends start-up at once: no window stays, the process ends with status.
    virtual void abandon(int status) = 0;
    // Tells the user why start-up cannot go on: the standard error stream,
    // and whatever else the desktop shows such texts with.
    virtual void report_fatal(const std::string& text) {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }

    virtual Result<void> create_window(const WindowSpec& spec) = 0;
    virtual Result<void> show(const std::string& label) = 0;
    virtual Result<void> hide(const std::string& label) = 0;
    virtual Result<void> unminimize(const std::string& label) = 0;
    virtual Result<void> focus(const std::string& label) = 0;
    virtual Result<void> navigate(const std::string& label, const std::string& url) = 0;
    // Leads the view back to its service's start address when it shows
    // another site (web_rules.hpp: away_from_service); else does nothing. A
    // backend whose view cannot tell its address does nothing at all: a view
    // that still shows the connecting page must not be led past Tor's start.
    virtual Result<void> return_to_service(const std::string& label) {
        return fail("the window \"" + label + "\" cannot go back to the service on this desktop");
    }
    // Whether return_to_service is carried out here (the menu offers it only then).
    virtual bool can_return_to_service() const { return false; }
    // Hands `value_json` to the local page's listeners of `event`
    // (`__QUILLMERE_BRIDGE__.listen`), when the window's main frame shows the
    // local page; a page of any other origin hears nothing, and the result is
    // a failure. A backend that cannot reach its page fails too: the page
    // learns the same through its own calls, only later.
    virtual Result<void> tell_page(const std::string& label, const std::string& event,
                                   const std::string& value_json) {
        (void)event;
        (void)value_json;
        return fail("the window \"" + label + "\" cannot be told anything on this desktop");
    }

    virtual Result<void> set_menu(const Menu& menu) = 0;
    virtual Result<void> create_tray(const TraySpec& spec) = 0;
    // Whether a notification area shows the tray icon now.
    virtual bool tray_shown() const = 0;

    // Any thread.
    virtual Result<std::filesystem::path> resource_dir() const = 0;
    virtual Result<std::filesystem::path> config_dir() const = 0;
    virtual Result<std::filesystem::path> local_data_dir() const = 0;
};

} // namespace qm::shell
