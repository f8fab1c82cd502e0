/*
 * Runs the application on Win32: one thread's message loop serving top-level windows with a web
 * view each, a tray icon and a single-instance guard. init takes the guard and makes the hidden
 * message window, windows and tray build on what it set up, and run pumps messages until a quit
 * message, then reports the exit and releases everything. Other threads reach the loop through
 * post, which queues a task under a lock and wakes the message window. A second start finds that
 * window by the identifier and sends it its folder and arguments.
 */
#include "shell/win32/win32_backend.hpp"

#include "os/folders.hpp"
#include "os/win32/text.hpp"
#include "shell/message_bridge.hpp"
#include "shell/web_rules.hpp"
#include "shell/win32/menus.hpp"
#include "shell/win32/win32_handles.hpp"

#include <shellapi.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace qm::shell::win32 {

namespace {

using os::win32::narrow;
using os::win32::widen;

// What a window procedure serves: the pointer given to CreateWindowExW, kept
// in the window's user data from WM_NCCREATE on; null before that.
template <class T> T* window_owner(HWND hwnd, UINT message, LPARAM lparam) {
    // WM_NCCREATE is not the first message an overlapped window gets: WM_GETMINMAXINFO comes
    // before it, when nothing is stored yet. The window procedures therefore test the result for
    // null and leave such messages to DefWindowProcW.
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, LONG_PTR(create->lpCreateParams));
    }
    return reinterpret_cast<T*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

constexpr const wchar_t* main_class = L"QuillmereWindow";
constexpr const wchar_t* tray_class = L"QuillmereTray";
// Both numbers come from the WM_APP range, which the system leaves to applications, so they cannot
// clash with a message of its own.
constexpr UINT wake_message = WM_APP + 1;
constexpr UINT tray_message = WM_APP + 2;
constexpr UINT tray_icon_id = 1;
// Marks our WM_COPYDATA: a second start's working folder and arguments.
constexpr ULONG_PTR hand_over_tag = 0x514D4931; // "QMI1"
constexpr DWORD hand_over_wait_ms = 5'000;

// What a second start sends: the working folder, then each argument, each
// ended by a NUL, all UTF-8.
std::string pack_command_line(const std::string& cwd, const std::vector<std::string>& args) {
    // The folder C:\a with the arguments q and --x becomes C:\a, NUL, q, NUL, --x, NUL. An
    // argument cannot contain a NUL itself, so no escaping is needed.
    std::string out = cwd;
    out.push_back('\0');
    for (const auto& arg : args) {
        out += arg;
        out.push_back('\0');
    }
    return out;
}

// Reverses pack_command_line. Because a NUL ends a field instead of separating two, the final one
// adds no extra argument, while an empty argument survives as an empty field. A last field without
// its NUL is still taken.
void unpack_command_line(std::string_view data, std::string& cwd, std::vector<std::string>& args) {
    bool first = true;
    while (!data.empty()) {
        auto end = data.find('\0');
        auto field = std::string(data.substr(0, end));
        if (first)
            cwd = std::move(field);
        else
            args.push_back(std::move(field));
        first = false;
        if (end == std::string_view::npos)
            break;
        data.remove_prefix(end + 1);
    }
}

// The list starts with the program's own name, as argv does. CommandLineToArgvW returns one block
// that holds the pointers and the strings, so a single LocalFree releases it, after the strings
// have been copied out.
std::vector<std::string> own_arguments() {
    std::vector<std::string> args;
    int count = 0;
    if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i)
            args.push_back(narrow(argv[i]));
        LocalFree(argv);
    }
    return args;
}

std::string current_folder() {
    std::wstring buffer(MAX_PATH, L'\0');
    DWORD length = GetCurrentDirectoryW(DWORD(buffer.size()), buffer.data());
    // When the buffer is too small, the call returns the size it needs with the ending NUL; when
    // it succeeds, it returns the length without it. A result above the buffer size thus means a
    // second try, and the final resize cuts the string to its real length. A failure returns 0 and
    // gives an empty folder.
    if (length > buffer.size()) {
        buffer.resize(length);
        length = GetCurrentDirectoryW(DWORD(buffer.size()), buffer.data());
    }
    buffer.resize(length);
    return narrow(buffer);
}

// The message window's class; its title is the identifier.
std::wstring instance_class_name() {
    return L"QuillmereInstance";
}

// Text that cannot be converted turns into an empty string without an error. Callers that must
// report bad text use widen directly.
std::wstring wide_or_empty(const std::string& text) {
    auto wide = widen(text);
    return wide ? *wide : std::wstring();
}

// Everything one window owns, kept in m_windows under its label. The sizes are logical pixels of
// the client area, which fit_window and WM_GETMINMAXINFO turn into outer pixels.
struct WindowParts {
    HWND hwnd = nullptr;
    Size inner;
    std::optional<Size> min_inner;
    Placement placement = Placement::default_position;
    std::unique_ptr<WebView> web_view;
    MenuHandle menu_bar;
};

class Win32Backend final : public Backend {
public:
    // The constructing thread is taken as the loop thread, so the backend must be built on the
    // thread that later calls init and run: a window's messages go to the thread that made it.
    explicit Win32Backend(WebViewFactory web_views)
        : m_web_views(std::move(web_views)), m_loop_thread(std::this_thread::get_id()) {}

    ~Win32Backend() override {
        {
            // A web view's late reply, from any thread, now posts nothing.
            std::lock_guard lock(m_gate->lock);
            m_gate->backend = nullptr;
        }
        // Runs after the gate's lock is released: a post made by a web view while it is torn down
        // takes the same lock, and this thread could not take it twice.
        release_everything();
    }

    Result<Builder::Built::Role> init(const Context& context, Guard guard,
                                      std::chrono::milliseconds lock_wait, BackendEvents& events) override {
        m_context = &context;
        m_events = &events;
        m_instance = GetModuleHandleW(nullptr);
        m_menus.emplace(events);
        // The identifier names the mutex, the message window and the folders, so text that cannot
        // be converted stops the start here.
        auto identifier = widen(context.identifier);
        if (!identifier)
            return fail("the application identifier is not valid text");
        m_identifier = *identifier;

        if (guard == Guard::single_instance) {
            // One mutex per identifier in the session's namespace; whoever
            // owns it is the running instance.
            std::wstring name = L"Local\\" + m_identifier + L".instance";
            // Created without asking for ownership, since that request is ignored when the mutex
            // already exists. The wait below takes it in both cases, whether it is new or left by
            // an earlier instance.
            m_mutex.reset(CreateMutexW(nullptr, FALSE, name.c_str()));
            if (!m_mutex)
                return os::win32::last_error().prefixed("the single-instance guard could not be made: ");
            // A relaunch waits for the instance on its way out to let go.
            DWORD taken = WaitForSingleObject(m_mutex.get(), DWORD(lock_wait.count()));
            // An abandoned mutex means its owner ended without releasing it. The wait has still
            // given it to us, so this start becomes the primary instance, just as after a clean
            // release.
            if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) {
                m_mutex.reset();
                hand_over();
                return Builder::Built::Role::second_instance;
            }
            m_owns_mutex = true;
        }
        if (auto made = make_message_window(); !made)
            return made.error();
        return Builder::Built::Role::primary;
    }

    int run() override {
        // The system calls this handler on a thread of its own, so it only queues an exit request
        // for the loop. Returning TRUE marks the event as handled; otherwise the default handler
        // would end the process on Ctrl+C before the loop could wind down.
        SetConsoleCtrlHandler(
            [](DWORD) -> BOOL {
                if (s_running)
                    s_running->request_exit(0);
                return TRUE;
            },
            TRUE);
        s_running = this;
        m_events->loop_ready();
        MSG message;
        // GetMessageW returns 0 for the quit message and -1 for an error; the comparison ends the
        // loop on both.
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
            // A wake-up that could not be posted leaves its task queued;
            // the next message of any kind carries it out.
            drain();
        }
        // The exit is reported while the windows, the tray and the mutex still exist; they are
        // released only after the handlers have returned.
        deliver_exit();
        release_everything();
        s_running = nullptr;
        return m_exit_status;
    }

    void post(std::function<void()> fn) override {
        bool wake = false;
        {
            std::lock_guard lock(m_tasks_lock);
            m_tasks.push_back(std::move(fn));
            // At most one wake-up is under way at a time, since one drain empties the whole queue.
            // Before the message window exists the task just waits in the queue, and the flag
            // stays clear so that a later post can still send the wake-up.
            wake = !m_wake_pending && m_message_window;
            if (wake)
                m_wake_pending = true;
        }
        if (wake && !PostMessageW(m_message_window, wake_message, 0, 0)) {
            // The message was not sent, for example because the queue was full. Left set, the flag
            // would keep later posts from trying again.
            std::lock_guard lock(m_tasks_lock);
            m_wake_pending = false;
        }
    }

    bool on_loop_thread() const override { return std::this_thread::get_id() == m_loop_thread; }

    void request_exit(int status) override {
        // PostQuitMessage acts on the calling thread's own queue, so the request has to travel to
        // the loop thread. The first request decides the status: after request_exit(3), a later
        // request_exit(0) still ends with 3.
        post([this, status] {
            if (!m_exit_requested) {
                m_exit_requested = true;
                m_exit_status = status;
            }
            PostQuitMessage(m_exit_status);
        });
    }

    // Leaves without returning to the loop and without calling loop_exiting. _Exit runs no
    // destructors and need not flush streams, so the windows, tray icon and mutex are released and
    // the output is flushed by hand first.
    void abandon(int status) override {
        release_everything();
        std::fflush(nullptr);
        std::_Exit(status);
    }

    void report_fatal(const std::string& text) override {
        Backend::report_fatal(text);
        // Started from the Start menu there is no console: say it on screen too.
        MessageBoxW(nullptr, wide_or_empty(text).c_str(), L"Quillmere",
                    MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    }

    Result<void> create_window(const WindowSpec& spec) override;
    Result<void> show(const std::string& label) override {
        return with_window(label, [](WindowParts& w) { ShowWindow(w.hwnd, SW_SHOW); });
    }
    Result<void> hide(const std::string& label) override {
        return with_window(label, [](WindowParts& w) { ShowWindow(w.hwnd, SW_HIDE); });
    }
    Result<void> unminimize(const std::string& label) override {
        return with_window(label, [](WindowParts& w) {
            // Only a minimised window is restored; SW_RESTORE on a maximised one would shrink it
            // to its normal size.
            if (IsIconic(w.hwnd))
                ShowWindow(w.hwnd, SW_RESTORE);
        });
    }
    Result<void> focus(const std::string& label) override {
        return with_window(label, [](WindowParts& w) {
            // Windows may refuse the foreground to a background process; best effort.
            SetForegroundWindow(w.hwnd);
            SetActiveWindow(w.hwnd);
        });
    }
    // A window that has no web view yet ignores the address and still reports success; only an
    // unknown label is an error.
    Result<void> navigate(const std::string& label, const std::string& url) override {
        return with_window(label, [&](WindowParts& w) {
            if (w.web_view)
                w.web_view->navigate(url);
        });
    }

    Result<void> return_to_service(const std::string& label) override {
        return with_window(label, [](WindowParts& w) {
            if (w.web_view)
                w.web_view->return_to_service();
        });
    }
    bool can_return_to_service() const override { return true; }

    Result<void> tell_page(const std::string& label, const std::string& event,
                           const std::string& value_json) override {
        // with_window runs the callback before it returns, so the flag can be read right after it.
        // It separates two failures: an unknown label, and a web view that is missing or did not
        // accept the event.
        bool told = false;
        auto found = with_window(label, [&](WindowParts& w) {
            told = w.web_view && w.web_view->tell(bridge_event(event, value_json));
        });
        if (!found)
            return found;
        if (!told)
            return fail("the window \"" + label + "\" does not show the local page");
        return success();
    }

    Result<void> set_menu(const Menu& menu) override;
    Result<void> create_tray(const TraySpec& spec) override;
    bool tray_shown() const override { return m_tray_added; }

    Result<std::filesystem::path> resource_dir() const override;
    Result<std::filesystem::path> config_dir() const override { return known_folder(Known::roaming); }
    Result<std::filesystem::path> local_data_dir() const override { return known_folder(Known::local); }

private:
    enum class Known { roaming, local };
    Result<std::filesystem::path> known_folder(Known which) const;

    Result<void> make_message_window();
    Result<void> register_class(const wchar_t* name, WNDPROC procedure, HICON icon, HICON small_icon);
    void hand_over();
    void drain();
    void deliver_exit();
    void release_everything();
    void add_tray_icon();
    void show_unread(const std::string& label, std::optional<unsigned> unread);
    std::wstring tray_tip() const;
    void open_tray_menu(WPARAM anchor);
    void fit_window(WindowParts& parts);

    // The window's web view, when it has one by now.
    void with_web_view(const std::string& label, const std::function<void(WebView&)>& op) {
        auto it = m_windows.find(label);
        if (it != m_windows.end() && it->second.web_view)
            op(*it->second.web_view);
    }

    // Looks a window up by label and runs the operation on it at once. The operation returns
    // nothing, so the only failure reported here is an unknown label; others have to be carried
    // out through a captured variable, as tell_page does.
    Result<void> with_window(const std::string& label, const std::function<void(WindowParts&)>& op) {
        auto it = m_windows.find(label);
        if (it == m_windows.end())
            return fail("no window labelled \"" + label + "\"");
        op(it->second);
        return success();
    }

    static LRESULT CALLBACK message_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    static LRESULT CALLBACK main_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    static LRESULT CALLBACK tray_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT on_main_message(const std::string& label, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    bool on_session_end(UINT message, WPARAM wparam);

    // The console handler is a plain function without a context argument, so it finds the backend
    // here. Set only while run is working.
    static inline Win32Backend* s_running = nullptr;

    // What a web view posts through: the backend while it lives, then nothing.
    struct PostGate {
        explicit PostGate(Win32Backend* to) : backend(to) {}
        std::mutex lock;
        // Read and cleared under the lock above. Holding that lock through the whole post keeps
        // the destructor from finishing while another thread is still using the backend.
        Win32Backend* backend;
    };
    // Shared with the post function given to each web view, so the gate outlives the backend if an
    // engine still holds that function.
    std::shared_ptr<PostGate> m_gate = std::make_shared<PostGate>(this);

    WebViewFactory m_web_views;
    std::thread::id m_loop_thread;
    const Context* m_context = nullptr;
    BackendEvents* m_events = nullptr;
    HINSTANCE m_instance = nullptr;
    std::wstring m_identifier;

    KernelHandle m_mutex;
    // Separate from the handle: a mutex can be open without being ours, and only its owner may
    // release it.
    bool m_owns_mutex = false;
    HWND m_message_window = nullptr;
    std::mutex m_tasks_lock;
    std::deque<std::function<void()>> m_tasks;
    // True from the sending of a wake-up until the message window handles it; guarded by
    // m_tasks_lock like the queue.
    bool m_wake_pending = false;

    bool m_exit_requested = false;
    // Exit can be reached from the end of run or from the end of the session; this flag lets the
    // handlers run once.
    bool m_exit_delivered = false;
    int m_exit_status = 0;

    bool m_classes_registered = false;
    IconHandle m_icon;
    IconHandle m_small_icon;
    // The references create_window holds stay valid while other windows are added, because map
    // entries do not move.
    std::map<std::string, WindowParts> m_windows;
    // The bar given to set_menu, kept so that windows made later get their own copy.
    std::optional<Menu> m_menu_bar;
    std::optional<MenuSet> m_menus;

    HWND m_tray_window = nullptr;
    UINT m_taskbar_created = 0;
    MenuHandle m_tray_menu;
    IconHandle m_tray_icon;
    std::string m_tray_tip;           // the tray's own tooltip, before the unread count
    std::optional<unsigned> m_unread; // the page title's unread count
    bool m_tray_added = false;
    // Says which message format the shell uses for the icon; tray_procedure and open_tray_menu
    // decode their parameters by it.
    bool m_tray_version_4 = false;
};

// ------------------------------------------------------- instance and loop

Result<void> Win32Backend::register_class(const wchar_t* name, WNDPROC procedure, HICON icon,
                                          HICON small_icon) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = m_instance;
    window_class.lpszClassName = name;
    window_class.hIcon = icon;
    window_class.hIconSm = small_icon;
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
    // The added 1 is the Win32 convention for passing a system colour in place of a brush handle;
    // it keeps colour 0 distinct from no brush.
    window_class.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
    // A class that is already registered counts as success, so a repeated call for the same name
    // does no harm; the first registration stays in force.
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return os::win32::last_error().prefixed("a window class could not be registered: ");
    return success();
}

Result<void> Win32Backend::make_message_window() {
    std::wstring name = instance_class_name();
    if (auto done = register_class(name.c_str(), message_procedure, nullptr, nullptr); !done)
        return done;
    // Named by the identifier, so a second start finds exactly this one.
    m_message_window = CreateWindowExW(0, name.c_str(), m_identifier.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE,
                                       nullptr, m_instance, this);
    if (!m_message_window)
        return os::win32::last_error().prefixed("the message window could not be made: ");
    // Tasks posted before it existed need a wake-up of their own.
    post([] {});
    return success();
}

void Win32Backend::hand_over() {
    // The running instance makes its message window just after taking the
    // mutex; a start that raced it waits a little for the window.
    std::wstring name = instance_class_name();
    HWND target = nullptr;
    // Looks every 50 ms, from 0 up to and including 5000, which makes 101 tries over about five
    // seconds.
    for (DWORD waited = 0; waited <= hand_over_wait_ms; waited += 50) {
        target = FindWindowExW(HWND_MESSAGE, nullptr, name.c_str(), m_identifier.c_str());
        if (target)
            break;
        Sleep(50);
    }
    if (!target)
        return; // nothing to hand over to: end quietly, as a second start does
    DWORD pid = 0;
    GetWindowThreadProcessId(target, &pid);
    // Windows lets a process take the foreground only under certain conditions. The process the
    // user has just started usually may, and passes that right on to the running instance here,
    // before the message that makes use of it.
    AllowSetForegroundWindow(pid); // so it may bring its window forward
    std::string data = pack_command_line(current_folder(), own_arguments());
    COPYDATASTRUCT copy{};
    copy.dwData = hand_over_tag;
    copy.cbData = DWORD(data.size());
    copy.lpData = data.data();
    DWORD_PTR answer = 0;
    // WM_COPYDATA has to be sent, not posted, because the receiver reads our buffer during the
    // call. The timeout and the abort flag keep this start from hanging on an instance that no
    // longer responds. The answer is not looked at: the second start ends either way.
    SendMessageTimeoutW(target, WM_COPYDATA, 0, LPARAM(&copy), SMTO_ABORTIFHUNG, hand_over_wait_ms, &answer);
}

void Win32Backend::drain() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_tasks_lock);
            if (m_tasks.empty())
                return;
            // The task leaves the queue before it runs, and it runs without the lock. It can
            // therefore post more tasks, which this loop picks up in turn, and a task that opens a
            // dialog can have this method called again without being run twice.
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
}

void Win32Backend::deliver_exit() {
    if (m_exit_delivered)
        return;
    // Set before the call, so that a handler which leads back here does not report the exit a
    // second time.
    m_exit_delivered = true;
    m_events->loop_exiting();
}

// Can be called again at any point: each step tests what is left and clears it. run, abandon, the
// end of the session and the destructor all come through here, and often more than one of them in
// the same process.
void Win32Backend::release_everything() {
    if (m_tray_added) {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = m_tray_window;
        data.uID = tray_icon_id;
        // Removed while its window still exists. An icon whose window is simply destroyed can
        // linger in the tray until the mouse passes over it.
        Shell_NotifyIconW(NIM_DELETE, &data);
        m_tray_added = false;
    }
    if (m_tray_window)
        DestroyWindow(std::exchange(m_tray_window, nullptr));
    for (auto& [label, parts] : m_windows) {
        // The web view goes before the window it is built into.
        parts.web_view.reset();
        if (parts.hwnd) {
            // Destroying a window also destroys the menu attached to it. The bar belongs to
            // parts.menu_bar, so it is detached first and then freed once, when the map is
            // cleared.
            SetMenu(parts.hwnd, nullptr);
            DestroyWindow(std::exchange(parts.hwnd, nullptr));
        }
    }
    m_windows.clear();
    if (m_message_window) {
        HWND window = m_message_window;
        {
            std::lock_guard lock(m_tasks_lock);
            // Cleared under the lock that post takes when it looks at the window. Tasks posted
            // from now on are queued without a wake-up.
            m_message_window = nullptr;
        }
        DestroyWindow(window);
    }
    // Let a relaunched successor in as early as we can.
    if (m_owns_mutex) {
        ReleaseMutex(m_mutex.get());
        m_owns_mutex = false;
    }
    m_mutex.reset();
}

LRESULT CALLBACK Win32Backend::message_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = window_owner<Win32Backend>(hwnd, message, lparam);
    if (!self)
        return DefWindowProcW(hwnd, message, wparam, lparam);
    if (message == wake_message) {
        {
            std::lock_guard lock(self->m_tasks_lock);
            // Cleared before the drain: a task posted while the queue is being emptied then sends
            // a new wake-up. Cleared afterwards, a task that came in just after the last look at
            // the queue would have none.
            self->m_wake_pending = false;
        }
        // Needed besides the drain in run: a message box or an open menu pumps messages in a loop
        // of its own, which reaches this procedure but not run.
        self->drain();
        return 0;
    }
    if (message == WM_COPYDATA) {
        auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        // Another program can send WM_COPYDATA too; data without our tag is turned down unread.
        if (!copy || copy->dwData != hand_over_tag)
            return FALSE;
        std::string cwd;
        std::vector<std::string> args;
        // The sender's buffer is valid only during this call, so the fields are copied into
        // strings before the work is queued.
        unpack_command_line(std::string_view(static_cast<const char*>(copy->lpData), copy->cbData), cwd,
                            args);
        // Answered at once, so the second start can end; handled in the loop.
        self->post([self, cwd = std::move(cwd), args = std::move(args)]() mutable {
            self->m_events->second_instance(std::move(args), std::move(cwd));
        });
        return TRUE;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

bool Win32Backend::on_session_end(UINT message, WPARAM wparam) {
    // Agrees to the end of the session without releasing anything, since another program may still
    // refuse it. In that case WM_ENDSESSION arrives with a zero wparam and the application simply
    // runs on.
    if (message == WM_QUERYENDSESSION)
        return true;
    if (message == WM_ENDSESSION && wparam) {
        // The session ends and the process with it, loop or not: the exit
        // handlers run now, so nothing we started outlives us.
        deliver_exit();
        release_everything();
        return true;
    }
    return false;
}

// ----------------------------------------------------------------- folders

Result<std::filesystem::path> Win32Backend::known_folder(Known which) const {
    auto base = which == Known::roaming ? os::config_home() : os::data_home();
    if (!base)
        return base.error();
    // The folder is only named here, not created. It depends on m_identifier, so init has to come
    // first.
    return *base / std::filesystem::path(m_identifier);
}

Result<std::filesystem::path> Win32Backend::resource_dir() const {
    return os::resource_dir("quillmere-desktop");
}

// ---------------------------------------------------------------- windows

Result<void> Win32Backend::create_window(const WindowSpec& spec) {
    if (!m_classes_registered) {
        // The executable's icon group; the context's image when it has none.
        m_icon.reset(
            HICON(LoadImageW(m_instance, MAKEINTRESOURCEW(32512), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                             GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR)));
        m_small_icon.reset(
            HICON(LoadImageW(m_instance, MAKEINTRESOURCEW(32512), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                             GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR)));
        if (!m_icon)
            m_icon = icon_from_image(m_context->default_window_icon.get());
        if (auto done = register_class(main_class, main_procedure, m_icon.get(), m_small_icon.get()); !done)
            return done;
        // Set only after the class is registered, so a failed attempt is repeated in full by the
        // next call.
        m_classes_registered = true;
    }
    auto title = widen(spec.title);
    if (!title)
        return fail("the window title is not valid text");

    // The entry is filled in before the window is made, because CreateWindowExW already sends
    // messages to it: WM_GETMINMAXINFO looks up the minimum size here. Those that look for a web
    // view find none and do nothing.
    auto& parts = m_windows[spec.label];
    parts.inner = spec.inner_size;
    parts.min_inner = spec.min_inner_size;
    parts.placement = spec.placement;
    // Belongs to the window once that is made: main_procedure frees it on WM_NCDESTROY, so the
    // later error paths only destroy the window.
    auto* context = new std::pair<Win32Backend*, std::string>(this, spec.label);
    HWND hwnd =
        CreateWindowExW(0, main_class, title->c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                        spec.inner_size.width, spec.inner_size.height, nullptr, nullptr, m_instance, context);
    if (!hwnd) {
        delete context;
        m_windows.erase(spec.label);
        return os::win32::last_error().prefixed("the window could not be made: ");
    }
    parts.hwnd = hwnd;
    // The bar is attached before fit_window, which asks the window whether it has a menu when it
    // works out the outer size.
    if (m_menu_bar) {
        auto bar = m_menus->build_bar(*m_menu_bar);
        if (!bar) {
            DestroyWindow(hwnd);
            m_windows.erase(spec.label);
            return bar.error();
        }
        parts.menu_bar = std::move(*bar);
        SetMenu(hwnd, parts.menu_bar.get());
    }
    fit_window(parts);

    WebViewSite site;
    site.parent = hwnd;
    site.spec = spec;
    site.start_url = spec.url.kind == StartUrl::Kind::app_asset ? local_url(spec.url.value) : spec.url.value;
    site.events = m_events;
    // Captures the gate and not the backend, so an engine may call this from any thread and even
    // after the backend is gone; the task is then dropped.
    site.post = [gate = m_gate](std::function<void()> fn) {
        std::lock_guard lock(gate->lock);
        if (gate->backend)
            gate->backend->post(std::move(fn));
    };
    site.failed = [this](std::string text) {
        // The engine gave up after start-up: nothing useful can run on. Its
        // message box runs from the loop, never inside the engine's call.
        post([this, text = std::move(text)] {
            report_fatal("Failed to setup app: " + text);
            request_exit(1);
        });
    };
    site.unread = [this, label = spec.label](std::optional<unsigned> unread) { show_unread(label, unread); };
    auto web_view = m_web_views(std::move(site));
    if (!web_view) {
        DestroyWindow(hwnd);
        m_windows.erase(spec.label);
        return web_view.error();
    }
    parts.web_view = std::move(*web_view);
    // The WM_SIZE messages of the steps above found no web view, so it gets its size by hand once,
    // before the window is shown.
    RECT client{};
    GetClientRect(hwnd, &client);
    parts.web_view->resize(client);
    ShowWindow(hwnd, SW_SHOW);
    UpdateWindow(hwnd);
    return success();
}

void Win32Backend::fit_window(WindowParts& parts) {
    // Logical pixels: scaled by the window's DPI, the frame and menu added.
    UINT dpi = GetDpiForWindow(parts.hwnd);
    if (dpi == 0)
        dpi = 96;
    // At 144 DPI an inner size of 800 by 600 becomes 1200 by 900 pixels. AdjustWindowRectEx then
    // grows this rectangle outwards by borders, title bar and menu, so left and top turn negative
    // and the outer size is the difference of the edges.
    RECT frame{0, 0, MulDiv(parts.inner.width, int(dpi), 96), MulDiv(parts.inner.height, int(dpi), 96)};
    DWORD style = DWORD(GetWindowLongPtrW(parts.hwnd, GWL_STYLE));
    AdjustWindowRectEx(&frame, style, GetMenu(parts.hwnd) != nullptr, 0);
    int width = frame.right - frame.left;
    int height = frame.bottom - frame.top;
    int x = 0;
    int y = 0;
    // With SWP_NOMOVE set, x and y are ignored and the window stays where the system put it. Only
    // centring clears the flag, and only when the monitor's data could be read.
    UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE;
    if (parts.placement == Placement::centered) {
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        if (GetMonitorInfoW(MonitorFromWindow(parts.hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
            // The work area leaves out the taskbar and can start away from 0 on a second monitor,
            // hence the added left and top. In a work area 1920 wide, a window 1216 wide starts
            // 352 from its left edge.
            const RECT& work = monitor.rcWork;
            x = work.left + ((work.right - work.left) - width) / 2;
            y = work.top + ((work.bottom - work.top) - height) / 2;
            flags &= ~UINT(SWP_NOMOVE);
        }
    }
    SetWindowPos(parts.hwnd, nullptr, x, y, width, height, flags);
    // A menu bar that wraps onto a second line takes client height: fix up once.
    RECT client{};
    GetClientRect(parts.hwnd, &client);
    // AdjustWindowRectEx reckons with a menu of a single line. If 900 pixels were wanted and the
    // client area has 880, the window grows by the missing 20; its position is not centred again.
    int short_by = MulDiv(parts.inner.height, int(dpi), 96) - (client.bottom - client.top);
    if (short_by > 0)
        SetWindowPos(parts.hwnd, nullptr, 0, 0, width, height + short_by,
                     SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
}

LRESULT CALLBACK Win32Backend::main_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* context = window_owner<std::pair<Win32Backend*, std::string>>(hwnd, message, lparam);
    if (!context)
        return DefWindowProcW(hwnd, message, wparam, lparam);
    if (message == WM_NCDESTROY) {
        // WM_NCDESTROY is the last message a window gets. The pointer is cleared before the
        // context is freed, so nothing can find it through the window any more.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        delete context;
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    return context->first->on_main_message(context->second, hwnd, message, wparam, lparam);
}

LRESULT Win32Backend::on_main_message(const std::string& label, HWND hwnd, UINT message, WPARAM wparam,
                                      LPARAM lparam) {
    switch (message) {
    case WM_CLOSE: {
        WindowEvent event(WindowEventKind::close_requested);
        m_events->window_event(label, event);
        if (!event.close_prevented()) {
            // The entry goes first, and the web view with it, so messages sent during destruction
            // find no window under this label. The label itself lives in the context that
            // WM_NCDESTROY frees inside DestroyWindow, so it must not be used after that call.
            // Closing does not end the loop by itself.
            m_windows.erase(label);
            DestroyWindow(hwnd);
        }
        return 0;
    }
    case WM_COMMAND:
        // Menu choices only: no accelerators, no controls of our own.
        if (HIWORD(wparam) == 0 && lparam == 0)
            m_menus->command(LOWORD(wparam));
        return 0;
    case WM_SIZE:
        with_web_view(label, [&](WebView& view) {
            // A minimised window shows nothing; restored, it shows what it did.
            if (wparam == SIZE_MINIMIZED) {
                view.set_visible(false);
                return;
            }
            RECT client{};
            GetClientRect(hwnd, &client);
            view.resize(client);
            // A hidden window can be resized too, by fit_window for instance; its web view must
            // not be switched on by that.
            view.set_visible(IsWindowVisible(hwnd));
        });
        return 0;
    case WM_SHOWWINDOW:
        // Hidden in the tray, or shown again.
        with_web_view(label, [&](WebView& view) { view.set_visible(wparam && !IsIconic(hwnd)); });
        return DefWindowProcW(hwnd, message, wparam, lparam);
    case WM_SETFOCUS:
        // Activated (DefWindowProc gives an activated window the focus): the
        // keyboard goes on to the page.
        with_web_view(label, [](WebView& view) { view.focus(); });
        return 0;
    case WM_MOVE:
        with_web_view(label, [](WebView& view) { view.moved(); });
        return 0;
    case WM_GETMINMAXINFO: {
        auto it = m_windows.find(label);
        // The limit the system wants is the outer size in real pixels, so the logical inner size
        // is scaled and the frame added, as in fit_window. At 120 DPI, 400 by 300 becomes 500 by
        // 375 plus the frame. Without a minimum the system's own values stay.
        if (it != m_windows.end() && it->second.min_inner) {
            UINT dpi = GetDpiForWindow(hwnd);
            if (dpi == 0)
                dpi = 96;
            RECT frame{0, 0, MulDiv(it->second.min_inner->width, int(dpi), 96),
                       MulDiv(it->second.min_inner->height, int(dpi), 96)};
            AdjustWindowRectEx(&frame, DWORD(GetWindowLongPtrW(hwnd, GWL_STYLE)), GetMenu(hwnd) != nullptr,
                               0);
            auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
            info->ptMinTrackSize.x = frame.right - frame.left;
            info->ptMinTrackSize.y = frame.bottom - frame.top;
        }
        return 0;
    }
    case WM_DPICHANGED: {
        // Windows suggests a rectangle for the new DPI. Taking it as it is keeps the window's
        // logical size and its place under the pointer while it is dragged between monitors.
        auto* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    default:
        // For WM_QUERYENDSESSION a nonzero answer agrees to the end, whereas a handled
        // WM_ENDSESSION is answered with 0. After the latter this window has been destroyed, so
        // nothing of it is touched here.
        if (on_session_end(message, wparam))
            return message == WM_QUERYENDSESSION ? TRUE : 0;
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
}

// ------------------------------------------------------------------ menus

Result<void> Win32Backend::set_menu(const Menu& menu) {
    if (m_menu_bar)
        return fail("the menu bar is already installed");
    for (auto& [label, parts] : m_windows) {
        // Each window gets a bar of its own, because a window destroys its attached menu along
        // with itself.
        auto bar = m_menus->build_bar(menu);
        if (!bar)
            return bar.error();
        parts.menu_bar = std::move(*bar);
        if (!SetMenu(parts.hwnd, parts.menu_bar.get()))
            return os::win32::last_error().prefixed("the menu bar could not be installed: ");
        DrawMenuBar(parts.hwnd);
        // The bar takes client height: the inner size stays what was asked.
        fit_window(parts);
    }
    // Stored only when every window has its bar. From then on create_window builds one for new
    // windows, and a second set_menu is refused.
    m_menu_bar = menu;
    return success();
}

// ------------------------------------------------------------------- tray

Result<void> Win32Backend::create_tray(const TraySpec& spec) {
    if (m_tray_window)
        return fail("the tray icon already exists");
    m_tray_icon = icon_from_image(spec.icon.get());
    if (!m_tray_icon)
        return fail("the tray icon has no image");
    auto menu = m_menus->build_popup(spec.menu);
    if (!menu)
        return menu.error();
    m_tray_menu = std::move(*menu);
    // Checked here because tray_tip turns text it cannot convert into an empty tooltip without an
    // error.
    if (!widen(spec.tooltip))
        return fail("the tray tooltip is not valid text");
    m_tray_tip = spec.tooltip;

    if (auto done = register_class(tray_class, tray_procedure, nullptr, nullptr); !done)
        return done;
    // A hidden top-level window: Explorer's TaskbarCreated reaches only those.
    m_taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    m_tray_window = CreateWindowExW(WS_EX_TOOLWINDOW, tray_class, m_identifier.c_str(), WS_POPUP, 0, 0, 0, 0,
                                    nullptr, nullptr, m_instance, this);
    if (!m_tray_window)
        return os::win32::last_error().prefixed("the tray window could not be made: ");
    // Without Explorer (not started yet, or gone) the icon waits for
    // TaskbarCreated; tray_shown() says so meanwhile.
    add_tray_icon();
    return success();
}

void Win32Backend::add_tray_icon() {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = m_tray_window;
    data.uID = tray_icon_id;
    data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
    data.uCallbackMessage = tray_message;
    data.hIcon = m_tray_icon.get();
    // The structure starts zeroed and one place is left out of the copy, so a tooltip that is too
    // long is cut and still ends in a NUL. tray_tip includes the current unread count, so an icon
    // added again shows it at once.
    wcsncpy(data.szTip, tray_tip().c_str(), std::size(data.szTip) - 1);
    m_tray_added = Shell_NotifyIconW(NIM_ADD, &data);
    if (!m_tray_added)
        return;
    // The version can be set only on an icon that exists, so it follows NIM_ADD. If the shell
    // refuses it, the flag stays false and clicks are read in the older format.
    data.uVersion = NOTIFYICON_VERSION_4;
    m_tray_version_4 = Shell_NotifyIconW(NIM_SETVERSION, &data);
}

std::wstring Win32Backend::tray_tip() const {
    return wide_or_empty(tray_tooltip(m_tray_tip, m_unread));
}

// The page's unread count: in the tray's tooltip, and, when it rises while
// the window is hidden or in the background, a flashing taskbar button until
// the window comes forward. The window's title stays as it is.
void Win32Backend::show_unread(const std::string& label, std::optional<unsigned> unread) {
    // Worked out before the old count is overwritten. No count to 3 is a rise and so is 3 to 5; 3
    // to 2 is not, and neither is the same count reported again.
    bool rose = unread && (!m_unread || *unread > *m_unread);
    m_unread = unread;
    // Without an icon the count is only remembered; add_tray_icon shows it when the icon appears.
    if (m_tray_added) {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = m_tray_window;
        data.uID = tray_icon_id;
        data.uFlags = NIF_TIP | NIF_SHOWTIP;
        wcsncpy(data.szTip, tray_tip().c_str(), std::size(data.szTip) - 1);
        Shell_NotifyIconW(NIM_MODIFY, &data);
    }
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return;
    HWND hwnd = it->second.hwnd;
    FLASHWINFO flash{};
    flash.cbSize = sizeof flash;
    flash.hwnd = hwnd;
    // No count means nothing is left unread, so a flashing button is stopped even if the window
    // never came forward.
    if (!unread) {
        flash.dwFlags = FLASHW_STOP;
        FlashWindowEx(&flash);
    } else if (rose && (!IsWindowVisible(hwnd) || GetForegroundWindow() != hwnd)) {
        flash.dwFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;
        FlashWindowEx(&flash);
    }
}

void Win32Backend::open_tray_menu(WPARAM anchor) {
    POINT at{};
    if (m_tray_version_4) {
        // The coordinates are signed: on a monitor to the left of the primary one, x may arrive as
        // 0xFF38, which is -200. Without the cast the menu would open at 65336.
        at.x = short(LOWORD(anchor));
        at.y = short(HIWORD(anchor));
    } else {
        // In the older format wparam holds the icon's number and no position, so the menu opens at
        // the pointer.
        GetCursorPos(&at);
    }
    // The menu closes when the user clicks elsewhere only if we are in front.
    SetForegroundWindow(m_tray_window);
    UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    // Returns only when the menu has closed, and pumps messages meanwhile. The choice comes to the
    // tray window as WM_COMMAND, handled in tray_procedure.
    TrackPopupMenuEx(m_tray_menu.get(), align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, m_tray_window,
                     nullptr);
    // A well-known companion to the foreground call above: without an extra message after the
    // menu, the next one can close as soon as it opens.
    PostMessageW(m_tray_window, WM_NULL, 0, 0);
}

LRESULT CALLBACK Win32Backend::tray_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = window_owner<Win32Backend>(hwnd, message, lparam);
    if (!self)
        return DefWindowProcW(hwnd, message, wparam, lparam);
    if (message == tray_message) {
        // Version 4 says which click it was; older shells send the mouse itself.
        UINT event = self->m_tray_version_4 ? LOWORD(lparam) : UINT(lparam);
        bool opens = self->m_tray_version_4
                         ? (event == NIN_SELECT || event == NIN_KEYSELECT || event == WM_CONTEXTMENU)
                         : (event == WM_LBUTTONUP || event == WM_RBUTTONUP);
        if (opens)
            self->open_tray_menu(wparam);
        return 0;
    }
    // The number is 0 when the message could not be registered. Without the first test, the
    // WM_NULL that open_tray_menu posts, which is also 0, would then add the icon again.
    if (self->m_taskbar_created && message == self->m_taskbar_created) {
        // Explorer restarted and forgot every icon: add ours again.
        self->add_tray_icon();
        return 0;
    }
    if (message == WM_COMMAND) {
        if (HIWORD(wparam) == 0 && lparam == 0)
            self->m_menus->command(LOWORD(wparam));
        return 0;
    }
    // The tray window is top-level and hears about the end of the session like the main windows
    // do. Whichever is told first does the work, and the tray still covers it when no other window
    // is open.
    if (self->on_session_end(message, wparam))
        return message == WM_QUERYENDSESSION ? TRUE : 0;
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

} // namespace

std::unique_ptr<Backend> make_backend(WebViewFactory web_views) {
    // Only stores the factory and notes the calling thread; no window or guard exists until init
    // is called.
    return std::make_unique<Win32Backend>(std::move(web_views));
}

} // namespace qm::shell::win32
