/*
 * Hosts the WebView2 engine inside a window, through a loader DLL found at run time. make_webview2
 * starts COM, loads the DLL, checks for the runtime and calls start, which requests an
 * environment; its completion requests a controller, and on_controller then sets up the view and
 * loads the first page. Until then, addresses wait in m_pending and sizes in m_bounds. Failures
 * before start returns come back as a Result, later ones go to the site's failed callback. The
 * running view serves the local scheme from the program's assets, checks navigations and carries
 * page calls and their replies.
 */
#include "shell/win32/webview2.hpp"

#include "os/win32/text.hpp"
#include "shell/browser_arguments.hpp"
#include "shell/local_origin.hpp"
#include "shell/message_bridge.hpp"
#include "shell/shell.hpp"

#include <objbase.h>
#include <shlwapi.h>
#include <windows.h>
#include <wrl/client.h>

#include <WebView2.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <vector>

namespace qm::shell::win32 {

namespace {

using Microsoft::WRL::ComPtr;
using os::win32::narrow;
using os::win32::widen;

// Given both when the version check in make_webview2 finds nothing and when the loader reports a
// missing file in start.
constexpr const char* missing_runtime =
    "the Microsoft Edge WebView2 Runtime is missing: install it from "
    "https://developer.microsoft.com/microsoft-edge/webview2/ and start Quillmere again";

// ------------------------------------------------------------ COM helpers

// A COM object over a std::function, for the engine's completion and event
// handlers. The IID comes as a constant: __uuidof does not link under mingw.
template <class Interface, const IID& iid, class... Args> class Handler final : public Interface {
public:
    explicit Handler(std::function<HRESULT(Args...)> fn) : m_fn(std::move(fn)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid)) {
            *out = static_cast<Interface*>(this);
            // A pointer handed out here carries a reference of its own, which the receiver
            // releases.
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because no member may be read after delete this.
        ULONG left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return m_fn(args...); }

private:
    // The count starts at 1 for the creator. make_handler passes that reference on with Attach,
    // which adds none; a plain ComPtr assignment would leave the count one too high and the object
    // would never be freed.
    std::atomic<ULONG> m_references{1};
    std::function<HRESULT(Args...)> m_fn;
};

// The caller spells out the interface, its IID and the argument types. type_identity_t keeps fn
// out of template deduction, so that a lambda can convert to the std::function; with deduction the
// call would not compile.
template <class Interface, const IID& iid, class... Args>
ComPtr<Interface> make_handler(std::type_identity_t<std::function<HRESULT(Args...)>> fn) {
    ComPtr<Interface> handler;
    handler.Attach(new Handler<Interface, iid, Args...>(std::move(fn)));
    return handler;
}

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

// Tells the engine how to treat the local scheme. The answers are fixed: the two put methods
// accept a value and drop it, while SetAllowedOrigins refuses.
class SchemeRegistration final : public ICoreWebView2CustomSchemeRegistration {
public:
    explicit SchemeRegistration(std::wstring scheme) : m_scheme(std::move(scheme)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2CustomSchemeRegistration)) {
            *out = static_cast<ICoreWebView2CustomSchemeRegistration*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return copy_out(m_scheme, name); }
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

private:
    std::atomic<ULONG> m_references{1};
    std::wstring m_scheme;
};

// The environment's options: our browser arguments and our local scheme.
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions,
                                 public ICoreWebView2EnvironmentOptions4 {
public:
    explicit EnvironmentOptions(std::wstring arguments) : m_arguments(std::move(arguments)) {
        // Widening character by character is right for ASCII only, which the URL standard requires
        // of a scheme name. Attach takes over the registration's first reference.
        m_schemes.Attach(new SchemeRegistration(std::wstring(local_scheme.begin(), local_scheme.end())));
    }

    // With two COM bases the object holds two interface pointers that differ in value. IUnknown
    // has to come from the same base each time, since COM compares that pointer to tell whether
    // two interfaces belong to one object. The casts also choose the right method table, so a new
    // interface needs its own branch.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions)) {
            *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
        } else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions4)) {
            *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // This one override serves both bases, so their pointers share a count and the object lives
    // until the last of either is released.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return copy_out(m_arguments, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
        // A std::wstring must not be assigned a null pointer, so null clears the arguments
        // instead.
        m_arguments = value ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy_out(L"", value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        // The oldest runtime that has everything we use (custom schemes).
        return copy_out(L"101.0.1210.39", value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }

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
    std::atomic<ULONG> m_references{1};
    std::wstring m_arguments;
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

std::string describe_hresult(HRESULT result) {
    return Error::from_win32(DWORD(result)).message;
}

// ------------------------------------------------------------ the web view

class WebView2 final : public WebView {
public:
    // m_site is declared before m_pending and so is initialized first. The address must be read
    // from m_site, because the parameter has already been moved from.
    WebView2(WebViewSite site) : m_site(std::move(site)), m_pending(m_site.start_url) {}

    // Close shuts the view down now, even if a pending reply or script handler still holds a
    // reference to it.
    ~WebView2() override {
        if (m_controller)
            m_controller->Close();
    }

    // Success means only that the request was accepted. The environment arrives later through the
    // handler, which needs the loop thread to keep pumping messages.
    Result<void> start(const Loader& loader) {
        auto arguments = widen(browser_arguments(*m_site.spec));
        if (!arguments)
            return arguments.error();
        std::wstring folder;
        if (m_site.spec->data_directory)
            folder = m_site.spec->data_directory->wstring();
        ComPtr<ICoreWebView2EnvironmentOptions> options;
        options.Attach(new EnvironmentOptions(*arguments));
        auto done = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                 IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                 ICoreWebView2Environment*>(
            [this](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
                // The handler answers S_OK on failure as well, because the failure goes to the
                // program through the failed callback, not through the engine.
                if (FAILED(result) || !environment) {
                    m_site.failed("the web view's environment could not be made: " +
                                  describe_hresult(result));
                    return S_OK;
                }
                on_environment(environment);
                return S_OK;
            });
        // The first null selects the installed runtime. Without a data directory the folder is
        // null too, and the engine uses its default place for user data.
        HRESULT result =
            loader.create(nullptr, folder.empty() ? nullptr : folder.c_str(), options.Get(), done.Get());
        // The loader reports an absent runtime as a missing file, so this case gets the text that
        // says what to install.
        if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
            return fail(missing_runtime);
        if (FAILED(result))
            return Error::from_win32(DWORD(result))
                .prefixed("the web view's environment could not be made: ");
        return success();
    }

    // Before the engine is ready the address is only stored, and a later call overwrites it: of
    // two early calls, only the second address is loaded.
    void navigate(const std::string& url) override {
        if (!m_view) {
            m_pending = url;
            return;
        }
        auto wide = widen(url);
        if (!wide)
            return;
        // Must be set before the load begins, since the NavigationStarting handler compares
        // against it to tell the program's load from a page's.
        m_program_load = url;
        // Leaving the local page: replace it, so that it is not in the
        // history for a page to step back to. Should the script not run, a
        // plain load goes there all the same.
        auto literal = widen(script_string(url));
        // Only a move from the local origin to another one takes the script path. Local to local,
        // or a load that begins elsewhere, goes straight to Navigate below. The address is put
        // into the script in the form script_string gives it, never raw.
        if (literal && on_local_origin(current_url()) && !on_local_origin(url)) {
            std::wstring script = L"location.replace(" + *literal + L")";
            // The handler runs after navigate has returned, so it holds its own reference to the
            // view and its own copy of the address instead of using this or the locals.
            ComPtr<ICoreWebView2> view = m_view;
            std::wstring target = *wide;
            auto done = make_handler<ICoreWebView2ExecuteScriptCompletedHandler,
                                     IID_ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
                [view, target](HRESULT result, LPCWSTR) -> HRESULT {
                    if (FAILED(result))
                        view->Navigate(target.c_str());
                    return S_OK;
                });
            // Once the script is accepted, its handler is in charge of the fallback. Going on to
            // Navigate here as well would start a second load.
            if (SUCCEEDED(m_view->ExecuteScript(script.c_str(), done.Get())))
                return;
        }
        m_view->Navigate(wide->c_str());
    }

    void resize(const RECT& bounds) override {
        // Stored even without a controller, so that on_controller can apply the latest size.
        m_bounds = bounds;
        if (m_controller)
            m_controller->put_Bounds(bounds);
    }

private:
    void on_environment(ICoreWebView2Environment* environment) {
        // The engine only lends the pointer for the callback, and the ComPtr assignment adds the
        // reference that keeps it. serve needs the environment later to make its responses.
        m_environment = environment;
        auto done = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                 IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                 ICoreWebView2Controller*>(
            [this](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
                if (FAILED(result) || !controller) {
                    m_site.failed("the web view could not be made: " + describe_hresult(result));
                    return S_OK;
                }
                on_controller(controller);
                return S_OK;
            });
        // An immediate refusal and a later failure both go to the failed callback, because this
        // runs inside a callback where no Result can reach the caller.
        HRESULT result = environment->CreateCoreWebView2Controller(m_site.parent, done.Get());
        if (FAILED(result))
            m_site.failed("the web view could not be made: " + describe_hresult(result));
    }

    // Settings, script and handlers all come before the navigate call at the end. A load started
    // earlier could miss the bridge script or slip past the navigation check, and a local page
    // could not be served.
    void on_controller(ICoreWebView2Controller* controller) {
        m_controller = controller;
        m_controller->get_CoreWebView2(&m_view);
        if (!m_view) {
            m_site.failed("the web view has no engine");
            return;
        }
        ComPtr<ICoreWebView2Settings> settings;
        if (SUCCEEDED(m_view->get_Settings(&settings))) {
            // No developer tools (and so no "Inspect" in the context menu),
            // no status bar, no host objects, no zoom by keys or wheel.
            settings->put_AreDevToolsEnabled(FALSE);
            settings->put_IsStatusBarEnabled(FALSE);
            settings->put_AreHostObjectsAllowed(FALSE);
            settings->put_IsZoomControlEnabled(FALSE);
            // Page calls arrive as web messages, so with this off receive would hear nothing.
            settings->put_IsWebMessageEnabled(TRUE);
        }

        // Runs in documents created from now on, before their own scripts, but not in one that
        // already exists. That is why it is added before the first load.
        auto script = widen(message_bridge_script);
        if (script)
            m_view->AddScriptToExecuteOnDocumentCreated(script->c_str(), nullptr);

        // The engine raises WebResourceRequested only for addresses that match a filter. This one
        // covers every host and path under the local scheme, for all kinds of resource; other
        // addresses load as usual.
        std::wstring filter = std::wstring(local_scheme.begin(), local_scheme.end()) + L"://*";
        m_view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        auto requested = make_handler<ICoreWebView2WebResourceRequestedEventHandler,
                                      IID_ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                      ICoreWebView2WebResourceRequestedEventArgs*>(
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                serve(args);
                return S_OK;
            });
        // A token serves only to remove a handler later. That is not done here, so one variable is
        // reused and overwritten by the registrations below.
        EventRegistrationToken token{};
        m_view->add_WebResourceRequested(requested.Get(), &token);

        auto received = make_handler<ICoreWebView2WebMessageReceivedEventHandler,
                                     IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                     ICoreWebView2WebMessageReceivedEventArgs*>(
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                receive(args);
                return S_OK;
            });
        m_view->add_WebMessageReceived(received.Get(), &token);

        // Where the view may go: no navigation that a page starts (a link, a
        // script, a step in history, the back and forward keys, a new window)
        // leads to the local origin; only the program loads it.
        auto starting = make_handler<ICoreWebView2NavigationStartingEventHandler,
                                     IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                     ICoreWebView2NavigationStartingEventArgs*>(
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                // If get_Uri fails the pointer stays null, and the empty address goes through the
                // same check. take_string also frees the string.
                LPWSTR uri = nullptr;
                args->get_Uri(&uri);
                if (!allowed(take_string(uri)))
                    args->put_Cancel(TRUE);
                return S_OK;
            });
        m_view->add_NavigationStarting(starting.Get(), &token);
        // Frames raise an event of their own, so the same handler is registered twice; without
        // this line a page could take a frame where it may not go itself.
        m_view->add_FrameNavigationStarting(starting.Get(), &token);
        auto new_window = make_handler<ICoreWebView2NewWindowRequestedEventHandler,
                                       IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                       ICoreWebView2NewWindowRequestedEventArgs*>(
            [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                LPWSTR uri = nullptr;
                args->get_Uri(&uri);
                // The source is always the page here, even when the address equals the program's
                // pending load. If the rule allows it, the event stays unhandled and the engine
                // opens its own window.
                if (!may_navigate(take_string(uri), current_url(), NavigationSource::page))
                    args->put_Handled(TRUE); // handled with no window: nothing opens
                return S_OK;
            });
        m_view->add_NewWindowRequested(new_window.Get(), &token);

        // Applies the last size that resize was given during set-up. If there was none, the
        // rectangle is empty and nothing shows until resize is called.
        m_controller->put_Bounds(m_bounds);
        m_controller->put_IsVisible(TRUE);
        // m_view is set by now, so this call loads the address instead of storing it again.
        navigate(m_pending);
    }

    // Empty when there is no view or the engine gives no address; callers get no separate error.
    std::string current_url() const {
        LPWSTR source = nullptr;
        if (!m_view || FAILED(m_view->get_Source(&source)))
            return {};
        return take_string(source);
    }

    // The program's own load is the one address it last asked for, once.
    bool allowed(const std::string& target) {
        auto source = NavigationSource::page;
        // The first start at the address counts as the program's and clears it, so a link to the
        // same address a moment later counts as the page's. The empty test matters: an address
        // that could not be read is empty too, and would otherwise match when no load is pending.
        if (!m_program_load.empty() && target == m_program_load) {
            source = NavigationSource::program;
            m_program_load.clear();
        }
        return may_navigate(target, current_url(), source);
    }

    // Our local origin: every path there is the connecting page.
    void serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
        ComPtr<ICoreWebView2WebResourceRequest> request;
        if (FAILED(args->get_Request(&request)))
            return;
        LPWSTR uri = nullptr;
        request->get_Uri(&uri);
        // An address without an asset key and an asset without content both end as an empty page,
        // and so as the 404 answer.
        auto key = local_asset_key(take_string(uri));
        std::string_view page = key ? m_site.events->asset(*key) : std::string_view();
        ComPtr<ICoreWebView2WebResourceResponse> response;
        if (page.empty()) {
            m_environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", &response);
        } else {
            ComPtr<IStream> body;
            // SHCreateMemStream copies the bytes, so the response does not depend on how long the
            // asset's memory lives. It returns one reference, which Attach takes over.
            body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(page.data()), UINT(page.size())));
            m_environment->CreateWebResourceResponse(body.Get(), 200, L"OK",
                                                     L"Content-Type: text/html; charset=utf-8", &response);
        }
        if (response)
            args->put_Response(response.Get());
    }

    // A page call. Only this event's sender counts: the top-level document
    // (frames have their own event, which we never listen to), whose
    // address the engine reports; the shared rule decides on its origin.
    void receive(ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR source = nullptr;
        args->get_Source(&source);
        std::string sender = take_string(source);
        LPWSTR text = nullptr;
        // Fails when the page posted something other than a string; such messages are dropped.
        if (FAILED(args->TryGetWebMessageAsString(&text)))
            return;
        // Without a parsed call there is no id to answer to, so a malformed message gets no reply
        // at all.
        auto call = parse_bridge_call(take_string(text));
        if (!call)
            return;
        // The shared rule lets only the local origin through.
        std::string origin = url_origin(sender).value_or("");
        // The program may answer long after this event. The reply therefore keeps the view alive
        // through its own reference and does not touch this, which may be gone by then.
        ComPtr<ICoreWebView2> view = m_view;
        std::int64_t id = call->id;
        Reply reply([view, id, caller = url_origin(sender)](bool ok, std::string payload) {
            // The answer goes only to a document of the caller's origin: a
            // page that replaced the caller meanwhile hears nothing of it.
            LPWSTR current = nullptr;
            // Asked at reply time, not taken from the call: if the view went from the local page
            // to a remote one in between, the origins differ and the payload is dropped.
            view->get_Source(&current);
            if (url_origin(take_string(current)) != caller)
                return;
            if (auto json = widen(bridge_reply(id, ok, payload)))
                view->PostWebMessageAsJson(json->c_str());
        });
        // The id is not part of the PageCall. It stays in the reply function, which puts it into
        // the answer so that the page can match it to its call.
        m_site.events->page_call(origin, PageCall{std::move(call->command), std::move(call->args_json)},
                                 std::move(reply));
    }

    WebViewSite m_site;
    // Written by navigate only while m_view is null, and read once at the end of on_controller.
    std::string m_pending;
    std::string m_program_load; // the address the program asked for, until it starts
    RECT m_bounds{};
    ComPtr<ICoreWebView2Environment> m_environment;
    ComPtr<ICoreWebView2Controller> m_controller;
    // Null until on_controller has run; navigate and current_url use that to tell whether the
    // engine is ready.
    ComPtr<ICoreWebView2> m_view;
};

} // namespace

Result<std::unique_ptr<WebView>> make_webview2(WebViewSite site) {
    // The engine wants a single-threaded apartment on the loop thread.
    static const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(apartment) && apartment != RPC_E_CHANGED_MODE)
        return Error::from_win32(DWORD(apartment)).prefixed("COM could not be started: ");
    auto loader = load_loader();
    if (!loader)
        return loader.error();
    // Asking for the version first lets a missing runtime come back as an ordinary error before
    // any view is made.
    LPWSTR version = nullptr;
    HRESULT found = loader->version(nullptr, &version);
    bool installed = SUCCEEDED(found) && version && *version;
    // Freed on every path, as CoTaskMemFree accepts null, but only after the line above has read
    // the first character.
    CoTaskMemFree(version);
    if (!installed)
        return fail(missing_runtime);
    // start puts this into its completion handler, so the object must already be at its final
    // address. Moving the unique_ptr on return leaves that address unchanged.
    auto view = std::make_unique<WebView2>(std::move(site));
    if (auto started = view->start(*loader); !started)
        return started.error();
    return std::unique_ptr<WebView>(std::move(view));
}

} // namespace qm::shell::win32
