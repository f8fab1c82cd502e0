#pragma once
// AppCore: the shared state behind App, AppHandle and Window. Built by the
// Builder, owned jointly by every handle, it outlives the loop.
//
// Registrations (handlers, managed state) are written only while building and
// read-only afterwards, so any thread may read them without a lock. The set of
// window labels is guarded by its own mutex, since lookups come from any thread.
//
// The backend is not shared with the handles: the loop thread ends its life
// when the loop is over (end_backend), whoever still holds a handle. Calls
// that other threads may make reach it through with_backend, under a shared
// lock, and do nothing once it is gone.

#include "shell/backend.hpp"
#include "shell/shell.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace qm::shell {

class AppCore final : public BackendEvents, public std::enable_shared_from_this<AppCore> {
public:
    explicit AppCore(std::unique_ptr<Backend> backend) : m_backend(std::move(backend)) {}

    // Loop thread only, while the loop exists.
    Backend& backend() { return *m_backend; }
    // Runs fn with the backend under a shared lock; false when it has ended.
    // Any thread.
    bool with_backend(const std::function<void(Backend&)>& fn) const;
    // Destroys the backend. Loop thread, after the loop has ended.
    void end_backend();
    const Context& context() const { return m_context; }
    AppHandle handle() { return AppHandle(shared_from_this()); }

    // Built by the Builder, in its order.
    std::optional<SecondInstanceHandler> second_instance_handler;
    std::chrono::milliseconds instance_lock_wait{0};
    std::unordered_map<std::type_index, std::shared_ptr<void>> managed;
    PageCommands page_commands;
    SetupHook setup_hook;
    InstanceLockedHook instance_locked_hook;
    std::vector<WindowEventHandler> window_event_handlers;
    RunEventHandler run_event_handler;
    Context m_context;

    bool window_exists(std::string_view label) const;
    void add_window(const std::string& label);
    void add_menu_handler(MenuEventHandler handler);

    // BackendEvents
    void instance_locked() override;
    void loop_ready() override;
    void loop_exiting() override;
    void window_event(const std::string& label, WindowEvent& event) override;
    void menu_event(const std::string& id) override;
    void second_instance(std::vector<std::string> args, std::string cwd) override;
    void page_call(const std::string& origin, PageCall call, Reply reply) override;
    std::string_view asset(std::string_view key) const override;

private:
    mutable std::shared_mutex m_backend_lock;
    std::unique_ptr<Backend> m_backend;
    mutable std::mutex m_windows_lock;
    std::set<std::string, std::less<>> m_windows;
    // Menu handlers are added on the loop thread during setup and read there.
    std::vector<MenuEventHandler> m_menu_handlers;
};

} // namespace qm::shell
