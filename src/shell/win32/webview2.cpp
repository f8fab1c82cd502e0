#include "shell/win32/webview2.hpp"

#include "os/win32/text.hpp"
#include "shell/browser_arguments.hpp"
#include "shell/local_origin.hpp"
#include "shell/message_bridge.hpp"
#include "shell/page_requests.hpp"
#include "shell/shell.hpp"
#include "shell/web_rules.hpp"
#include "shell/win32/chat_desktop.hpp"
#include "shell/win32/com_object.hpp"
#include "shell/win32/win32_handles.hpp"

#include <objbase.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <windows.h>
#include <wrl/client.h>

#include <WebView2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qm::shell::win32 {

namespace {

using Microsoft::WRL::ComPtr;
using os::win32::narrow;
using os::win32::widen;
using namespace std::chrono_literals;

// Given both when the version check in make_webview2 finds nothing and when the loader reports a
// missing file in start.
constexpr const char* missing_runtime =
    "the Microsoft Edge WebView2 Runtime is missing: install it from "
    "https://developer.microsoft.com/microsoft-edge/webview2/ and start Quillmere again";

// How long a new environment is tried again while the browser of an
// instance on its way out still holds the profile with other options.
constexpr auto profile_busy_for = 5s;
constexpr auto profile_retry_every = 250ms;
// A browser that ends is made anew, but not more often than this.
constexpr std::size_t browser_exits_allowed = 3;
constexpr auto browser_exit_window = 60s;
// How long an instance on its way out waits for its browser to end.
constexpr DWORD browser_exit_wait_ms = 3'000;

// The runtime reads these for every environment and merges them into our
// options (the last switch wins): a stray --proxy-server or another browser
// would take the view out of Tor. Cleared for our process in Tor mode.
constexpr const wchar_t* engine_overrides[] = {
    L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"WEBVIEW2_USER_DATA_FOLDER",
    L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",    L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE",
    L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER",     L"WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER",
};

// A string the engine frees: CoTaskMemAlloc'd UTF-16.
HRESULT copy_out(const std::wstring& text, LPWSTR* out) {
    if (!out)
        return E_POINTER;
    // The extra one is for the terminating zero: "ab" takes 6 bytes with the two-byte wchar_t of
    // Windows.
    std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*out)
        return E_OUTOFMEMORY;
    std::memcpy(*out, text.c_str(), bytes);
    return S_OK;
}

// Takes a string the engine allocated.
std::string take_string(LPWSTR text) {
    // Callers that do not check a getter's result start from a null pointer, so a failed getter
    // ends up as an empty string here.
    if (!text)
        return {};
    std::string out = narrow(text);
    CoTaskMemFree(text);
    return out;
}

// What the permission table says to one of the engine's requests: allow,
// deny, or the engine's own prompt (the default state).
COREWEBVIEW2_PERMISSION_STATE permission_state(const ServiceSite& site,
                                               ICoreWebView2PermissionRequestedEventArgs* args) {
    COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
    args->get_PermissionKind(&kind);
    LPWSTR uri = nullptr;
    args->get_Uri(&uri);
    auto origin = url_origin(take_string(uri));
    Permission permission = Permission::other;
    switch (kind) {
    case COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS:
        permission = Permission::notifications;
        break;
    case COREWEBVIEW2_PERMISSION_KIND_CAMERA:
        permission = Permission::camera;
        break;
    case COREWEBVIEW2_PERMISSION_KIND_MICROPHONE:
        permission = Permission::microphone;
        break;
    case COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION:
        permission = Permission::geolocation;
        break;
    case COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ:
        permission = Permission::clipboard_read;
        break;
    default:
        break;
    }
    switch (decide_permission(site, permission, origin)) {
    case PermissionAnswer::grant:
        return COREWEBVIEW2_PERMISSION_STATE_ALLOW;
    case PermissionAnswer::ask_user:
        return COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
    case PermissionAnswer::deny:
        break;
    }
    return COREWEBVIEW2_PERMISSION_STATE_DENY;
}

// A context-menu item by what it does, from the name the engine gives it
// (ICoreWebView2ContextMenuItem::get_Name: the English label in lower camel
// case, "spellCheck" for the spelling suggestions).
MenuAction menu_action(ICoreWebView2ContextMenuItem* item) {
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind = COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
    item->get_Kind(&kind);
    if (kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR)
        return MenuAction::separator;
    LPWSTR name = nullptr;
    item->get_Name(&name);
    static const std::map<std::string, MenuAction, std::less<>> actions{
        {"copy", MenuAction::copy},
        {"cut", MenuAction::cut},
        {"paste", MenuAction::paste},
        {"selectAll", MenuAction::select_all},
        {"copyLinkLocation", MenuAction::copy_link},
        {"copyImage", MenuAction::copy_image},
        {"spellCheck", MenuAction::spelling_guess},
    };
    auto found = actions.find(take_string(name));
    return found == actions.end() ? MenuAction::other : found->second;
}

// A zoom key of the view: Ctrl with plus, minus or 0 (main keys or keypad).
std::optional<ZoomStep> zoom_step(UINT key) {
    if (!(GetKeyState(VK_CONTROL) & 0x8000) || (GetKeyState(VK_MENU) & 0x8000))
        return std::nullopt;
    switch (key) {
    case VK_OEM_PLUS:
    case VK_ADD:
        return ZoomStep::in;
    case VK_OEM_MINUS:
    case VK_SUBTRACT:
        return ZoomStep::out;
    case '0':
    case VK_NUMPAD0:
        return ZoomStep::reset;
    default:
        return std::nullopt;
    }
}

std::wstring wide_scheme() {
    return std::wstring(local_scheme.begin(), local_scheme.end());
}

std::string describe_hresult(HRESULT result) {
    return Error::from_win32(DWORD(result)).message;
}

// Runs fn on the loop thread after `delay`, from the loop's own WM_TIMER
// (a thread timer: DispatchMessageW calls its procedure). Loop thread.
void after(std::chrono::milliseconds delay, std::function<void()> fn) {
    static std::map<UINT_PTR, std::function<void()>> pending;
    UINT_PTR id = SetTimer(nullptr, 0, UINT(delay.count()), [](HWND, UINT, UINT_PTR timer, DWORD) {
        KillTimer(nullptr, timer);
        if (auto node = pending.extract(timer); !node.empty())
            node.mapped()();
    });
    if (id)
        pending[id] = std::move(fn);
}

// --------------------------------------------------------------- options

class SchemeRegistration final
    : public ComObject<
          Implements<ICoreWebView2CustomSchemeRegistration, IID_ICoreWebView2CustomSchemeRegistration>> {
public:
    HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return copy_out(wide_scheme(), name); }
    // A secure context, like https: the page's script runs as on the web.
    HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override {
        *secure = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return S_OK; }
    // No other origin may load our pages.
    HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
        *count = 0;
        *origins = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
    // quillmere://localhost/...: the host is part of the origin.
    HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* has) override {
        *has = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return S_OK; }
};

// The environment's options: our browser arguments, our local scheme, and
// in Tor mode crash reports kept to the profile instead of the system's
// reporter.
class EnvironmentOptions final
    : public ComObject<Implements<ICoreWebView2EnvironmentOptions, IID_ICoreWebView2EnvironmentOptions>,
                       Implements<ICoreWebView2EnvironmentOptions3, IID_ICoreWebView2EnvironmentOptions3>,
                       Implements<ICoreWebView2EnvironmentOptions4, IID_ICoreWebView2EnvironmentOptions4>> {
public:
    EnvironmentOptions(std::wstring arguments, Routing routing)
        : m_arguments(std::move(arguments)), m_own_crash_reports(routing == Routing::proxied) {
        m_schemes = adopt<ICoreWebView2CustomSchemeRegistration>(new SchemeRegistration());
    }

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return copy_out(m_arguments, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
        m_arguments = value ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy_out(L"", value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        // The runtime version of the SDK we build with: what we use is there.
        return copy_out(QM_WEBVIEW2_TARGET_VERSION, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }

    HRESULT STDMETHODCALLTYPE get_IsCustomCrashReportingEnabled(BOOL* value) override {
        *value = m_own_crash_reports ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsCustomCrashReportingEnabled(BOOL value) override {
        m_own_crash_reports = value;
        return S_OK;
    }

    // The caller releases the elements and frees the array. That is why the array comes from
    // CoTaskMemAlloc and its one element gets an extra reference; m_schemes keeps its own for a
    // further call.
    HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
        UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
        auto* array = static_cast<ICoreWebView2CustomSchemeRegistration**>(
            CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
        if (!array)
            return E_OUTOFMEMORY;
        array[0] = m_schemes.Get();
        array[0]->AddRef();
        *count = 1;
        *registrations = array;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32,
                                                           ICoreWebView2CustomSchemeRegistration**) override {
        return E_NOTIMPL;
    }

private:
    std::wstring m_arguments;
    bool m_own_crash_reports;
    ComPtr<ICoreWebView2CustomSchemeRegistration> m_schemes;
};

// ---------------------------------------------------------------- loader

using CreateEnvironment =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using GetVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// Entry points looked up at run time, so the program itself can start and report an error when the
// DLL is absent.
struct Loader {
    CreateEnvironment create = nullptr;
    GetVersion version = nullptr;
};

// WebView2Loader.dll ships beside the executable; it finds the runtime.
Result<Loader> load_loader() {
    // Kept for the life of the process, so later views reuse the loaded DLL. A failed load leaves
    // it null, and the next call tries again.
    static HMODULE module = nullptr;
    if (!module) {
        std::wstring path(MAX_PATH, L'\0');
        DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        path.resize(length);
        auto dll = std::filesystem::path(path).parent_path() / L"WebView2Loader.dll";
        // The full path names the file beside the executable instead of searching for it by name,
        // and the flag makes the search for the DLL's own imports begin in that folder too.
        module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!module)
            return os::win32::last_error().prefixed(
                "WebView2Loader.dll could not be loaded from beside the program: ");
    }
    Loader loader;
    // The step through void* keeps compilers from warning about a cast between unlike function
    // pointer types. The signature is not checked by anything, so the aliases above must match the
    // DLL's exports.
    loader.create = reinterpret_cast<CreateEnvironment>(
        reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
    loader.version = reinterpret_cast<GetVersion>(
        reinterpret_cast<void*>(GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
    if (!loader.create || !loader.version)
        return fail("WebView2Loader.dll lacks its functions");
    return loader;
}

// ------------------------------------------------------------ the web view

// One window's engine. Shared only with the engine's handlers, which hold it
// weakly: a handler the engine calls after the window went (E_ABORT from
// DestroyWindow, a late event) finds nothing and does nothing. Every engine
// call and handler runs on the loop thread; app logic, modal windows and
// anything that blocks are posted to the loop, never run inside the engine's
// call.
class Engine final : public std::enable_shared_from_this<Engine> {
public:
    Engine(WebViewSite site, Loader loader)
        : m_site(std::move(site)), m_loader(loader),
          m_routing(m_site.spec.proxy ? Routing::proxied : Routing::direct), m_target(m_site.start_url),
          m_store(m_site.spec.data_directory) {}

    Result<void> start() {
        m_retry_until = std::chrono::steady_clock::now() + profile_busy_for;
        return create_environment();
    }

    // The program's own navigation (any thread may have asked; we are on the loop).
    void navigate(const std::string& url) {
        m_target = url;
        if (m_ready)
            go(url);
    }

    // Back to the service, only from another site: never from the local
    // page, which would lead past Tor's start.
    void return_to_service() {
        const ServiceSite& site = m_site.spec.site;
        if (m_closed || !m_view || site.home.empty() || !away_from_service(site, current_url()))
            return;
        navigate(site.home);
    }

    // A message to the local page; another page hears nothing.
    bool tell(const std::string& message_json) {
        if (m_closed || !m_view || !on_local_origin(current_url()))
            return false;
        auto json = widen(message_json);
        return json && SUCCEEDED(m_view->PostWebMessageAsJson(json->c_str()));
    }

    void resize(const RECT& bounds) {
        m_bounds = bounds;
        if (m_controller)
            m_controller->put_Bounds(bounds);
    }

    void set_visible(bool visible) {
        m_visible = visible;
        if (m_controller)
            m_controller->put_IsVisible(visible ? TRUE : FALSE);
    }

    void focus() {
        if (m_controller)
            m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }

    void moved() {
        if (m_controller)
            m_controller->NotifyParentWindowPositionChanged();
    }

    // The window goes. Close() ends the browser asynchronously; a successor
    // started on the same profile with other options (a new SOCKS port) is
    // refused until it has gone, so wait for it, a bounded while, before
    // the backend lets the successor in.
    void close() {
        m_closed = true;
        KernelHandle browser;
        if (m_view) {
            UINT32 pid = 0;
            if (SUCCEEDED(m_view->get_BrowserProcessId(&pid)) && pid)
                browser.reset(OpenProcess(SYNCHRONIZE, FALSE, pid));
        }
        discard();
        if (browser)
            WaitForSingleObject(browser.get(), browser_exit_wait_ms);
    }

private:
    // A COM handler that reaches this engine only while it lives and is open.
    template <class Interface, const IID& iid, class Fn> ComPtr<Interface> handler(Fn fn) {
        return make_handler<Interface, iid>([weak = weak_from_this(), fn](auto... args) -> HRESULT {
            auto self = weak.lock();
            if (!self || self->m_closed)
                return S_OK;
            return fn(*self, args...);
        });
    }

    void failed(const std::string& text) {
        if (!m_closed)
            m_site.failed(text);
    }

    void discard() {
        m_ready = false;
        if (m_controller)
            m_controller->Close();
        m_view.Reset();
        m_controller.Reset();
        m_environment.Reset();
    }

    // While an instance on its way out still holds the profile with other
    // options (ERROR_INVALID_STATE, from the environment or the view), makes
    // the environment anew a little later, for a few seconds.
    bool retry_later(HRESULT result) {
        if (result != HRESULT_FROM_WIN32(ERROR_INVALID_STATE) ||
            std::chrono::steady_clock::now() >= m_retry_until)
            return false;
        after(profile_retry_every, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || self->m_closed)
                return;
            if (auto made = self->create_environment(); !made)
                self->failed(made.error().message);
        });
        return true;
    }

    Result<void> create_environment() {
        auto arguments = widen(browser_arguments(m_site.spec));
        if (!arguments)
            return arguments.error();
        if (m_routing == Routing::proxied)
            for (const wchar_t* name : engine_overrides)
                SetEnvironmentVariableW(name, nullptr);
        std::wstring folder;
        if (m_site.spec.data_directory)
            folder = m_site.spec.data_directory->wstring();
        auto options = adopt<ICoreWebView2EnvironmentOptions>(new EnvironmentOptions(*arguments, m_routing));
        auto done = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            [](Engine& self, HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
                if (result == E_ABORT || self.retry_later(result))
                    return S_OK; // the window went meanwhile, or the profile is still busy
                if (FAILED(result) || !environment)
                    self.failed("the web view's environment could not be made: " + describe_hresult(result));
                else
                    self.on_environment(environment);
                return S_OK;
            });
        HRESULT result =
            m_loader.create(nullptr, folder.empty() ? nullptr : folder.c_str(), options.Get(), done.Get());
        if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
            return fail(missing_runtime);
        if (retry_later(result))
            return success();
        if (FAILED(result))
            return Error::from_win32(DWORD(result))
                .prefixed("the web view's environment could not be made: ");
        return success();
    }

    void on_environment(ICoreWebView2Environment* environment) {
        m_environment = environment;
        auto done = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
            [](Engine& self, HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
                if (result == E_ABORT)
                    return S_OK;
                // The runtime refuses the view itself while another browser
                // holds the profile; it says to start again from a new
                // environment.
                if (self.retry_later(result)) {
                    self.m_environment.Reset();
                    return S_OK;
                }
                if (FAILED(result) || !controller)
                    self.failed("the web view could not be made: " + describe_hresult(result));
                else
                    self.on_controller(controller);
                return S_OK;
            });
        HRESULT result = environment->CreateCoreWebView2Controller(m_site.parent, done.Get());
        if (FAILED(result))
            failed("the web view could not be made: " + describe_hresult(result));
    }

    void on_controller(ICoreWebView2Controller* controller) {
        m_controller = controller;
        m_controller->get_CoreWebView2(&m_view);
        if (!m_view) {
            failed("the web view has no engine");
            return;
        }
        apply_settings();
        listen();
        m_controller->put_ZoomFactor(m_store.zoom());
        m_controller->put_Bounds(m_bounds);
        m_controller->put_IsVisible(m_visible ? TRUE : FALSE);

        // The bridge must be in place before the first document starts: the
        // first navigation waits for the script's completion.
        auto script = widen(message_bridge_script());
        auto added = handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                             IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            [](Engine& self, HRESULT result, LPCWSTR) -> HRESULT {
                if (result == E_ABORT)
                    return S_OK;
                if (FAILED(result)) {
                    self.failed("the page's bridge to the app could not be installed: " +
                                describe_hresult(result));
                    return S_OK;
                }
                self.m_ready = true;
                self.go(self.m_target);
                return S_OK;
            });
        HRESULT result =
            script ? m_view->AddScriptToExecuteOnDocumentCreated(script->c_str(), added.Get()) : E_INVALIDARG;
        if (FAILED(result))
            failed("the page's bridge to the app could not be installed: " + describe_hresult(result));
    }

    void apply_settings() {
        ComPtr<ICoreWebView2Settings> settings;
        if (FAILED(m_view->get_Settings(&settings)))
            return;
        // No developer tools (and so no "Inspect" in the context menu),
        // no status bar, no host objects, no zoom by keys or wheel.
        settings->put_AreDevToolsEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_AreHostObjectsAllowed(FALSE);
        settings->put_IsZoomControlEnabled(FALSE);
        settings->put_IsWebMessageEnabled(TRUE);
        if (m_routing != Routing::proxied)
            return;
        // Tor mode: nothing the engine sends elsewhere on its own (SmartScreen
        // sends the addresses visited), nothing it keeps of what is typed,
        // none of the browser's own keys (find, print, reload bypassing us).
        if (auto keys = query<ICoreWebView2Settings3, IID_ICoreWebView2Settings3>(settings.Get()))
            keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        if (auto autofill = query<ICoreWebView2Settings4, IID_ICoreWebView2Settings4>(settings.Get())) {
            autofill->put_IsGeneralAutofillEnabled(FALSE);
            autofill->put_IsPasswordAutosaveEnabled(FALSE);
        }
        if (auto reputation = query<ICoreWebView2Settings8, IID_ICoreWebView2Settings8>(settings.Get()))
            reputation->put_IsReputationCheckingRequired(FALSE);
    }

    // Adds a handler for one of the engine's events: fn(engine, sender, args).
    template <const IID& iid, class Target, class Handler, class Fn>
    void subscribe(Target* target, HRESULT (Target::*add)(Handler*, EventRegistrationToken*), Fn fn) {
        EventRegistrationToken token{};
        (target->*add)(handler<Handler, iid>([fn](Engine& self, auto... args) -> HRESULT {
                           fn(self, args...);
                           return S_OK;
                       }).Get(),
                       &token);
    }

    void listen() {
        ICoreWebView2* view = m_view.Get();
        std::wstring filter = wide_scheme() + L"://*";
        view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        subscribe<IID_ICoreWebView2WebResourceRequestedEventHandler>(
            view, &ICoreWebView2::add_WebResourceRequested,
            [](Engine& self, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                self.serve(args);
            });
        subscribe<IID_ICoreWebView2WebMessageReceivedEventHandler>(
            view, &ICoreWebView2::add_WebMessageReceived,
            [](Engine& self, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                self.receive(args);
            });

        // Where the view may go: no navigation that a page starts (a link, a
        // script, a step in history, the back and forward keys, a frame)
        // leads to the local origin; only the program loads it.
        subscribe<IID_ICoreWebView2NavigationStartingEventHandler>(
            view, &ICoreWebView2::add_NavigationStarting,
            [](Engine& self, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                self.starting(args, Frame::top);
            });
        subscribe<IID_ICoreWebView2NavigationStartingEventHandler>(
            view, &ICoreWebView2::add_FrameNavigationStarting,
            [](Engine& self, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                self.starting(args, Frame::child);
            });
        // Once a document commits or a navigation ends, the program's own
        // load is behind us: nothing later passes as it.
        subscribe<IID_ICoreWebView2ContentLoadingEventHandler>(
            view, &ICoreWebView2::add_ContentLoading,
            [](Engine& self, ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                self.m_program_load.reset();
            });
        subscribe<IID_ICoreWebView2NavigationCompletedEventHandler>(
            view, &ICoreWebView2::add_NavigationCompleted,
            [](Engine& self, ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
                self.m_program_load.reset();
            });

        // One window: whatever a page opens, the engine's own popup (which
        // has none of our rules) never appears.
        subscribe<IID_ICoreWebView2NewWindowRequestedEventHandler>(
            view, &ICoreWebView2::add_NewWindowRequested,
            [](Engine& self, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                args->put_Handled(TRUE);
                LPWSTR uri = nullptr;
                args->get_Uri(&uri);
                std::string target = take_string(uri);
                auto link =
                    decide_link(self.m_site.spec.site, target, self.current_url(), Trigger::new_window);
                // The service's own page opens in this window: there is one.
                if (link.action == LinkAction::stay) {
                    if (auto wide = widen(target); wide && self.m_view)
                        self.m_view->Navigate(wide->c_str());
                    return;
                }
                self.carry_out(link);
            });
        // Each of these asks the shared tables; what they refuse shows nothing.
        // A permission is decided by the asking page's origin (web_rules):
        // notifications for the service alone, camera and microphone left to
        // the engine's prompt (which names the site and keeps the answer in
        // the profile) over the normal web, the rest denied.
        subscribe<IID_ICoreWebView2PermissionRequestedEventHandler>(
            view, &ICoreWebView2::add_PermissionRequested,
            [](Engine& self, ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                args->put_State(permission_state(self.m_site.spec.site, args));
            });
        if (auto view4 = query<ICoreWebView2_4, IID_ICoreWebView2_4>(view))
            subscribe<IID_ICoreWebView2DownloadStartingEventHandler>(
                view4.Get(), &ICoreWebView2_4::add_DownloadStarting,
                [](Engine& self, ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                    self.download_starting(args);
                });
        auto view18 = query<ICoreWebView2_18, IID_ICoreWebView2_18>(view);
        m_external_event = view18 != nullptr;
        if (view18)
            subscribe<IID_ICoreWebView2LaunchingExternalUriSchemeEventHandler>(
                view18.Get(), &ICoreWebView2_18::add_LaunchingExternalUriScheme,
                [](Engine& self, ICoreWebView2*, ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
                    // Never the engine's own question and launch: the link
                    // rule decides, and a mail link is asked about by us.
                    args->put_Cancel(TRUE);
                    LPWSTR uri = nullptr;
                    args->get_Uri(&uri);
                    BOOL user = FALSE;
                    args->get_IsUserInitiated(&user);
                    self.carry_out(decide_link(self.m_site.spec.site, take_string(uri), self.current_url(),
                                               user ? Trigger::user_click : Trigger::page));
                });
        // The title's unread count goes to the tray; the window's title stays ours.
        subscribe<IID_ICoreWebView2DocumentTitleChangedEventHandler>(
            view, &ICoreWebView2::add_DocumentTitleChanged,
            [](Engine& self, ICoreWebView2* sender, IUnknown*) {
                LPWSTR title = nullptr;
                if (self.m_site.unread && SUCCEEDED(sender->get_DocumentTitle(&title)))
                    self.m_site.unread(unread_count(take_string(title)));
            });
        if (auto view11 = query<ICoreWebView2_11, IID_ICoreWebView2_11>(view))
            subscribe<IID_ICoreWebView2ContextMenuRequestedEventHandler>(
                view11.Get(), &ICoreWebView2_11::add_ContextMenuRequested,
                [](Engine&, ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
                    ComPtr<ICoreWebView2ContextMenuItemCollection> items;
                    if (SUCCEEDED(args->get_MenuItems(&items)) && items)
                        trim_context_menu(items.Get());
                });
        // Zoom by Ctrl and plus, minus or 0, kept in the profile (so per mode).
        subscribe<IID_ICoreWebView2AcceleratorKeyPressedEventHandler>(
            m_controller.Get(), &ICoreWebView2Controller::add_AcceleratorKeyPressed,
            [](Engine& self, ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
                self.accelerator(args);
            });
        subscribe<IID_ICoreWebView2ProcessFailedEventHandler>(
            view, &ICoreWebView2::add_ProcessFailed,
            [](Engine& self, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                if (SUCCEEDED(args->get_ProcessFailedKind(&kind)))
                    self.process_failed(kind);
            });
    }
    // A browser that ended took every view with it: make the view anew and
    // go back to where the program last sent it (out of the engine's call).
    // A renderer that ended leaves the view alive: load the page again.
    void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
            // A browser that cannot stay up is not made anew for ever.
            auto now = std::chrono::steady_clock::now();
            std::erase_if(m_browser_exits, [&](auto at) { return now - at > browser_exit_window; });
            m_browser_exits.push_back(now);
            if (m_browser_exits.size() > browser_exits_allowed) {
                failed("the web view's browser process keeps ending");
                return;
            }
            m_site.post([weak = weak_from_this()] {
                auto self = weak.lock();
                if (!self || self->m_closed)
                    return;
                self->discard();
                if (auto made = self->start(); !made)
                    self->failed(made.error().message);
            });
        } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED && m_view) {
            m_program_load = current_url();
            m_view->Reload();
        }
    }

    enum class Frame { top, child };

    void starting(ICoreWebView2NavigationStartingEventArgs* args, Frame frame) {
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        std::string target = take_string(uri);
        bool program = frame == Frame::top && is_program_load(args, target);
        if (frame == Frame::top && !program) {
            // The link rule: a user's click to another site goes to the
            // browser and the view stays; a redirect or the page's own
            // navigation stays in the view (the local page's rule first).
            BOOL user = FALSE;
            BOOL redirected = FALSE;
            args->get_IsUserInitiated(&user);
            args->get_IsRedirected(&redirected);
            // An engine that upgrades a clicked http link to https falls
            // back to http on its own once the upgraded one is cancelled:
            // that is the same link, already taken outside.
            auto sent_outside = std::exchange(m_sent_outside, std::nullopt);
            if (sent_outside && is_upgrade_fallback(*sent_outside, target)) {
                args->put_Cancel(TRUE);
                return;
            }
            auto link = decide_link(m_site.spec.site, target, current_url(),
                                    user && !redirected ? Trigger::user_click : Trigger::page);
            if (link.action == LinkAction::stay)
                return;
            args->put_Cancel(TRUE);
            if (link.action != LinkAction::refuse)
                m_sent_outside = target;
            // Another program's scheme: the engine's own event asks, when it has one.
            if (!(m_external_event && is_external_scheme(target)))
                carry_out(link);
            return;
        }
        auto source = program ? NavigationSource::program : NavigationSource::page;
        bool refused = !may_navigate(target, current_url(), source);
        // Without the engine's own event for other programs, their links
        // show up here first.
        if (!m_external_event && is_external_scheme(target) &&
            decide_page_request(PageRequest::external_program, m_routing) == PageAnswer::refuse)
            refused = true;
        if (refused)
            args->put_Cancel(TRUE);
    }

    // The program's own load is the address it last asked for, as the
    // engine writes it, started anew (not a step in history, not a redirect
    // to it), once.
    bool is_program_load(ICoreWebView2NavigationStartingEventArgs* args, const std::string& target) {
        if (!m_program_load || !same_address(target, *m_program_load))
            return false;
        BOOL redirected = FALSE;
        args->get_IsRedirected(&redirected);
        COREWEBVIEW2_NAVIGATION_KIND kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
        if (auto with_kind = query<ICoreWebView2NavigationStartingEventArgs3,
                                   IID_ICoreWebView2NavigationStartingEventArgs3>(args))
            with_kind->get_NavigationKind(&kind);
        if (redirected || kind == COREWEBVIEW2_NAVIGATION_KIND_BACK_OR_FORWARD)
            return false;
        m_program_load.reset();
        return true;
    }

    // Carries out a link decision that leaves the view: from the loop, not
    // inside the engine's call, since a question is a modal window.
    void carry_out(const LinkDecision& link) {
        if (link.action == LinkAction::stay || link.action == LinkAction::refuse)
            return;
        m_site.post([weak = weak_from_this(), link] {
            auto self = weak.lock();
            if (!self || self->m_closed)
                return;
            HWND owner = self->m_site.parent;
            switch (link.action) {
            case LinkAction::open_in_browser:
                open_with_default_program(link.url);
                break;
            case LinkAction::ask_then_open:
                switch (ask_outside_tor(owner, link.url)) {
                case OutsideAnswer::copy_link:
                    copy_to_clipboard(owner, link.url);
                    break;
                case OutsideAnswer::open_anyway:
                    open_with_default_program(link.url);
                    break;
                case OutsideAnswer::cancel:
                    break;
                }
                break;
            case LinkAction::ask_mail:
                if (ask_mail(owner, link.url) == MailAnswer::open)
                    open_with_default_program(link.url);
                break;
            case LinkAction::stay:
            case LinkAction::refuse:
                break;
            }
        });
    }

    // A download waits for the save dialog: nothing is written before the
    // user chooses (the engine holds it on the deferral), and the engine's
    // own download bar never shows.
    void download_starting(ICoreWebView2DownloadStartingEventArgs* args) {
        args->put_Handled(TRUE);
        LPWSTR path = nullptr;
        args->get_ResultFilePath(&path);
        std::string suggested = take_string(path);
        ComPtr<ICoreWebView2Deferral> deferral;
        if (FAILED(args->GetDeferral(&deferral)) || !deferral) {
            args->put_Cancel(TRUE);
            return;
        }
        ComPtr<ICoreWebView2DownloadStartingEventArgs> held(args);
        m_site.post([weak = weak_from_this(), held, deferral, suggested] {
            auto self = weak.lock();
            if (!self || self->m_closed)
                held->put_Cancel(TRUE);
            else
                self->save(held.Get(), suggested);
            deferral->Complete();
        });
    }

    void save(ICoreWebView2DownloadStartingEventArgs* args, const std::string& suggested) {
        std::string name = download_file_name(suggested);
        std::string_view note = m_download_note_shown ? std::string_view() : download_note(m_site.spec.site);
        m_download_note_shown = m_download_note_shown || !note.empty();
        auto chosen = ask_save_path(m_site.parent, downloads_folder(), name, save_dialog_title(name, note));
        if (!chosen || m_closed) {
            args->put_Cancel(TRUE);
            return;
        }
        std::error_code ignored;
        bool existed = std::filesystem::exists(*chosen, ignored);
        args->put_ResultFilePath(chosen->c_str());
        // A download that breaks off is cancelled, so the engine drops its
        // partial file; a file of ours at the chosen place goes too (one the
        // user chose to replace is the download's now).
        ComPtr<ICoreWebView2DownloadOperation> operation;
        if (FAILED(args->get_DownloadOperation(&operation)) || !operation)
            return;
        subscribe<IID_ICoreWebView2StateChangedEventHandler>(
            operation.Get(), &ICoreWebView2DownloadOperation::add_StateChanged,
            [path = *chosen, existed](Engine&, ICoreWebView2DownloadOperation* download, IUnknown*) {
                COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
                download->get_State(&state);
                if (state != COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED)
                    return;
                download->Cancel();
                if (!existed)
                    DeleteFileW(path.c_str());
            });
    }

    void accelerator(ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
        COREWEBVIEW2_KEY_EVENT_KIND kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP;
        UINT key = 0;
        args->get_KeyEventKind(&kind);
        args->get_VirtualKey(&key);
        auto step = kind == COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN ? zoom_step(key) : std::nullopt;
        if (!step || !m_controller)
            return;
        args->put_Handled(TRUE);
        double level = 1.0;
        m_controller->get_ZoomFactor(&level);
        level = next_zoom(level, *step);
        m_controller->put_ZoomFactor(level);
        if (auto kept = m_store.set_zoom(level); !kept)
            std::fprintf(stderr, "the zoom level could not be kept: %s\n", kept.error().message.c_str());
    }

    // Keeps the items the shared rule keeps, a separator only between two
    // kept items, and a submenu only with something kept inside.
    static void trim_context_menu(ICoreWebView2ContextMenuItemCollection* items) {
        UINT32 count = 0;
        items->get_Count(&count);
        bool item_before = false;
        constexpr UINT32 none = UINT32(-1);
        UINT32 pending_separator = none;
        std::vector<UINT32> drop;
        for (UINT32 i = 0; i < count; ++i) {
            ComPtr<ICoreWebView2ContextMenuItem> item;
            if (FAILED(items->GetValueAtIndex(i, &item)) || !item) {
                drop.push_back(i);
                continue;
            }
            COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind = COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
            item->get_Kind(&kind);
            bool keep = false;
            if (kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SUBMENU) {
                ComPtr<ICoreWebView2ContextMenuItemCollection> children;
                UINT32 left = 0;
                if (SUCCEEDED(item->get_Children(&children)) && children) {
                    trim_context_menu(children.Get());
                    children->get_Count(&left);
                }
                keep = left > 0;
            } else {
                MenuAction action = menu_action(item.Get());
                if (action == MenuAction::separator) {
                    if (!item_before || pending_separator != none)
                        drop.push_back(i);
                    else
                        pending_separator = i;
                    continue;
                }
                keep = keep_menu_item(action);
            }
            if (!keep) {
                drop.push_back(i);
                continue;
            }
            item_before = true;
            pending_separator = none;
        }
        if (pending_separator != none)
            drop.push_back(pending_separator);
        std::sort(drop.begin(), drop.end());
        for (auto at = drop.rbegin(); at != drop.rend(); ++at)
            items->RemoveValueAtIndex(*at);
    }

    void go(const std::string& url) {
        auto wide = widen(url);
        if (!wide || !m_view)
            return;
        m_program_load = url;
        // Leaving the local page: replace it, so that it is not in the
        // history for a page to step back to. Should the script not run, a
        // plain load goes there all the same.
        auto literal = widen(script_string(url));
        if (literal && on_local_origin(current_url()) && !on_local_origin(url)) {
            std::wstring script = L"location.replace(" + *literal + L")";
            auto done = handler<ICoreWebView2ExecuteScriptCompletedHandler,
                                IID_ICoreWebView2ExecuteScriptCompletedHandler>(
                [target = *wide](Engine& self, HRESULT result, LPCWSTR) -> HRESULT {
                    if (FAILED(result) && result != E_ABORT && self.m_view)
                        self.m_view->Navigate(target.c_str());
                    return S_OK;
                });
            if (SUCCEEDED(m_view->ExecuteScript(script.c_str(), done.Get())))
                return;
        }
        m_view->Navigate(wide->c_str());
    }

    // Empty when there is no view or the engine gives no address; callers get no separate error.
    std::string current_url() const {
        LPWSTR source = nullptr;
        if (!m_view || FAILED(m_view->get_Source(&source)))
            return {};
        return take_string(source);
    }

    // Our local origin: every path there is the connecting page.
    void serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
        ComPtr<ICoreWebView2WebResourceRequest> request;
        if (FAILED(args->get_Request(&request)) || !m_environment)
            return;
        LPWSTR uri = nullptr;
        request->get_Uri(&uri);
        auto key = local_asset_key(take_string(uri));
        std::string_view page = key ? m_site.events->asset(*key) : std::string_view();
        ComPtr<ICoreWebView2WebResourceResponse> response;
        if (page.empty()) {
            m_environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", &response);
        } else {
            auto body =
                adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(page.data()), UINT(page.size())));
            m_environment->CreateWebResourceResponse(body.Get(), 200, L"OK",
                                                     L"Content-Type: text/html; charset=utf-8", &response);
        }
        if (response)
            args->put_Response(response.Get());
    }

    // A page call. Only this event's sender counts: the top-level document
    // (frames have their own event, which we never listen to), whose
    // address the engine reports; the shared rule decides on its origin.
    // The call itself runs from the loop, after the engine's event: a
    // command may block (a mode switch stops Tor) or end the program.
    void receive(ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR source = nullptr;
        args->get_Source(&source);
        std::string sender = take_string(source);
        LPWSTR text = nullptr;
        if (FAILED(args->TryGetWebMessageAsString(&text)))
            return;
        auto call = parse_bridge_call(take_string(text));
        if (!call)
            return;
        auto caller = url_origin(sender);
        // The answer may come from any thread: it goes to the loop, and there
        // only to a document of the caller's origin (a page that replaced
        // the caller meanwhile hears nothing of it).
        Reply reply([weak = weak_from_this(), post = m_site.post, id = call->id,
                     caller](bool ok, std::string payload) {
            post([weak, id, caller, ok, payload = std::move(payload)] {
                auto self = weak.lock();
                if (!self || self->m_closed || !self->m_view || url_origin(self->current_url()) != caller)
                    return;
                if (auto json = widen(bridge_reply(id, ok, payload)))
                    self->m_view->PostWebMessageAsJson(json->c_str());
            });
        });
        m_site.post([weak = weak_from_this(), origin = caller.value_or(""), call = std::move(*call),
                     reply = std::make_shared<Reply>(std::move(reply))]() mutable {
            auto self = weak.lock();
            if (!self || self->m_closed)
                return;
            self->m_site.events->page_call(
                origin, PageCall{std::move(call.command), std::move(call.args_json)}, std::move(*reply));
        });
    }

    WebViewSite m_site;
    Loader m_loader;
    Routing m_routing;
    std::string m_target;                      // where the program last sent the view
    std::optional<std::string> m_program_load; // that address, until its navigation starts or another ends
    std::chrono::steady_clock::time_point m_retry_until;
    std::vector<std::chrono::steady_clock::time_point> m_browser_exits; // within the last window
    RECT m_bounds{};
    bool m_visible = true;
    bool m_ready = false;          // the bridge script is in: navigations may start
    bool m_external_event = false; // the engine reports links to other programs itself
    std::optional<std::string>
        m_sent_outside;                 // the last link taken out of the view, until the next navigation
    bool m_download_note_shown = false; // Tor mode's note, shown with the first save dialog of the run
    bool m_closed = false;
    ComPtr<ICoreWebView2Environment> m_environment;
    ComPtr<ICoreWebView2Controller> m_controller;
    ComPtr<ICoreWebView2> m_view;
    ProfileStore m_store; // the zoom level, in the window's profile
};

// What the backend owns: the engine, closed when the window goes.
class WebView2 final : public WebView {
public:
    explicit WebView2(std::shared_ptr<Engine> engine) : m_engine(std::move(engine)) {}
    ~WebView2() override { m_engine->close(); }

    void navigate(const std::string& url) override { m_engine->navigate(url); }
    void return_to_service() override { m_engine->return_to_service(); }
    bool tell(const std::string& message_json) override { return m_engine->tell(message_json); }
    void resize(const RECT& bounds) override { m_engine->resize(bounds); }
    void set_visible(bool visible) override { m_engine->set_visible(visible); }
    void focus() override { m_engine->focus(); }
    void moved() override { m_engine->moved(); }

private:
    std::shared_ptr<Engine> m_engine;
};

} // namespace

Result<std::unique_ptr<WebView>> make_webview2(WebViewSite site) {
    // The engine wants a single-threaded apartment on the loop thread.
    static const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (apartment == RPC_E_CHANGED_MODE)
        return fail(
            "COM was set up on the loop thread for many threads; the web view needs a single-threaded "
            "apartment there");
    if (FAILED(apartment))
        return Error::from_win32(DWORD(apartment)).prefixed("COM could not be started: ");
    auto loader = load_loader();
    if (!loader)
        return loader.error();
    LPWSTR version = nullptr;
    HRESULT found = loader->version(nullptr, &version);
    bool installed = SUCCEEDED(found) && version && *version;
    CoTaskMemFree(version);
    if (!installed)
        return fail(missing_runtime);
    auto engine = std::make_shared<Engine>(std::move(site), *loader);
    if (auto started = engine->start(); !started) {
        engine->close();
        return started.error();
    }
    return std::unique_ptr<WebView>(std::make_unique<WebView2>(std::move(engine)));
}

} // namespace qm::shell::win32
