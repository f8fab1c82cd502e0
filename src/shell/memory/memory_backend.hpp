#pragma once
// An in-memory desktop for tests: it records what the program asks of the
// desktop (windows, navigations, menus, marks, tray, exit requests) and lets a
// test deliver what a user or the system would (close request, menu click,
// final exit, second start, page call).
//
// Threads: the thread that calls start() (or run()) is the loop thread. post()
// queues work from any thread; drain() or run() carries it out there.
// Recorded state is guarded by one mutex, so a test may read it from any thread.

#include "shell/backend.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace qm::shell {

class MemoryBackend final : public Backend {
public:
    struct Folders {
        std::optional<std::filesystem::path> resource;
        std::optional<std::filesystem::path> config;
        std::optional<std::filesystem::path> local_data;
    };

    struct WindowRecord {
        WindowSpec spec;
        bool visible = true;
        bool minimized = false;
        bool focused = false;
        std::vector<std::string> navigations;
        // What the page was told (tell_page) while it showed the local page,
        // and how many navigations had been asked before each.
        struct Told {
            std::string event;
            std::string value_json;
            std::size_t after_navigations = 0;
        };
        std::vector<Told> told;
    };

    // What the program did, in order ("hide main", "focus main", "exit 0", ...).
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::map<std::string, WindowRecord> windows;
        std::optional<Menu> menu_bar;
        std::optional<TraySpec> tray;
        bool tray_host = true; // a notification area shows the tray, once there is one
        std::vector<int> exit_requests;
        std::vector<std::string> log;
        bool another_instance_running = false;              // makes init() hand over
        std::optional<std::chrono::milliseconds> lock_wait; // what init() was given
        std::vector<std::vector<std::string>> handed_over;
        std::optional<std::string> fail_window; // create_window fails with this text
        std::optional<std::string> fail_menu;
        std::optional<std::string> fail_tray;
        std::optional<int> abandoned;
        // Called with each exit request, before it is recorded.
        std::function<void(int)> on_exit_request;
        // Set when the backend is destroyed: whether that was on its loop thread.
        std::optional<bool> destroyed_on_loop_thread;
    };

    explicit MemoryBackend(Folders folders, std::shared_ptr<Shared> shared = std::make_shared<Shared>());
    ~MemoryBackend() override;

    std::shared_ptr<Shared> shared() const { return m_shared; }

    // Test side. start() makes the calling thread the loop thread and runs
    // the ready sequence (setup hook, then RunEvent::ready).
    void start();
    // Runs every queued task on the calling (loop) thread; returns how many ran.
    int drain();
    void close_request(const std::string& label); // the user clicks the close button
    void click(const std::string& id);            // a menu or tray click (flips check marks)
    void final_exit();                            // the loop is ending: RunEvent::exit
    void second_start(std::vector<std::string> args, std::string cwd);
    // A page call from `origin`; returns {resolved?, payload} once answered.
    std::pair<bool, std::string> page_call(const std::string& origin, std::string command,
                                           std::string args_json = "{}");
    void minimize(const std::string& label);
    // What the shell serves for a local path.
    std::string_view asset(std::string_view key) const { return m_events->asset(key); }

    // Backend
    Result<Builder::Built::Role> init(const Context& context, Guard guard,
                                      std::chrono::milliseconds lock_wait, BackendEvents& events) override;
    int run() override;
    void post(std::function<void()> fn) override;
    bool on_loop_thread() const override;
    void request_exit(int status) override;
    void abandon(int status) override;
    Result<void> create_window(const WindowSpec& spec) override;
    Result<void> show(const std::string& label) override;
    Result<void> hide(const std::string& label) override;
    Result<void> unminimize(const std::string& label) override;
    Result<void> focus(const std::string& label) override;
    Result<void> navigate(const std::string& label, const std::string& url) override;
    // Logged as "return main"; the rule of where that leads is the real view's.
    Result<void> return_to_service(const std::string& label) override;
    bool can_return_to_service() const override { return true; }
    // Recorded in the window's `told` (not in the log) while it shows the
    // local page: its start address or the last navigation, as the real view.
    Result<void> tell_page(const std::string& label, const std::string& event,
                           const std::string& value_json) override;
    Result<void> set_menu(const Menu& menu) override;
    Result<void> create_tray(const TraySpec& spec) override;
    bool tray_shown() const override;
    Result<std::filesystem::path> resource_dir() const override;
    Result<std::filesystem::path> config_dir() const override;
    Result<std::filesystem::path> local_data_dir() const override;

private:
    void record(std::string line);
    Result<void> with_window(const std::string& label, const char* verb,
                             const std::function<void(WindowRecord&)>& change);

    Folders m_folders;
    std::shared_ptr<Shared> m_shared;
    BackendEvents* m_events = nullptr;
    std::thread::id m_loop_thread;

    std::mutex m_queue_lock;
    std::condition_variable m_queue_changed;
    std::deque<std::function<void()>> m_queue;
    std::optional<int> m_exit_status;
};

// Looks for a check item with this id in a menu tree; null when none.
const CheckMenuItem* find_check_item(const Menu& menu, std::string_view id);

} // namespace qm::shell
