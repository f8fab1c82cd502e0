#include "shell/shell.hpp"

#include "base/timeline.hpp"
#include "shell/app_core.hpp"
#include "shell/backend.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace qm::shell {

// ---------------------------------------------------------------- LazyImage

struct LazyImage::State {
    // Called by get() alone, on first use, so an image that nobody asks for is never drawn.
    std::function<Image()> draw;
    std::once_flag once;
    Image image;
};

LazyImage::LazyImage(std::function<Image()> draw) : m_state(std::make_shared<State>()) {
    m_state->draw = std::move(draw);
}

const Image& LazyImage::get() const {
    // Static because get() returns a reference: an object without state still has to refer to an
    // image that outlives the call.
    static const Image none;
    if (!m_state)
        return none;
    // Several threads may ask first at the same time: one draws, the others wait for the image. If
    // draw throws, the flag stays unset and the next get() tries again.
    std::call_once(m_state->once, [this] { m_state->image = m_state->draw(); });
    return m_state->image;
}

// ------------------------------------------------------------------ Version

std::string Version::text() const {
    // With 1, 2, 3, the pre-release "rc.1" and the build "7" this gives "1.2.3-rc.1+7"; an empty
    // part takes its separator with it.
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty())
        out += "-" + pre_release;
    if (!build.empty())
        out += "+" + build;
    return out;
}

// ------------------------------------------------------------ CheckMenuItem

CheckMenuItem::CheckMenuItem(std::string id, std::string text, Enabled enabled, Checked checked)
    : m_state(std::make_shared<State>(
          State{std::move(id), std::move(text), enabled, checked == Checked::yes, {}})) {}

void CheckMenuItem::set_checked(bool checked) const {
    // Stored before the view is told, so a view that reads the item back sees the new mark. With
    // no view attached only the stored mark changes.
    m_state->checked = checked;
    if (m_state->view)
        m_state->view(checked);
}

// ------------------------------------------------------------ menu clicks

void deliver_click(BackendEvents& events, const MenuItem& item, Enabled shown) {
    if (shown == Enabled::no)
        return;
    events.menu_event(item.id);
}

void deliver_click(BackendEvents& events, const CheckMenuItem& item, Enabled shown, bool new_mark) {
    if (shown == Enabled::no)
        return;
    // AppCore::menu_event() runs the handlers before it returns, so the item must take its new
    // mark first; otherwise a handler would read the old one.
    item.mark_from_user(new_mark);
    events.menu_event(item.id());
}

// -------------------------------------------------------------------- Reply

Reply& Reply::operator=(Reply&& other) noexcept {
    // Assigning a reply to itself must not reject the call it still has to answer.
    if (this != &other) {
        // Overwriting m_sink would leave the earlier call without an answer, so that call is
        // rejected first. The operator is noexcept: a sink that throws here ends the process.
        if (m_sink)
            m_sink(false, "the call was dropped unanswered");
        m_sink = std::move(other.m_sink);
        // A moved-from std::function may hold anything, so it is emptied by hand; otherwise the
        // destructor of other could answer the same call again.
        other.m_sink = nullptr;
    }
    return *this;
}

Reply::~Reply() {
    if (m_sink)
        m_sink(false, "the call was dropped unanswered");
}

void Reply::resolve(std::string json) {
    // Emptied before the sink runs, so the first answer wins: a later resolve() or reject(), the
    // destructor, or a sink that comes back to this object finds nothing to call.
    if (auto sink = std::exchange(m_sink, nullptr))
        sink(true, std::move(json));
}

void Reply::reject(std::string message) {
    if (auto sink = std::exchange(m_sink, nullptr))
        sink(false, std::move(message));
}

// --------------------------------------------------------------- the bridge

CallDecision decide_call(const PageCommands& commands, std::string_view caller_origin,
                         std::string_view command) {
    // An exact comparison with an origin, not a URL: even a trailing slash makes it fail. It comes
    // before the lookup, so a foreign page gets the same reason whether or not the command exists.
    if (caller_origin != local_origin)
        return {false, "this page may not call the app"};
    // The first entry with the exact name wins; a later duplicate is never reached.
    auto known = std::find_if(commands.begin(), commands.end(),
                              [&](const PageCommand& entry) { return entry.name == command; });
    // An entry without a handler counts as unknown, which lets page_call() invoke the handler of
    // an allowed call without testing it.
    if (known == commands.end() || !known->handler)
        return {false, "unknown command: " + std::string(command)};
    // Points into the caller's table, so the decision must be used before that table changes or
    // goes away.
    return {true, {}, &*known};
}

std::string local_url(std::string_view asset_path) {
    while (!asset_path.empty() && asset_path.front() == '/')
        asset_path.remove_prefix(1);
    return std::string(local_origin) + "/" + std::string(asset_path);
}

// --------------------------------------------------------------- navigation

namespace {

bool is_local_scheme(std::string_view url) {
    // The scheme has nine characters, so the colon must stand at index 9. "quillmere2:x" has a '2'
    // there and fails; the length test keeps that index in range.
    if (url.size() <= local_scheme.size() || url[local_scheme.size()] != ':')
        return false;
    // URL schemes ignore case, so "QuillMere:" matches too; local_scheme itself must stay lower
    // case for this. The cast is needed because std::tolower is undefined for negative char
    // values.
    for (std::size_t i = 0; i < local_scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != local_scheme[i])
            return false;
    return true;
}

} // namespace

bool on_local_origin(std::string_view url) {
    if (url.substr(0, local_origin.size()) != local_origin)
        return false;
    return url.size() == local_origin.size() ||
           std::string_view("/?#").find(url[local_origin.size()]) != std::string_view::npos;
}

bool may_navigate(std::string_view target_url, std::string_view current_url, NavigationSource source) {
    // Only a page heading for the local scheme needs a closer look. The target is matched without
    // regard to case but the current address exactly, so an unusual spelling on either side ends
    // in refusal rather than permission.
    if (source == NavigationSource::program || !is_local_scheme(target_url))
        return true;
    return on_local_origin(current_url);
}

// ------------------------------------------------------------------- Window

Window::Window(std::shared_ptr<AppCore> core, std::string label)
    : m_core(std::move(core)), m_label(std::move(label)) {}

namespace {

Error shell_ended() {
    return fail("the desktop shell has ended");
}

// Runs op at once on the loop thread, or posts it there from any other. The
// backend's result is dropped either way: these operations are best effort,
// and do nothing once the shell has ended.
void on_loop(AppCore& core, std::function<Result<void>()> op) {
    // On the loop thread op runs only after with_backend() has returned. It may dispatch messages
    // that come back into with_backend(), and a shared mutex must not be locked twice by one
    // thread.
    bool here = false;
    (void)core.with_backend([&](Backend& backend) {
        here = backend.on_loop_thread();
        if (!here)
            backend.post([op] { (void)op(); });
    });
    if (here)
        (void)op();
}

Result<std::filesystem::path> folder(const AppCore& core,
                                     Result<std::filesystem::path> (Backend::*which)() const) {
    // Starts as the error, which therefore stands when with_backend() finds no backend and never
    // calls the function.
    Result<std::filesystem::path> out = shell_ended();
    (void)core.with_backend([&](Backend& backend) { out = (backend.*which)(); });
    return out;
}

} // namespace

AppHandle Window::app() const {
    return AppHandle(m_core);
}

void Window::show() const {
    // The closure owns its label and a share of the core because it may run after this Window is
    // gone. The three operations below do the same.
    on_loop(*m_core, [core = m_core, label = m_label] { return core->backend().show(label); });
}

void Window::hide() const {
    on_loop(*m_core, [core = m_core, label = m_label] { return core->backend().hide(label); });
}

void Window::unminimize() const {
    on_loop(*m_core, [core = m_core, label = m_label] { return core->backend().unminimize(label); });
}

void Window::set_focus() const {
    on_loop(*m_core, [core = m_core, label = m_label] { return core->backend().focus(label); });
}

void Window::navigate(std::string url) const {
    // Always posted, so a caller on another thread never waits for the load
    // and a caller on the loop thread never re-enters the web view.
    (void)m_core->with_backend([&](Backend& backend) {
        backend.post([core = m_core, label = m_label, url = std::move(url)] {
            (void)core->backend().navigate(label, url);
        });
    });
}

void Window::tell_page(std::string event, std::string value_json) const {
    (void)m_core->with_backend([&](Backend& backend) {
        backend.post(
            [core = m_core, label = m_label, event = std::move(event), value = std::move(value_json)] {
                // On the timeline, what the page was told can be read back
                // however briefly it stood ("page told <value>").
                if (core->backend().tell_page(label, event, value) && timeline::enabled())
                    timeline::mark("page told " + value);
            });
    });
}

void Window::return_to_service() const {
    on_loop(*m_core, [core = m_core, label = m_label] { return core->backend().return_to_service(label); });
}

// ---------------------------------------------------------------- AppHandle

const void* AppHandle::state_by_type(std::type_index type) const {
    // Finds the exact type only: a value registered as a derived class is not found under its
    // base. No lock is taken, so the map must be complete before other threads read it.
    auto it = m_core->managed.find(type);
    return it == m_core->managed.end() ? nullptr : it->second.get();
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
    if (!m_core->window_exists(label))
        return std::nullopt;
    return Window(m_core, std::string(label));
}

Result<std::filesystem::path> AppHandle::resource_dir() const {
    return folder(*m_core, &Backend::resource_dir);
}
Result<std::filesystem::path> AppHandle::config_dir() const {
    return folder(*m_core, &Backend::config_dir);
}
Result<std::filesystem::path> AppHandle::local_data_dir() const {
    return folder(*m_core, &Backend::local_data_dir);
}
const Context& AppHandle::context() const {
    return m_core->context();
}
void AppHandle::exit(int status) const {
    (void)m_core->with_backend([&](Backend& backend) { backend.request_exit(status); });
}
void AppHandle::post(std::function<void()> fn) const {
    (void)m_core->with_backend([&](Backend& backend) { backend.post(std::move(fn)); });
}

Result<Window> AppHandle::create_window(WindowSpec spec) const {
    // Checked here, before the backend is asked, because the Win32 backend would reuse the map
    // entry of a label it already has.
    if (m_core->window_exists(spec.label))
        return fail("a window labelled \"" + spec.label + "\" already exists");
    if (auto made = m_core->backend().create_window(spec); !made)
        return made.error();
    // Recorded only after success, so a failed attempt leaves the label free. Until this line
    // get_window() does not find the new window.
    m_core->add_window(spec.label);
    return Window(m_core, spec.label);
}

Result<void> AppHandle::set_menu(Menu menu) const {
    // Reaches the backend without with_backend(): this belongs to the loop thread, the same thread
    // on which App::run() later destroys the backend.
    return m_core->backend().set_menu(menu);
}

void AppHandle::on_menu_event(MenuEventHandler handler) const {
    m_core->add_menu_handler(std::move(handler));
}

Result<void> AppHandle::build_tray(TraySpec spec) const {
    if (auto made = m_core->backend().create_tray(spec); !made)
        return made.error();
    // Registered only once the tray exists, so a failed call leaves no handler behind. An empty
    // handler must stay out, since menu_event() calls each entry untested.
    if (spec.handler)
        m_core->add_menu_handler(std::move(spec.handler));
    return success();
}

bool AppHandle::tray_shown() const {
    return m_core->backend().tray_shown();
}

bool AppHandle::can_return_to_service() const {
    return m_core->backend().can_return_to_service();
}

// ---------------------------------------------------------------------- App

int App::run(RunEventHandler on_run_event) {
    // Must be set before the loop starts, because loop_ready() sends RunEvent::ready from inside
    // run().
    m_core->run_event_handler = std::move(on_run_event);
    int status = m_core->backend().run();
    // Here, on the loop thread, and not wherever the last handle goes.
    m_core->end_backend();
    return status;
}

// ------------------------------------------------------------------ Builder

Builder::Builder(std::unique_ptr<Backend> backend) : m_core(std::make_shared<AppCore>(std::move(backend))) {}
Builder::~Builder() {
    // A build that made no application (it failed, or this start is the
    // second) leaves the backend to us: it ends here, on the thread that
    // built, even while another thread (a Tor started early) holds a handle.
    if (m_core && !m_built_app)
        m_core->end_backend();
}
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::single_instance(SecondInstanceHandler handler, std::chrono::milliseconds lock_wait) {
    // Setting the handler is also what asks for the guard: build() chooses single_instance by its
    // presence.
    m_core->second_instance_handler = std::move(handler);
    m_core->instance_lock_wait = lock_wait;
    return *this;
}

Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
    m_core->managed.emplace(type, std::move(value)); // the first registration of a type stays
    return *this;
}

Builder& Builder::page_commands(PageCommands commands) {
    m_core->page_commands = std::move(commands);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    m_core->setup_hook = std::move(hook);
    return *this;
}

Builder& Builder::on_instance_locked(InstanceLockedHook hook) {
    m_core->instance_locked_hook = std::move(hook);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
    // Window handlers add up and run in the order they were registered, whereas a second
    // page_commands() or setup() call replaces the first.
    m_core->window_event_handlers.push_back(std::move(handler));
    return *this;
}

Result<Builder::Built> Builder::build(Context context) && {
    m_core->m_context = std::move(context);
    auto guard = m_core->second_instance_handler ? Backend::Guard::single_instance : Backend::Guard::none;
    auto role = m_core->backend().init(m_core->m_context, guard, m_core->instance_lock_wait, *m_core);
    if (!role)
        return role.error();
    if (*role == Built::Role::second_instance)
        return Built{Built::Role::second_instance, std::nullopt};
    m_built_app = true;
    return Built{Built::Role::primary, App(m_core)};
}

// ------------------------------------------------------------------ AppCore

bool AppCore::with_backend(const std::function<void(Backend&)>& fn) const {
    // Held while fn runs, so end_backend() waits for it. Hence fn must not wait for the loop
    // thread, which may itself be waiting in end_backend().
    std::shared_lock lock(m_backend_lock);
    if (!m_backend)
        return false;
    fn(*m_backend);
    return true;
}

void AppCore::end_backend() {
    // The backend is taken out under the lock but destroyed after it is released. Whatever its
    // destruction triggers may call with_backend() again, which then finds nothing instead of
    // deadlocking. Its queued tasks go with it, and with them their shares of this core.
    std::unique_ptr<Backend> ending;
    {
        std::unique_lock lock(m_backend_lock);
        ending = std::move(m_backend);
    }
    ending.reset();
}

bool AppCore::window_exists(std::string_view label) const {
    std::lock_guard lock(m_windows_lock);
    return m_windows.find(label) != m_windows.end();
}

void AppCore::add_window(const std::string& label) {
    std::lock_guard lock(m_windows_lock);
    m_windows.insert(label);
}

void AppCore::add_menu_handler(MenuEventHandler handler) {
    m_menu_handlers.push_back(std::move(handler));
}

void AppCore::instance_locked() {
    if (instance_locked_hook)
        instance_locked_hook(handle());
}

void AppCore::loop_ready() {
    if (setup_hook) {
        // shared_from_this() needs the core to be owned by a shared_ptr already, as Builder's
        // constructor arranges.
        App app(shared_from_this());
        if (auto done = setup_hook(app); !done) {
            // Start-up cannot go on without what the hook builds. The exit
            // handlers still run, so nothing the hook started outlives us.
            m_backend->report_fatal("Failed to setup app: " + done.message());
            loop_exiting();
            m_backend->abandon(1);
            // Keeps RunEvent::ready from following RunEvent::exit if a backend's abandon() ever
            // returns.
            return;
        }
    }
    if (run_event_handler)
        run_event_handler(handle(), RunEvent::ready);
}

void AppCore::loop_exiting() {
    // Nothing here remembers an earlier call; sending the event once is the caller's duty, which
    // the Win32 backend meets with m_exit_delivered.
    if (run_event_handler)
        run_event_handler(handle(), RunEvent::exit);
}

void AppCore::window_event(const std::string& label, WindowEvent& event) {
    Window window(shared_from_this(), label);
    // All handlers share one event and all run. A single prevent_close() is enough, later handlers
    // can see it, and none can take it back.
    for (auto& handler : window_event_handlers)
        handler(window, event);
}

void AppCore::menu_event(const std::string& id) {
    auto app = handle();
    // Copied: a handler may register no more handlers, but keep the walk safe.
    auto handlers = m_menu_handlers;
    // Each handler receives every id and picks out its own. One registered during this walk first
    // hears the next event.
    for (auto& handler : handlers)
        handler(app, id);
}

void AppCore::second_instance(std::vector<std::string> args, std::string cwd) {
    if (second_instance_handler)
        (*second_instance_handler)(handle(), std::move(args), std::move(cwd));
}

void AppCore::page_call(const std::string& origin, PageCall call, Reply reply) {
    auto decision = decide_call(page_commands, origin, call.command);
    if (!decision.allowed) {
        reply.reject(decision.reason);
        return;
    }
    // An unanswered reply rejects itself when it goes out of scope here.
    decision.command->handler(handle(), call, reply);
}

std::string_view AppCore::asset(std::string_view key) const {
    // An unknown path falls back to "/index.html", so "/missing" yields the index page. Without
    // that entry the result is empty, and looks the same as an asset without content.
    auto it = m_context.assets.find(key);
    if (it == m_context.assets.end())
        it = m_context.assets.find(std::string_view("/index.html"));
    return it == m_context.assets.end() ? std::string_view() : it->second;
}

} // namespace qm::shell
