#pragma once
// The desktop shell: what the program needs from a desktop to exist on it.
//
// The program describes itself to a Builder (handlers, managed state, the
// application context), builds an App and runs its event loop. Everything
// platform-specific lives behind Backend; this file and shell.cpp hold the
// logic every backend shares (registration order, managed state, the command
// bridge's permission rule, menu-event fan-out).
//
// Threads: one thread runs the event loop (the "loop thread"); every handler
// registered here runs on it, one event at a time, unless its comment says
// otherwise. Calls marked "any thread" may be made from any thread; the rest
// belong to the loop thread.

#include "base/result.hpp"
#include "shell/context.hpp"
#include "shell/menu.hpp"
#include "shell/web_rules.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace qm::shell {

class Backend;
class AppCore;
class AppHandle;
class App;

// ---------------------------------------------------------------- windows

struct Size {
    int width = 0;
    int height = 0;
};

enum class Placement { default_position, centered };

// Where a web view starts: a path among the embedded assets, served under
// the local origin, or an outside URL.
struct StartUrl {
    enum class Kind { app_asset, external };
    Kind kind = Kind::app_asset;
    std::string value; // asset path ("index.html") or an absolute URL

    static StartUrl app(std::string path) { return {Kind::app_asset, std::move(path)}; }
    static StartUrl external(std::string url) { return {Kind::external, std::move(url)}; }
};

struct WindowSpec {
    std::string label;
    StartUrl url;
    std::string title;
    Size inner_size;
    std::optional<Size> min_inner_size;
    Placement placement = Placement::default_position;
    // The web view's profile folder: cookies, storage and cache live here.
    std::optional<std::filesystem::path> data_directory;
    // Proxy URL for everything the web view loads ("socks5://127.0.0.1:PORT").
    std::optional<std::string> proxy;
    // The service the window shows and how it is reached: what its pages may
    // do beyond showing themselves (web_rules.hpp).
    ServiceSite site;
};

// A window found by its label. Copyable and cheap; it keeps no window alive.
// navigate() may be called from any thread and is carried out on the loop
// thread; the other operations are carried out at once when called on the
// loop thread and posted there otherwise. All are best effort and report
// nothing: a window that has gone by then is left alone.
class Window {
public:
    Window(std::shared_ptr<AppCore> core, std::string label);

    const std::string& label() const { return m_label; }
    // The application the window belongs to.
    AppHandle app() const;

    void show() const;
    void hide() const;
    void unminimize() const;
    void set_focus() const;
    // Asks the web view to load `url`. Any thread; does not wait for the load.
    void navigate(std::string url) const;
    // Back to the service's own start address, if the view shows another site.
    void return_to_service() const;
    // Hands `value_json` to the local page's listeners of `event`, if the view
    // still shows the local page. Any thread; always posted, so it reaches the
    // view before a navigate() asked after it.
    void tell_page(std::string event, std::string value_json) const;

private:
    std::shared_ptr<AppCore> m_core;
    std::string m_label;
};

// The window events the program acts on; backends report no others.
enum class WindowEventKind { close_requested };

class WindowEvent {
public:
    explicit WindowEvent(WindowEventKind kind) : m_kind(kind) {}
    WindowEventKind kind() const { return m_kind; }
    // Refuses a close request; the window stays.
    void prevent_close() { m_close_prevented = true; }
    bool close_prevented() const { return m_close_prevented; }

private:
    WindowEventKind m_kind;
    bool m_close_prevented = false;
};

// ------------------------------------------------------------------ events

enum class RunEvent {
    ready,          // the loop is running; the setup hook has just run
    exit_requested, // someone asked for the end; it is never refused here
    exit,           // the final exit event, once, before the shell cleans up
};

// ------------------------------------------------------------ page commands

// One call from a page through the command bridge, after the bridge's
// permission rule has let it through.
struct PageCall {
    std::string command;
    std::string args_json; // the arguments object as JSON text ("{}" when none)
};

// The one-shot answer to a page call. The page's promise resolves with the
// JSON value given to resolve(), or rejects with the text given to reject().
// A Reply that is dropped unanswered rejects the call, so no promise hangs.
class Reply {
public:
    using Sink = std::function<void(bool ok, std::string payload)>;
    explicit Reply(Sink sink) : m_sink(std::move(sink)) {}
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void resolve(std::string json);
    void reject(std::string message);
    bool answered() const { return !m_sink; }

private:
    Sink m_sink;
};

// Serves one page call of its command. Runs on the loop thread.
using CommandHandler = std::function<void(const AppHandle&, const PageCall&, Reply&)>;

// The program's page commands by exact name: the one table the bridge both
// allows and dispatches by. Nothing else may be called.
struct PageCommand {
    std::string name;
    CommandHandler handler;
};
using PageCommands = std::vector<PageCommand>;

using SetupHook = std::function<Result<void>(App&)>;
using InstanceLockedHook = std::function<void(const AppHandle&)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent)>;
using SecondInstanceHandler =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;
using MenuEventHandler = std::function<void(const AppHandle&, std::string_view id)>;

// ----------------------------------------------------------------- tray

struct TraySpec {
    LazyImage icon;
    std::string tooltip;
    Menu menu;
    MenuEventHandler handler;
};

// --------------------------------------------------------- the application

// The running application, seen from a handler. Copyable; a copy may move to
// another thread. Which calls are safe from any thread is said on each.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}

    // Managed state registered with Builder::manage<T>; null when none. Any thread.
    template <class T> const T* state() const { return static_cast<const T*>(state_by_type(typeid(T))); }

    // The window with this label, if it exists. Any thread.
    std::optional<Window> get_window(std::string_view label) const;

    // Folders. Any thread.
    Result<std::filesystem::path> resource_dir() const;
    Result<std::filesystem::path> config_dir() const;     // roaming data folder
    Result<std::filesystem::path> local_data_dir() const; // local data folder

    const Context& context() const;

    // Asks the loop to end with this exit status. Returns at once. Any thread.
    void exit(int status) const;

    // Runs fn on the loop thread, soon. Any thread.
    void post(std::function<void()> fn) const;

    // Loop thread only.
    Result<Window> create_window(WindowSpec spec) const;
    Result<void> set_menu(Menu menu) const; // the application-wide menu bar
    void on_menu_event(MenuEventHandler handler) const;
    Result<void> build_tray(TraySpec spec) const; // registers spec.handler after earlier ones
    // Whether a notification area shows the tray icon now; it may come and go.
    bool tray_shown() const;
    // Whether this desktop's windows can go back to their service (Window::return_to_service).
    bool can_return_to_service() const;

private:
    const void* state_by_type(std::type_index type) const;
    std::shared_ptr<AppCore> m_core;
};

class App {
public:
    explicit App(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}
    AppHandle handle() const { return AppHandle(m_core); }
    // Runs the event loop until an exit is requested; returns the exit status.
    int run(RunEventHandler on_run_event);

private:
    std::shared_ptr<AppCore> m_core;
};

// Collects the program's registrations, then builds the application.
class Builder {
public:
    explicit Builder(std::unique_ptr<Backend> backend);
    ~Builder();
    Builder(Builder&&) noexcept;

    // A start that finds the guard's lock held waits up to `lock_wait` for it
    // before it counts as a second instance.
    Builder& single_instance(SecondInstanceHandler handler,
                             std::chrono::milliseconds lock_wait = std::chrono::milliseconds(0));
    template <class T> Builder& manage(T value) {
        return manage_erased(typeid(T), std::make_shared<T>(std::move(value)));
    }
    Builder& page_commands(PageCommands commands);
    Builder& setup(SetupHook hook);
    // Runs on the main thread, during build(), once the single-instance lock
    // file is held and before the display is opened: work that needs neither
    // may start here. The build can still fail or count as second after it;
    // a backend that cannot tell so early never runs it.
    Builder& on_instance_locked(InstanceLockedHook hook);
    Builder& on_window_event(WindowEventHandler handler);

    // Builds the application with its context. A second instance hands its
    // command line to the running one and gets Built::second_instance; the
    // caller then ends with status 0.
    struct Built;
    Result<Built> build(Context context) &&;

private:
    Builder& manage_erased(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<AppCore> m_core;
    bool m_built_app = false; // then the App ends the backend, in App::run
};

struct Builder::Built {
    enum class Role { primary, second_instance };
    Role role;
    std::optional<App> app; // set for the primary
};

// ------------------------------------------------- the command bridge's rule

// The one origin whose pages may call the program's commands: the embedded
// assets' origin. Every other page, local scheme or not, may call nothing.
inline constexpr std::string_view local_scheme = "quillmere";
inline constexpr std::string_view local_origin = "quillmere://localhost";

struct CallDecision {
    bool allowed = false;
    std::string reason;                   // why it was rejected, for the page's promise
    const PageCommand* command = nullptr; // the allowed command's entry
};

// Decides one page call by the caller's origin and the command's name.
CallDecision decide_call(const PageCommands& commands, std::string_view caller_origin,
                         std::string_view command);

// The URL under which the shell serves an embedded asset path.
std::string local_url(std::string_view asset_path);

// ------------------------------------------------- where a web view may go

// Who started a navigation: the program (its start address, Window::navigate)
// or a page (a link, a script, a step in history, the back and forward keys
// and buttons, which act for the page on screen).
enum class NavigationSource { program, page };

// Whether a web view that shows current_url may go to target_url. The local
// scheme is the program's: the program loads its page there, and that page
// may load its own frames; no navigation started from anywhere else leads
// there, so nothing can bring the connecting page back once the view left it.
bool may_navigate(std::string_view target_url, std::string_view current_url, NavigationSource source);

// Whether url lies on the local origin (the embedded assets' address).
bool on_local_origin(std::string_view url);

} // namespace qm::shell
