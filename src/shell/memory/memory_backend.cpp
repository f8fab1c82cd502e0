/*
 * Plays the desktop by changing records in Shared, and passes simulated user actions on to the
 * BackendEvents given to init(). init() has to come first, since start() and the calls that
 * deliver events go through that pointer; start() then fixes the loop thread. Two mutexes divide
 * the state: the one in Shared guards what tests read, the queue's guards posted tasks and the
 * exit status. Neither is held while an event or a task runs, so both may call back into the
 * backend.
 */
#include "shell/memory/memory_backend.hpp"

namespace qm::shell {

MemoryBackend::MemoryBackend(Folders folders, std::shared_ptr<Shared> shared)
    : m_folders(std::move(folders)), m_shared(std::move(shared)) {}

// Shared lives on for whoever else holds the pointer, so a test can read this after the backend is
// gone. Without a start() the stored id is the default one, which matches no running thread, and
// the answer is false.
MemoryBackend::~MemoryBackend() {
    std::lock_guard lock(m_shared->lock);
    m_shared->destroyed_on_loop_thread = on_loop_thread();
}

// Takes the shared lock itself, and std::mutex is not recursive, so callers end their own locked
// block before they call this.
void MemoryBackend::record(std::string line) {
    std::lock_guard lock(m_shared->lock);
    m_shared->log.push_back(std::move(line));
    m_shared->changed.notify_all();
}

Result<Builder::Built::Role> MemoryBackend::init(const Context&, Guard guard,
                                                 std::chrono::milliseconds lock_wait, BackendEvents& events) {
    m_events = &events;
    std::lock_guard lock(m_shared->lock);
    // For another guard lock_wait is left untouched, which lets a test see that no wait was asked
    // for. The time is only noted; nothing waits here.
    if (guard == Guard::single_instance)
        m_shared->lock_wait = lock_wait;
    if (guard == Guard::single_instance && m_shared->another_instance_running)
        return Builder::Built::Role::second_instance;
    return Builder::Built::Role::primary;
}

void MemoryBackend::start() {
    // Set before loop_ready(), so that code run from there already finds on_loop_thread() true.
    m_loop_thread = std::this_thread::get_id();
    m_events->loop_ready();
}

int MemoryBackend::drain() {
    int ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_queue_lock);
            if (m_queue.empty())
                return ran;
            // Moved out so that the task runs with the lock released: a task may post() another,
            // which needs the same lock. The new one is run by this same drain, so a task that
            // posts one more makes the count 2.
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        task();
        ++ran;
    }
}

int MemoryBackend::run() {
    start();
    for (;;) {
        drain();
        std::unique_lock lock(m_queue_lock);
        // An exit request ends the loop only once the queue is empty, so tasks posted before this
        // check still run. The check and the wait below hold the same lock, so a post() cannot
        // slip in between them unnoticed.
        if (m_exit_status && m_queue.empty())
            break;
        m_queue_changed.wait(lock, [&] { return !m_queue.empty() || m_exit_status; });
    }
    m_events->loop_exiting();
    return *m_exit_status;
}

void MemoryBackend::post(std::function<void()> fn) {
    std::lock_guard lock(m_queue_lock);
    m_queue.push_back(std::move(fn));
    m_queue_changed.notify_all();
}

bool MemoryBackend::on_loop_thread() const {
    return std::this_thread::get_id() == m_loop_thread;
}

void MemoryBackend::request_exit(int status) {
    // Called with no lock held, so the hook may lock Shared itself.
    if (m_shared->on_exit_request)
        m_shared->on_exit_request(status);
    {
        std::lock_guard lock(m_shared->lock);
        m_shared->exit_requests.push_back(status);
    }
    record("exit " + std::to_string(status));
    std::lock_guard lock(m_queue_lock);
    // The first status wins: after request_exit(3) a request_exit(0) still shows in exit_requests
    // and the log, but run() returns 3.
    if (!m_exit_status)
        m_exit_status = status;
    m_queue_changed.notify_all();
}

// Leaves the queue and m_exit_status alone, so this does not make run() return.
void MemoryBackend::abandon(int status) {
    {
        std::lock_guard lock(m_shared->lock);
        m_shared->abandoned = status;
        m_shared->windows.clear();
    }
    record("abandon " + std::to_string(status));
}

Result<void> MemoryBackend::create_window(const WindowSpec& spec) {
    {
        std::lock_guard lock(m_shared->lock);
        if (m_shared->fail_window)
            return fail(*m_shared->fail_window);
        WindowRecord window;
        window.spec = spec;
        // A label used again gets a fresh record, so its navigations and told entries start over.
        m_shared->windows[spec.label] = window;
    }
    record("create " + spec.label);
    return success();
}

// The common path of the window verbs: find the record, change it, log "verb label". An unknown
// label fails and leaves no log line. The change runs under the shared lock, so it must keep to
// the record it is given; calling record() or another window method from it would deadlock.
Result<void> MemoryBackend::with_window(const std::string& label, const char* verb,
                                        const std::function<void(WindowRecord&)>& change) {
    {
        std::lock_guard lock(m_shared->lock);
        auto it = m_shared->windows.find(label);
        if (it == m_shared->windows.end())
            return fail("no window " + label);
        change(it->second);
        // Wakes those waiting for the new state; record() wakes again once the log line is there.
        m_shared->changed.notify_all();
    }
    record(std::string(verb) + " " + label);
    return success();
}

Result<void> MemoryBackend::show(const std::string& label) {
    return with_window(label, "show", [](WindowRecord& w) { w.visible = true; });
}

Result<void> MemoryBackend::hide(const std::string& label) {
    return with_window(label, "hide", [](WindowRecord& w) {
        w.visible = false;
        // show() does not give the focus back; that takes a focus() call.
        w.focused = false;
    });
}

Result<void> MemoryBackend::unminimize(const std::string& label) {
    return with_window(label, "unminimize", [](WindowRecord& w) { w.minimized = false; });
}

Result<void> MemoryBackend::focus(const std::string& label) {
    return with_window(label, "focus", [](WindowRecord& w) { w.focused = true; });
}

Result<void> MemoryBackend::navigate(const std::string& label, const std::string& url) {
    return with_window(label, "navigate", [&](WindowRecord& w) { w.navigations.push_back(url); });
}

Result<void> MemoryBackend::tell_page(const std::string& label, const std::string& event,
                                      const std::string& value_json) {
    // Does its own lookup, because the change passed to with_window() has no way to refuse and a
    // log line would follow.
    std::lock_guard lock(m_shared->lock);
    auto it = m_shared->windows.find(label);
    if (it == m_shared->windows.end())
        return fail("no window " + label);
    WindowRecord& w = it->second;
    // The navigation asked last decides, and the start address counts only while there was none. A
    // window that began on an asset and was sent elsewhere is refused until it is sent back to a
    // local URL.
    bool local = w.navigations.empty() ? w.spec.url.kind == StartUrl::Kind::app_asset
                                       : on_local_origin(w.navigations.back());
    if (!local)
        return fail("the window \"" + label + "\" no longer shows the local page");
    w.told.push_back({event, value_json, w.navigations.size()});
    m_shared->changed.notify_all();
    return success();
}

Result<void> MemoryBackend::return_to_service(const std::string& label) {
    return with_window(label, "return", [](WindowRecord&) {});
}

Result<void> MemoryBackend::set_menu(const Menu& menu) {
    {
        std::lock_guard lock(m_shared->lock);
        // A planned failure returns before the store, so the former menu bar stays and nothing is
        // logged.
        if (m_shared->fail_menu)
            return fail(*m_shared->fail_menu);
        m_shared->menu_bar = menu;
    }
    record("menu");
    return success();
}

bool MemoryBackend::tray_shown() const {
    std::lock_guard lock(m_shared->lock);
    return m_shared->tray && m_shared->tray_host;
}

Result<void> MemoryBackend::create_tray(const TraySpec& spec) {
    {
        std::lock_guard lock(m_shared->lock);
        if (m_shared->fail_tray)
            return fail(*m_shared->fail_tray);
        m_shared->tray = spec;
        m_shared->tray->handler = nullptr; // the shell keeps the handler
    }
    record("tray");
    return success();
}

namespace {

// Turns a folder the test left unset into a failure, such as "no config folder".
Result<std::filesystem::path> folder(const std::optional<std::filesystem::path>& path, const char* what) {
    if (!path)
        return fail(std::string("no ") + what + " folder");
    return *path;
}

// Searches depth first in menu order: a submenu is tested before its items, and the first match
// wins if an id occurs twice. The result points into the given vector, so it holds only while that
// menu is not changed or replaced.
template <class Visit> const MenuEntry* walk(const std::vector<MenuEntry>& items, Visit&& matches) {
    for (const auto& entry : items) {
        if (matches(entry))
            return &entry;
        if (auto* sub = std::get_if<Submenu>(&entry))
            if (auto* found = walk(sub->items, matches))
                return found;
    }
    return nullptr;
}

} // namespace

Result<std::filesystem::path> MemoryBackend::resource_dir() const {
    return folder(m_folders.resource, "resource");
}
Result<std::filesystem::path> MemoryBackend::config_dir() const {
    return folder(m_folders.config, "config");
}
Result<std::filesystem::path> MemoryBackend::local_data_dir() const {
    return folder(m_folders.local_data, "local data");
}

void MemoryBackend::close_request(const std::string& label) {
    WindowEvent event(WindowEventKind::close_requested);
    // Sent without the lock, since a handler may call hide() or another method that takes it. The
    // handler's decision is read back from this same event object.
    m_events->window_event(label, event);
    if (!event.close_prevented()) {
        std::lock_guard lock(m_shared->lock);
        m_shared->windows.erase(label);
    }
}

void MemoryBackend::click(const std::string& id) {
    // What a user's click does is the shared rule (deliver_click); here the
    // item is found by its id.
    const MenuEntry* entry = nullptr;
    {
        std::lock_guard lock(m_shared->lock);
        auto match = [&](const MenuEntry& e) {
            if (auto* item = std::get_if<MenuItem>(&e))
                return item->id == id;
            if (auto* check = std::get_if<CheckMenuItem>(&e))
                return check->id() == id;
            return false;
        };
        // The menu bar goes first, so an id that is in both menus is found there and not in the
        // tray.
        if (m_shared->menu_bar)
            entry = walk(m_shared->menu_bar->items, match);
        if (!entry && m_shared->tray)
            entry = walk(m_shared->tray->menu.items, match);
    }
    // A check item is delivered with the mark the click would give it, so a checked one passes
    // false. An id found nowhere does nothing.
    if (auto* item = entry ? std::get_if<MenuItem>(entry) : nullptr)
        deliver_click(*m_events, *item, item->enabled);
    else if (auto* check = entry ? std::get_if<CheckMenuItem>(entry) : nullptr)
        deliver_click(*m_events, *check, check->enabled(), !check->is_checked());
}

// For a test that drives the loop with start() and drain(); run() sends this event itself when it
// ends.
void MemoryBackend::final_exit() {
    m_events->loop_exiting();
}

void MemoryBackend::second_start(std::vector<std::string> args, std::string cwd) {
    {
        std::lock_guard lock(m_shared->lock);
        // Copied here, because the event below takes args by move.
        m_shared->handed_over.push_back(args);
    }
    m_events->second_instance(std::move(args), std::move(cwd));
}

std::pair<bool, std::string> MemoryBackend::page_call(const std::string& origin, std::string command,
                                                      std::string args_json) {
    std::optional<std::pair<bool, std::string>> answer;
    Reply reply([&](bool ok, std::string payload) { answer.emplace(ok, std::move(payload)); });
    m_events->page_call(origin, PageCall{std::move(command), std::move(args_json)}, std::move(reply));
    // Read as soon as the handler returns: a call not answered by then counts as refused, with "no
    // answer".
    return answer.value_or(std::pair<bool, std::string>{false, "no answer"});
}

// The user's doing and not the program's, so it adds no log line, and an unknown label is ignored.
void MemoryBackend::minimize(const std::string& label) {
    std::lock_guard lock(m_shared->lock);
    if (auto it = m_shared->windows.find(label); it != m_shared->windows.end())
        it->second.minimized = true;
}

const CheckMenuItem* find_check_item(const Menu& menu, std::string_view id) {
    // The match asks for the type as well as the id, so a plain item with the same id is passed
    // over.
    auto* entry = walk(menu.items, [&](const MenuEntry& e) {
        auto* check = std::get_if<CheckMenuItem>(&e);
        return check && check->id() == id;
    });
    return entry ? std::get_if<CheckMenuItem>(entry) : nullptr;
}

} // namespace qm::shell
