// The test WebView2Loader.dll: the loader's two functions, and an
// environment, controller and view over a real Chromium on the Linux side,
// driven through its DevTools protocol. Test code only; never installed.
//
// Each behaviour follows the WebView2 Win32 reference, cited by page:
//   ENV   .../reference/win32/webview2-idl#createcorewebview2environmentwithoptions
//   ICE   .../reference/win32/icorewebview2environment
//   ICC   .../reference/win32/icorewebview2controller
//   ICW   .../reference/win32/icorewebview2
//   THR   .../microsoft-edge/webview2/concepts/threading-model
// (all under https://learn.microsoft.com/en-us/microsoft-edge/webview2/).

#include "args.hpp"
#include "com.hpp"
#include "devtools.hpp"
#include "probe.hpp"
#include "settings.hpp"
#include "stubs.hpp"
#include "surface.hpp"
#include "wire.hpp"

#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace qm::embedded {
// The page-side script as bytes with an explicit length; the strings built from it use that length
// and do not rely on a terminator.
extern const unsigned char channel_js[];
extern const std::size_t channel_js_size;
} // namespace qm::embedded

namespace standin {

namespace {

// An unset variable and an empty one both give an empty string. The buffer holds the longest value
// Windows allows (32767 characters) with its terminator; for a larger one the call returns the
// needed size instead of a length, which the upper bound rejects.
std::string environment_variable(const wchar_t* name) {
    wchar_t buffer[32768];
    DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    return n && n < 32768 ? narrow(std::wstring(buffer, n).c_str()) : std::string();
}

// Works byte by byte; the cast keeps a byte above 127 from reaching tolower as a negative number,
// which that function does not accept.
std::string lower(std::string text) {
    for (auto& c : text)
        c = char(tolower(static_cast<unsigned char>(c)));
    return text;
}

// A Windows path as the Linux side sees it (Wine's drive mapping).
std::string unix_path(const std::wstring& path) {
    using Convert = char*(CDECL*)(LPCWSTR);
    // Wine's kernel32 has this export and the one of Windows does not, so it is looked up at run
    // time, once; without it the result is an empty path.
    static auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!convert)
        return {};
    char* text = convert(path.c_str());
    if (!text)
        return {};
    std::string out = text;
    // Wine allocates the converted name on the process heap, so it has to go back there, after it
    // was copied.
    HeapFree(GetProcessHeap(), 0, text);
    return out;
}

// The browser arguments as Chromium on Windows splits its command line.
std::vector<std::string> split_arguments(const std::wstring& arguments) {
    std::vector<std::string> out;
    if (arguments.empty())
        return out;
    // CommandLineToArgvW reads the first word by the rules for a program name, so a dummy one goes
    // in front and the loop starts at 1. For --a "--b=c d" the parts are browser.exe, --a and
    // --b=c d, and the last two are returned.
    std::wstring line = L"browser.exe " + arguments;
    int count = 0;
    LPWSTR* parts = CommandLineToArgvW(line.c_str(), &count);
    for (int i = 1; parts && i < count; ++i)
        out.push_back(narrow(parts[i]));
    // The array and its strings are one block, so a single LocalFree is enough; null, from a
    // failed split, is accepted too.
    LocalFree(parts);
    return out;
}

// '*' matches any run of characters (the filter syntax of
// AddWebResourceRequestedFilter, ICW).
bool glob_match(const std::string& pattern, const std::string& text) {
    // star is the place of the last '*' passed, mark the text position up to which it has
    // swallowed. On a mismatch that '*' takes one character more and matching resumes behind it.
    // For a*c against abcbc, a matches, '*' swallows b, c matches, but the pattern ends too early;
    // '*' then grows to bcb and the final c fits.
    std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        // Tested before the literal comparison, so a '*' in the pattern is a wildcard even where
        // the text has a '*' as well.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            // No '*' has been passed that could swallow more, so the text cannot fit.
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

struct Scheme {
    std::string name;
    bool secure = false;
    bool authority = false;
    std::vector<std::string> allowed_origins;
};

// The host's own schemes, which a Chromium started from outside cannot
// register: S://host/path is served as https://host.S.invalid/path (http
// when not TreatAsSecure), and every address the host sees is turned back.
class SchemeMap {
public:
    std::vector<Scheme> schemes;

    std::string to_chromium(const std::string& uri) const {
        for (auto& scheme : schemes) {
            std::string prefix = scheme.name + "://";
            if (lower(uri.substr(0, prefix.size())) != prefix)
                continue;
            std::string rest = uri.substr(prefix.size());
            std::size_t end = rest.find_first_of("/?#");
            // Chromium reports host names in lower case, and kind_of later compares this result
            // with the address Chromium reports.
            std::string host = lower(rest.substr(0, end));
            std::string tail = end == std::string::npos ? "/" : rest.substr(end);
            if (!tail.empty() && tail[0] != '/')
                tail = "/" + tail;
            return (scheme.secure ? "https://" : "http://") + host + "." + scheme.name + ".invalid" + tail;
        }
        return uri;
    }
    // The way back, for addresses that come from Chromium; one that belongs to no registered
    // scheme passes through unchanged.
    std::string to_program(const std::string& url) const {
        const Scheme* scheme = nullptr;
        std::string rest = stand_in_rest(url, &scheme);
        return scheme ? rest : url;
    }
    bool mapped(const std::string& url) const {
        const Scheme* scheme = nullptr;
        stand_in_rest(url, &scheme);
        return scheme != nullptr;
    }

private:
    std::string stand_in_rest(const std::string& url, const Scheme** found) const {
        for (auto& scheme : schemes) {
            std::string prefix = scheme.secure ? "https://" : "http://";
            if (url.rfind(prefix, 0) != 0)
                continue;
            std::string rest = url.substr(prefix.size());
            std::size_t end = rest.find_first_of("/?#");
            std::string host = rest.substr(0, end);
            std::string suffix = "." + scheme.name + ".invalid";
            // A host no longer than the suffix has no name in front of it. The size test comes
            // first because the subtraction behind it would wrap around for a shorter host.
            if (host.size() <= suffix.size() ||
                host.compare(host.size() - suffix.size(), suffix.size(), suffix))
                continue;
            *found = &scheme;
            return scheme.name + "://" + host.substr(0, host.size() - suffix.size()) +
                   (end == std::string::npos ? "/" : rest.substr(end));
        }
        return {};
    }
};

// Without a '#', find gives npos and substr returns the whole address.
std::string without_fragment(const std::string& uri) {
    return uri.substr(0, uri.find('#'));
}

std::string origin_of(const std::string& uri) {
    auto scheme = uri.find("://");
    if (scheme == std::string::npos)
        return {};
    auto end = uri.find_first_of("/?#", scheme + 3);
    return uri.substr(0, end);
}

// Types outside the table become OTHER, which only a filter for OTHER or for ALL can match.
COREWEBVIEW2_WEB_RESOURCE_CONTEXT resource_context(const std::string& type) {
    static const std::map<std::string, COREWEBVIEW2_WEB_RESOURCE_CONTEXT> table{
        {"Document", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT},
        {"Stylesheet", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET},
        {"Image", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE},
        {"Media", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MEDIA},
        {"Font", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FONT},
        {"Script", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT},
        {"XHR", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST},
        {"Fetch", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH},
        {"EventSource", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_EVENT_SOURCE},
        {"WebSocket", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_WEBSOCKET},
        {"Manifest", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MANIFEST},
        {"Ping", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_PING},
    };
    auto found = table.find(type);
    return found == table.end() ? COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER : found->second;
}

// Standard alphabet with padding, as Fetch.fulfillRequest wants its body. Three bytes are packed
// into 24 bits and cut into four digits of six bits.
std::string base64(const std::string& data) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        // The casts stop a byte above 127 from being sign-extended over its neighbours.
        unsigned n =
            (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 | (unsigned char)data[i + 2];
        out += {digits[n >> 18], digits[(n >> 12) & 63], digits[(n >> 6) & 63], digits[n & 63]};
    }
    // One byte left gives two digits and two '='. M is 77: 77 << 16 shifted right by 18 is 19 (T),
    // and by 12 with the mask it is 16 (Q), so the result is TQ==. Two bytes left give three
    // digits: Ma becomes TWE=.
    if (i + 1 == data.size()) {
        unsigned n = (unsigned char)data[i] << 16;
        out += {digits[n >> 18], digits[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == data.size()) {
        unsigned n = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8;
        out += {digits[n >> 18], digits[(n >> 12) & 63], digits[(n >> 6) & 63], '='};
    }
    return out;
}

// The answer of a closed view or controller, of a view whose browser has ended, and of a launch
// the broker refused with invalid-state.
HRESULT invalid_state() {
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
}

} // namespace

class View;
class Controller;

// ------------------------------------------------------------ environment

// One browser (a Chromium the broker started) per environment. The host
// options it was made with are kept for the record.
class Environment final : public Object<stubs::ICoreWebView2Environment> {
public:
    Environment() : Object("Environment", stubs::ICoreWebView2Environment_iids) {}
    ~Environment() override {
        // Null when the companion process was not started. Closing the handle does not end that
        // process.
        if (m_browser_process)
            CloseHandle(m_browser_process);
    }

    // Defined after View and Controller, since its body needs both types complete.
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
    // make holds the new object's first reference and Detach passes that one on, so the caller
    // owns the response without a further AddRef.
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                        LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** out) override {
        if (!out)
            return E_POINTER;
        *out = make<Response>(content, status, narrow(reason), narrow(headers)).Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
        return give_string(m_version, out);
    }

    // Asks the broker for the browser; on the worker thread.
    HRESULT launch() {
        // The connection is kept as a member because release_browser sends over it later.
        m_broker = std::make_shared<Socket>(
            Socket::connect_loopback(std::atoi(environment_variable(L"QM_WV2_BROKER").c_str())));
        if (!m_broker->valid())
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        json request{{"op", "launch"}, {"profile", m_profile}, {"args", m_arguments}};
        // How long the browser outlives its last host (the tests' knob; the
        // broker's own default otherwise).
        if (DWORD linger = delay_ms(L"QM_WV2_LINGER_MS"))
            request["linger_ms"] = linger;
        if (!m_broker->send_all(request.dump() + "\n"))
            return E_FAIL;
        // One line of JSON goes each way. A lost connection or an unreadable line parses to
        // something that is no object and ends as E_FAIL.
        auto answer = json::parse(m_broker->read_line().value_or(""), nullptr, false);
        if (!answer.is_object() || !answer.value("ok", false)) {
            std::string error = answer.is_object() ? answer.value("error", "") : "";
            record({{"event", "launch-refused"}, {"error", error}, {"profile", m_profile}});
            return error == "invalid-state" ? invalid_state() : E_FAIL;
        }
        m_port = answer["port"].get<int>();
        m_token = answer["token"].get<std::string>();
        m_linux_pid = answer["pid"].get<long>();
        // A failed request does not fail the launch; the version then keeps its default. The value
        // has the form name/version, so Chrome/120.0.1 gives 120.0.1.
        if (auto version = http_request(m_port, "GET", "/json/version")) {
            auto info = json::parse(*version, nullptr, false);
            std::string product = info.is_object() ? info.value("Browser", "") : "";
            if (auto slash = product.find('/'); slash != std::string::npos)
                m_version = product.substr(slash + 1);
        }
        start_browser_process();
        // Where a check from outside finds the same browser.
        std::wstring file = m_folder + L"\\devtools-port";
        // The folder was made before the worker thread started. If the file cannot be created, the
        // launch goes on without it.
        HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out != INVALID_HANDLE_VALUE) {
            std::string text = std::to_string(m_port) + "\n";
            DWORD written = 0;
            WriteFile(out, text.data(), DWORD(text.size()), &written, nullptr);
            CloseHandle(out);
        }
        record({{"event", "browser"},
                {"port", m_port},
                {"linux_pid", m_linux_pid},
                {"browser_pid", m_browser_pid},
                {"profile", m_profile},
                {"args", m_arguments}});
        return S_OK;
    }

    // One controller fewer; the last one's Close lets the browser end
    // (the broker keeps it a little longer, as the runtime's does).
    void release_browser() {
        // Takes back what CreateCoreWebView2Controller counted. View::close comes here once per
        // view, also for creations that failed or were aborted. The decrement stands first so that
        // it happens even when the broker is gone.
        if (--m_controllers == 0 && m_broker && m_broker->valid())
            m_broker->send_all("{\"op\":\"release\"}\n");
    }

    // The user data folder as a Windows path; m_profile is its EBWebView directory as a Linux
    // path, the form the broker and Chromium are given.
    std::wstring m_folder;
    std::string m_profile;
    std::vector<std::string> m_arguments;
    SchemeMap m_schemes;
    // This and the launch results below are written on the worker thread, and the UI thread reads
    // them only after the completion was posted to it, so they need no lock.
    std::string m_version = "0.0.0.0";
    int m_port = 0;
    std::string m_token;
    long m_linux_pid = 0;
    DWORD m_browser_pid = 0;
    HANDLE m_browser_process = nullptr;
    // Controllers open or on their way; changed on the UI thread.
    int m_controllers = 0;
    std::shared_ptr<Socket> m_broker;

private:
    // The browser process the host sees (get_BrowserProcessId): a small
    // Windows process that lives exactly as long as the Chromium.
    void start_browser_process() {
        wchar_t module[MAX_PATH];
        HMODULE self = nullptr;
        // Finds the module by the address of a function inside it, so the DLL locates itself and
        // not the host program. The reference count is left alone, so there is nothing to free.
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&environment_variable), &self);
        DWORD n = GetModuleFileNameW(self, module, MAX_PATH);
        std::wstring exe(module, n);
        // The helper program is expected beside the DLL: C:\t\WebView2Loader.dll leads to
        // C:\t\qm_wv2_browser.exe.
        exe = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"qm_wv2_browser.exe";
        std::wstring line =
            L"\"" + exe + L"\" " + widen(environment_variable(L"QM_WV2_BROKER")) + L" " + widen(m_token);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        // CreateProcessW may write into its command line, hence the mutable buffer. If the start
        // fails, the process id stays 0 and the launch still succeeds.
        if (CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                           nullptr, &startup, &info)) {
            // The thread handle is not needed. The process handle stays open, and as long as it
            // does Windows cannot give the same id to another process.
            CloseHandle(info.hThread);
            m_browser_process = info.hProcess;
            m_browser_pid = info.dwProcessId;
        }
    }
};

// ------------------------------------------------------------------- view

class View final : public Object<stubs::ICoreWebView2_18> {
public:
    // Holds a reference to the environment, so the browser data the view reads stays valid even if
    // the host lets go of the environment first.
    View(ComPtr<Environment> environment)
        : Object("View", stubs::ICoreWebView2_18_iids), m_environment(std::move(environment)),
          m_settings(make<Settings>()) {}

    // Sets the page up, then calls `ready` (UI thread).
    void attach(std::shared_ptr<Devtools> devtools, std::function<void(bool)> ready) {
        m_devtools = std::move(devtools);
        // The callbacks hold a bare pointer, so the link does not own its view. They are valid
        // only until close() clears the sink, which has to happen before the view is destroyed.
        m_devtools->set_sink({[this](const std::string& method, const json& params,
                                     const std::string& session) { event(method, params, session); },
                              [this] { browser_gone(); }});
        std::string channel(reinterpret_cast<const char*>(qm::embedded::channel_js),
                            qm::embedded::channel_js_size);
        // Enabling the domains starts the events that event() sorts. Calls to the three bindings
        // come back as Runtime.bindingCalled and are told apart by name in binding_called.
        m_devtools->call("Page.enable");
        m_devtools->call("Runtime.enable");
        m_devtools->call("Runtime.addBinding", {{"name", "__qmStandinPost"}});
        m_devtools->call("Runtime.addBinding", {{"name", "__qmStandinAsk"}});
        m_devtools->call("Runtime.addBinding", {{"name", "__qmStandinTitle"}});
        // Chromium runs this in each new document of the page before the document's own scripts.
        m_devtools->call("Page.addScriptToEvaluateOnNewDocument", {{"source", channel}});
        // Chromium now holds each request of the page until it is failed, continued or fulfilled
        // by its id. A path through request_paused or serve that answers none of these leaves the
        // page waiting.
        m_devtools->call("Fetch.enable",
                         {{"patterns", json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}}})}});
        // A new child target is halted until attached() lets it run, which leaves time to install
        // the channel there first. With flatten its messages use this same link and carry a
        // sessionId.
        m_devtools->call("Target.setAutoAttach",
                         {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
        // Each file is stored under its guid in this directory, which staged() spells as a Windows
        // path; the two have to name the same place. Without eventsEnabled there would be no
        // downloadProgress.
        m_devtools->call("Browser.setDownloadBehavior",
                         {{"behavior", "allowAndName"},
                          {"downloadPath", m_environment->m_profile + "/Downloads"},
                          {"eventsEnabled", true}});
        // The main frame's id is what request_paused, frame_navigated and context_created compare
        // with, so the view counts as ready only once it is known.
        m_devtools->call("Page.getFrameTree", json::object(),
                         [this, ready](const json& result, const json& error) {
                             if (!error.is_null() || !result.contains("frameTree")) {
                                 ready(false);
                                 return;
                             }
                             m_main_frame = result["frameTree"]["frame"].value("id", "");
                             ready(true);
                         });
    }

    // Close (ICC): every handler released at once; no handler runs
    // afterwards; methods fail with ERROR_INVALID_STATE.
    void close() {
        // A second call has to do nothing, or release_browser would count this view twice.
        if (m_closed)
            return;
        // Set before anything is released, since dropping a handler can run host code that calls
        // back into the view.
        m_closed = true;
        clear_handlers();
        m_surface.reset();
        // Null when the creation ended before attach. The sink goes first, so events already
        // posted find nothing to call. Page.close is sent while the link is still up. Closing the
        // link then drops the waiting answers, whose captured references would otherwise keep this
        // view alive.
        if (m_devtools) {
            m_devtools->clear_sink();
            m_devtools->call("Page.close");
            m_devtools->close();
        }
        m_environment->release_browser();
        record({{"event", "closed"}});
    }

    // The page painted into the parent, when the tests ask for it (surface.hpp).
    void start_surface(HWND parent) {
        // Unless the variable is set there is no surface, and the two methods below do nothing.
        if (environment_variable(L"QM_WV2_SCREENCAST").empty() || m_closed)
            return;
        m_surface = Surface::make(parent);
        if (m_surface)
            m_devtools->call("Page.startScreencast", {{"format", "png"}});
    }
    // Bounds (ICC): the page is laid out at the view's size.
    void surface_bounds(const RECT& bounds) {
        if (!m_surface || m_closed)
            return;
        m_surface->place(bounds);
        // A collapsed view is not passed on, because in the protocol a size of 0 lifts the
        // override instead of setting an empty page. Bounds from (10, 20) to (810, 620) give 800
        // by 600.
        int width = bounds.right - bounds.left, height = bounds.bottom - bounds.top;
        if (width > 0 && height > 0)
            m_devtools->call(
                "Emulation.setDeviceMetricsOverride",
                {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
    }
    void surface_visible(bool visible) {
        if (m_surface)
            m_surface->show(visible);
    }

    Settings* settings() { return m_settings.Get(); }

    // ---- ICoreWebView2

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        // S_OK is 0, so the branch is taken only for an error, which goes back to the host as it
        // is. The methods below open the same way.
        if (auto refused = check())
            return refused;
        return hand_out(m_settings, out);
    }
    // DocumentTitle (ICW): the top-level document's title.
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* out) override {
        if (auto refused = check())
            return refused;
        return give_string(m_title, out);
    }
    // Source (ICW): the URI of the top-level document, the old one while a
    // navigation is only starting.
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
        if (auto refused = check())
            return refused;
        return give_string(m_source, out);
    }
    // Navigate (ICW): returns before NavigationStarting.
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        if (auto refused = check())
            return refused;
        std::string target = narrow(uri);
        // The one test made of the address: example.com has no colon, hence no scheme, and is
        // refused, while about:blank passes.
        if (target.find(':') == std::string::npos)
            return E_INVALIDARG;
        record({{"event", "navigate"}, {"uri", target}});
        // Kept in the form Chromium gets, because kind_of compares it with the address of the
        // paused request.
        m_program_navigation = m_environment->m_schemes.to_chromium(target);
        m_devtools->call("Page.navigate", {{"url", m_program_navigation}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reload() override {
        if (auto refused = check())
            return refused;
        // A mark for kind_of, which reports the next navigation as a reload and clears the mark.
        m_program_reload = true;
        m_devtools->call("Page.reload");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        if (auto refused = check())
            return refused;
        m_devtools->call("Page.stopLoading");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GoBack() override { return go(-1); }
    HRESULT STDMETHODCALLTYPE GoForward() override { return go(+1); }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* out) override {
        if (auto refused = check())
            return refused;
        *out = m_environment->m_browser_pid;
        return S_OK;
    }

    // AddScriptToExecuteOnDocumentCreated (ICW): asynchronous; its id comes
    // to the handler; a navigation may commit before it is in place.
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        if (auto refused = check())
            return refused;
        // These two references keep the handler and the view alive until the browser has answered,
        // which is after this call has returned.
        ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> keep = handler;
        ComPtr<View> self = this;
        // The tests' knob: the script reaches the browser this much later,
        // and a navigation the host starts meanwhile commits without it.
        DWORD delay = delay_ms(L"QM_WV2_SCRIPT_DELAY_MS");
        if (delay)
            record({{"event", "script-pending"}, {"delay_ms", delay}});
        // Posted even when the delay is 0, so the handler is not called inside this method.
        post_after(delay, [self, keep, source = narrow(script)] {
            if (self->m_closed)
                return;
            self->m_devtools->call(
                "Page.addScriptToEvaluateOnNewDocument", {{"source", source}},
                [self, keep](const json& result, const json& error) {
                    if (self->m_closed || !keep)
                        return;
                    std::string id = result.is_object() ? result.value("identifier", "") : "";
                    // The temporary string lives until Invoke returns, so a handler that wants to
                    // keep the id has to copy it. A failed command gives E_FAIL and a null id.
                    keep->Invoke(error.is_null() ? S_OK : E_FAIL, id.empty() ? nullptr : widen(id).c_str());
                });
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
        if (auto refused = check())
            return refused;
        m_devtools->call("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", narrow(id)}});
        return S_OK;
    }
    // ExecuteScript (ICW): asynchronous; the result as JSON, "null" when
    // the script throws or gives undefined.
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                            ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        if (auto refused = check())
            return refused;
        ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> keep = handler;
        ComPtr<View> self = this;
        // returnByValue makes Chromium send the value itself as JSON, not a handle to an object in
        // the page.
        json params{{"expression", narrow(script)}, {"returnByValue", true}};
        // 0 means that no context is known; Chromium then evaluates in the page's default one.
        if (m_main_context)
            params["contextId"] = m_main_context;
        m_devtools->call("Runtime.evaluate", params, [self, keep](const json& result, const json& error) {
            if (self->m_closed || !keep)
                return;
            std::string text = "null";
            // A thrown exception arrives as a successful answer with exceptionDetails, and
            // undefined as a result without a value; both leave the text at null. For 1 + 1 the
            // text is 2; for a string the quotes are part of the text.
            if (error.is_null() && result.is_object() && !result.contains("exceptionDetails")) {
                const json& value = result["result"];
                if (value.contains("value"))
                    text = value["value"].dump();
            }
            keep->Invoke(error.is_null() ? S_OK : E_FAIL, widen(text).c_str());
        });
        return S_OK;
    }
    // PostWebMessageAsJson (ICW): to the document loaded now; a navigation
    // before it arrives drops it (its context is gone).
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR message) override {
        if (auto refused = check())
            return refused;
        std::string text = narrow(message);
        // The text becomes part of a script expression below, so it has to be one complete JSON
        // value; other text would change the expression itself.
        if (!json::accept(text))
            return E_INVALIDARG;
        record({{"event", "post-message"}, {"json", text}, {"delivered_to", m_source}});
        // With no document context, or with messages switched off, the message is dropped. The
        // host still gets S_OK, since this call does not report delivery.
        if (!m_main_context || !m_settings->value("IsWebMessageEnabled"))
            return S_OK;
        // The && skips a document that lacks the delivery function without raising an exception
        // there.
        m_devtools->call(
            "Runtime.evaluate",
            {{"expression", "window.__qmStandinDeliver && window.__qmStandinDeliver(" + text + ")"},
             {"contextId", m_main_context}},
            [](const json&, const json& error) {
                if (!error.is_null())
                    record({{"event", "message-dropped"}});
            });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR message) override {
        // Dumping the text as a JSON string adds quotes and escapes, so hi is posted as "hi" and
        // passes the JSON test above.
        return PostWebMessageAsJson(widen(json(narrow(message)).dump()).c_str());
    }

    HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        if (auto refused = check())
            return refused;
        // Duplicates are kept: a filter added twice has to be removed twice, as a removal erases
        // only the first match.
        m_filters.emplace_back(narrow(uri), context);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    RemoveWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        std::string text = narrow(uri);
        for (auto at = m_filters.begin(); at != m_filters.end(); ++at)
            if (at->first == text && at->second == context) {
                // erase makes the iterator invalid, so the loop must be left at once.
                m_filters.erase(at);
                return S_OK;
            }
        return E_INVALIDARG;
    }

// Writes the add and remove pair of one event. Adding goes through check(), removing does not, so
// a host can still take its handlers off after the view was closed or its browser ended. The name
// is pasted into the handler type too: NavigationStarting gives add_NavigationStarting, which
// takes an ICoreWebView2NavigationStartingEventHandler.
#define STANDIN_EVENT(Name, List)                                                                            \
    HRESULT STDMETHODCALLTYPE add_##Name(ICoreWebView2##Name##EventHandler* handler,                         \
                                         EventRegistrationToken* token) override {                           \
        if (auto refused = check())                                                                          \
            return refused;                                                                                  \
        return List.add(handler, token);                                                                     \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {                         \
        return List.remove(token);                                                                           \
    }
    STANDIN_EVENT(NavigationStarting, m_navigation_starting)
    STANDIN_EVENT(ContentLoading, m_content_loading)
    STANDIN_EVENT(NavigationCompleted, m_navigation_completed)
    STANDIN_EVENT(WebResourceRequested, m_resource_requested)
    STANDIN_EVENT(WebMessageReceived, m_message_received)
    STANDIN_EVENT(NewWindowRequested, m_new_window)
    STANDIN_EVENT(PermissionRequested, m_permission)
    STANDIN_EVENT(ProcessFailed, m_process_failed)
    STANDIN_EVENT(DownloadStarting, m_download)
    STANDIN_EVENT(LaunchingExternalUriScheme, m_external)
    STANDIN_EVENT(DocumentTitleChanged, m_title_changed)
#undef STANDIN_EVENT
    // The frames' NavigationStarting has the top-level event's handler type.
    HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
        ICoreWebView2NavigationStartingEventHandler* handler, EventRegistrationToken* token) override {
        if (auto refused = check())
            return refused;
        // A list of its own, which request_paused uses for documents outside the main frame.
        return m_frame_navigation_starting.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken token) override {
        return m_frame_navigation_starting.remove(token);
    }

private:
    // The thread is tested first because m_closed and m_dead belong to the UI thread and are read
    // without a lock. A view whose browser has ended is refused like a closed one, although it can
    // still be closed.
    HRESULT check() const {
        if (!on_loop_thread())
            return RPC_E_WRONG_THREAD; // THR: calls from other threads fail
        if (m_closed || m_dead)
            return invalid_state();
        return S_OK;
    }

    // Takes two round trips: the first asks for the history, the second jumps to the entry beside
    // the current one. The host has its S_OK before either is done.
    HRESULT go(int step) {
        if (auto refused = check())
            return refused;
        ComPtr<View> self = this;
        m_devtools->call(
            "Page.getNavigationHistory", json::object(), [self, step](const json& result, const json&) {
                if (self->m_closed || !result.is_object())
                    return;
                // With three entries, index 2 and a step of +1 give 3, which is past the end, so
                // nothing happens; the same goes for a step of -1 at index 0.
                int index = result.value("currentIndex", 0) + step;
                const json& entries = result["entries"];
                if (index < 0 || index >= int(entries.size()))
                    return;
                self->m_devtools->call("Page.navigateToHistoryEntry", {{"entryId", entries[index]["id"]}});
            });
        return S_OK;
    }

    // A new event list has to be cleared here too. One left out would keep its handlers, and
    // whatever they hold, alive after the view is closed.
    void clear_handlers() {
        m_navigation_starting.clear();
        m_frame_navigation_starting.clear();
        m_content_loading.clear();
        m_navigation_completed.clear();
        m_resource_requested.clear();
        m_message_received.clear();
        m_new_window.clear();
        m_permission.clear();
        m_process_failed.clear();
        m_download.clear();
        m_external.clear();
        m_title_changed.clear();
    }

    // ---- what Chromium tells us, on the UI thread

    void event(const std::string& method, const json& params, const std::string& session) {
        if (m_closed)
            return;
        // An empty session means the page itself; otherwise the event comes from a frame with a
        // target of its own. Events without a branch here are ignored. They arrive one at a time
        // on the UI thread, so the methods called may change the view's state without a lock.
        if (method == "Fetch.requestPaused")
            request_paused(params);
        else if (method == "Page.frameRequestedNavigation")
            requested_navigation(params);
        else if (method == "Page.frameNavigated")
            frame_navigated(params);
        else if (method == "Page.navigatedWithinDocument")
            within_document(params);
        else if (method == "Page.loadEventFired")
            load_finished();
        else if (method == "Page.screencastFrame")
            screencast_frame(params);
        else if (method == "Runtime.executionContextCreated")
            context_created(params, session);
        else if (method == "Runtime.executionContextDestroyed")
            m_contexts.erase(params.value("executionContextId", 0));
        else if (method == "Runtime.executionContextsCleared" && session.empty())
            m_contexts.clear(), m_main_context = 0;
        else if (method == "Runtime.bindingCalled")
            binding_called(params, session);
        else if (method == "Target.attachedToTarget")
            attached(params);
        else if (method == "Page.downloadWillBegin" || method == "Browser.downloadWillBegin")
            download(params); // Chromium tells both domains: once per guid
        else if (method == "Browser.downloadProgress")
            download_progress(params);
        else if (method == "Page.windowOpen")
            window_open(params);
        else if (method == "Inspector.targetCrashed")
            fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    }

    // The main frame's navigation under way. It is made when its request is allowed to go on,
    // marked as committed, and perhaps as failed, when the document is shown, and turned into
    // NavigationCompleted by the load event.
    struct Navigation {
        UINT64 id = 0;
        std::string uri; // as the host sees it
        bool failed = false;
        bool committed = false;
    };

    // A renderer asked to go somewhere: remember why, for the navigation's
    // kind; an external scheme goes to LaunchingExternalUriScheme.
    void requested_navigation(const json& params) {
        std::string url = params.value("url", "");
        std::string scheme = lower(url.substr(0, url.find(':')));
        // Schemes that Chromium handles itself. One that is neither listed here nor registered by
        // the host, such as mailto, counts as external.
        static const char* web[] = {"http", "https",      "about", "data",
                                    "blob", "javascript", "file",  "chrome-error"};
        bool known = false;
        for (auto* name : web)
            known = known || scheme == name;
        std::string frame = params.value("frameId", "");
        for (auto& registered : m_environment->m_schemes.schemes)
            if (scheme == registered.name) {
                // Our Chromium does not know the host's scheme: it goes to
                // the stand-in address instead, as the page's own request,
                // and the events show the host's scheme again.
                std::string mapped = m_environment->m_schemes.to_chromium(url);
                // Stored before the navigation is sent, together with the page's own reason, so
                // that request_paused can still tell a click on a link from a script.
                m_requested[frame] = {mapped, params.value("reason", "")};
                json navigate{{"url", mapped}};
                // Without a frameId Page.navigate acts on the top frame, so only a child frame has
                // to be named.
                if (frame != m_main_frame)
                    navigate["frameId"] = frame;
                m_devtools->call("Page.navigate", navigate);
                return;
            }
        // Nothing is stored in m_requested here, as no document load follows; a leftover would be
        // taken for the frame's next navigation.
        if (!known) {
            external_scheme(url);
            return;
        }
        // Replaces an older note for the same frame, so only the latest request counts.
        m_requested[frame] = {url, params.value("reason", "")};
    }

    // LaunchingExternalUriScheme (ICoreWebView2_18): unhandled, the runtime
    // shows a dialog and then starts the program; the record says so.
    void external_scheme(const std::string& url) {
        std::string origin = origin_of(m_source);
        auto args = make<ExternalSchemeArgs>(url, origin, true);
        std::size_t heard = m_external.fire(this, args.Get());
        // The closure holds the arguments, so the host's decision can still be read when it comes
        // late. The scheme is recorded as launched unless the host cancelled.
        args->then([url, heard, args] {
            record({{"event", "external-scheme"},
                    {"uri", url},
                    {"handled", heard > 0},
                    {"launched", !args->cancelled()}});
        });
    }

    // Decides from marks left by earlier calls and clears the one it uses, so that it cannot
    // colour a later navigation. The order counts: a reload by the host goes first, then an
    // address given to Navigate, then what the page itself asked for.
    COREWEBVIEW2_NAVIGATION_KIND kind_of(const std::string& frame, const std::string& url) {
        if (m_program_reload) {
            m_program_reload = false;
            return COREWEBVIEW2_NAVIGATION_KIND_RELOAD;
        }
        if (!m_program_navigation.empty() && url == m_program_navigation && frame == m_main_frame) {
            m_program_navigation.clear();
            return COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
        }
        auto requested = m_requested.find(frame);
        if (requested != m_requested.end()) {
            // The stored pair is address and reason, so second.second is the reason. It is read
            // before erase destroys the entry.
            bool reload = requested->second.second == "reload";
            m_requested.erase(requested);
            return reload ? COREWEBVIEW2_NAVIGATION_KIND_RELOAD : COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
        }
        // Neither the host nor the page asked for it by address: a step in
        // the history (the back-forward cache is off, so each is a load).
        return COREWEBVIEW2_NAVIGATION_KIND_BACK_OR_FORWARD;
    }

    // Sees each request Chromium holds. A document request first raises a starting event, which
    // may cancel it; the other requests, and the documents allowed, go on to serve. The host is
    // shown uri, while the marks of kind_of are compared with Chromium's own url.
    void request_paused(const json& params) {
        std::string request_id = params.value("requestId", "");
        const json& request = params["request"];
        std::string url = request.value("url", "");
        std::string type = params.value("resourceType", "");
        std::string frame = params.value("frameId", "");
        std::string uri = m_environment->m_schemes.to_program(url);
        bool document = type == "Document";
        bool main = document && frame == m_main_frame;
        // The field is there only when the request follows a redirect.
        bool redirect = params.contains("redirectedRequestId");

        if (document) {
            NavigationStart start;
            start.uri = uri;
            start.redirected = redirect;
            // IsUserInitiated (ICW NavigationStarting): "initiated through a
            // user gesture"; Chromium gives a link's click the reason
            // "anchorClick" (Page.frameRequestedNavigation), scripts others.
            auto asked = m_requested.find(frame);
            start.user_initiated =
                !redirect && asked != m_requested.end() && asked->second.second == "anchorClick";
            if (main && redirect && m_navigation) {
                start.id = m_navigation->id;
                start.kind = m_navigation_kind;
            } else {
                start.id = ++m_next_navigation;
                // kind_of may erase the frame's entry in m_requested, so user_initiated has to be
                // worked out before this call, and the iterator must not be used after it.
                start.kind = kind_of(frame, url);
            }
            auto args = make<NavigationStartingArgs>(start);
            (main ? m_navigation_starting : m_frame_navigation_starting).fire(this, args.Get());
            record({{"event", main ? "navigation-starting" : "frame-navigation-starting"},
                    {"uri", uri},
                    {"kind", int(start.kind)},
                    {"redirected", redirect},
                    {"cancelled", args->cancelled()}});
            // A cancelled request still needs its answer, or Chromium would go on holding it.
            if (args->cancelled()) {
                m_devtools->call("Fetch.failRequest",
                                 {{"requestId", request_id}, {"errorReason", "Aborted"}});
                if (main) {
                    // Cancel: a failed NavigationCompleted, Source unchanged (ICW NavigationStarting).
                    UINT64 id = start.id;
                    ComPtr<View> self = this;
                    // Posted, so NavigationCompleted comes after this event has been dealt with.
                    // The view may be closed in between, hence the test inside.
                    post([self, id] {
                        if (!self->m_closed)
                            self->complete(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0);
                    });
                    // Only a cancelled redirect has the id of the stored navigation. Cancelling a
                    // new one leaves an earlier navigation, which may still be loading, in place.
                    if (m_navigation && m_navigation->id == id)
                        m_navigation.reset();
                }
                return;
            }
            if (main) {
                // Replaces an earlier navigation that had not finished. Its id and kind are kept
                // for redirects that may follow.
                m_navigation = Navigation{start.id, uri};
                m_navigation_kind = start.kind;
            }
        }
        serve(request_id, request, uri, url, type, document, main);
    }

    // A request the host may answer: filter matches (a glob on the URI
    // without its fragment) raise WebResourceRequested; a request for our
    // own scheme that nobody answers fails; the scheme's pages are served
    // only to documents of their origin (empty AllowedOrigins).
    void serve(const std::string& request_id, const json& request, const std::string& uri,
               const std::string& url, const std::string& type, bool document, bool main) {
        bool ours = m_environment->m_schemes.mapped(url);
        if (ours && !main && origin_of(m_source) != origin_of(uri)) {
            record({{"event", "cross-origin-blocked"}, {"uri", uri}, {"from", m_source}});
            m_devtools->call("Fetch.failRequest",
                             {{"requestId", request_id}, {"errorReason", "BlockedByClient"}});
            return;
        }
        auto context = resource_context(type);
        bool matched = false;
        for (auto& [pattern, wanted] : m_filters)
            matched = matched || ((wanted == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || wanted == context) &&
                                  glob_match(pattern, without_fragment(uri)));
        if (!matched) {
            if (ours)
                m_devtools->call("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
            else
                m_devtools->call("Fetch.continueRequest", {{"requestId", request_id}});
            return;
        }
        // A value that is not a string is written out as JSON, because get would throw on it.
        HeaderList headers;
        if (request.contains("headers"))
            for (auto& [name, value] : request["headers"].items())
                headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
        record({{"event", "resource-requested"}, {"uri", uri}, {"main", main}});
        auto args =
            make<ResourceRequestedArgs>(make<Request>(uri, request.value("method", "GET"), headers), context);
        m_resource_requested.fire(this, args.Get());
        ComPtr<View> self = this;
        // The host may answer later, and the request stays held until then. The closure therefore
        // keeps the view and the arguments alive and has its own copy of the request id.
        args->then([self, args, request_id, ours] {
            // No answer is sent after close, as the link has been closed as well.
            if (self->m_closed)
                return;
            // A bare pointer, used only while the closure holds the arguments. Null means the host
            // set no response; the request then fares like one that no filter matched.
            Response* response = args->response();
            if (!response) {
                if (ours)
                    self->m_devtools->call("Fetch.failRequest",
                                           {{"requestId", request_id}, {"errorReason", "Failed"}});
                else
                    self->m_devtools->call("Fetch.continueRequest", {{"requestId", request_id}});
                return;
            }
            // An array of pairs and not an object, so a header that occurs twice, such as
            // Set-Cookie, keeps both values.
            json headers = json::array();
            for (auto& [name, value] : response->headers())
                headers.push_back({{"name", name}, {"value", value}});
            json fulfil{{"requestId", request_id},
                        {"responseCode", response->status()},
                        {"responseHeaders", headers},
                        {"body", base64(response->body())}};
            // Left out when empty; Chromium then uses the standard phrase for the status code.
            if (!response->reason().empty())
                fulfil["responsePhrase"] = response->reason();
            self->m_devtools->call("Fetch.fulfillRequest", fulfil);
        });
        (void)document;
    }

    void screencast_frame(const json& params) {
        // An image that cannot be painted is only recorded. It is acknowledged all the same, or
        // the stream would stop with it.
        if (m_surface && !m_surface->paint(params.value("data", "")))
            record({{"event", "screencast-unreadable"}});
        // The next frame comes only once this one is acknowledged.
        m_devtools->call("Page.screencastFrameAck", {{"sessionId", params.value("sessionId", 0)}});
    }

    void frame_navigated(const json& params) {
        const json& frame = params["frame"];
        // Child frames carry a parentId and change neither Source nor the navigation under way.
        if (frame.contains("parentId") || frame.value("id", "") != m_main_frame)
            return;
        std::string url = frame.value("url", "");
        // Chromium shows its own page under chrome-error: when a load fails and puts the address
        // that failed into unreachableUrl. Such a commit still raises ContentLoading; the failure
        // is reported when the error page has loaded.
        bool error_page = url.rfind("chrome-error:", 0) == 0;
        if (!m_navigation) // not seen starting (about:blank, data:)
            m_navigation = Navigation{++m_next_navigation, m_environment->m_schemes.to_program(url)};
        m_navigation->committed = true;
        m_navigation->failed = error_page;
        m_source = error_page ? frame.value("unreachableUrl", m_navigation->uri)
                              : m_environment->m_schemes.to_program(url);
        // unreachableUrl is an address as Chromium knows it and still has to be turned back; one
        // already in the host's form is not changed by a second pass.
        m_source = m_environment->m_schemes.to_program(m_source);
        // The context of the old document is forgotten. Until context_created sets one again,
        // messages from the host are dropped.
        m_main_context = 0;
        auto args = make<ContentLoadingArgs>(m_navigation->id, error_page);
        m_content_loading.fire(this, args.Get());
    }

    // Fragment and pushState changes fire no navigation event (ICW).
    void within_document(const json& params) {
        // An event without a url leaves Source as it is.
        if (params.value("frameId", "") == m_main_frame)
            m_source = m_environment->m_schemes.to_program(params.value("url", m_source));
    }

    void load_finished() {
        // The page being left can still fire its load event while the next navigation is only
        // starting; that event must not complete the new one.
        if (!m_navigation || !m_navigation->committed)
            return;
        // Copied and cleared before the handlers run, so a navigation that begins while they are
        // at work is not thrown away afterwards.
        auto navigation = *m_navigation;
        m_navigation.reset();
        // The values are fixed and not taken from the network: a failure is reported as
        // CANNOT_CONNECT with HTTP status 0, a success as UNKNOWN with 200.
        complete(navigation.id, !navigation.failed,
                 navigation.failed ? COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT
                                   : COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN,
                 navigation.failed ? 0 : 200);
    }

    // Common end of a loaded page and of a cancelled navigation. It takes the id as a parameter
    // because m_navigation may be empty by now or belong to another navigation.
    void complete(UINT64 id, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, int http) {
        record({{"event", "navigation-completed"}, {"id", id}, {"success", success}, {"source", m_source}});
        auto args = make<NavigationCompletedArgs>(id, success, status, http);
        m_navigation_completed.fire(this, args.Get());
    }

    void context_created(const json& params, const std::string& session) {
        const json& context = params["context"];
        const json& aux = context.value("auxData", json::object());
        int id = context.value("id", 0);
        // Only the main world of the main frame counts: additional script worlds have isDefault
        // false, and a frame in a process of its own comes with a session.
        bool top =
            session.empty() && aux.value("frameId", "") == m_main_frame && aux.value("isDefault", false);
        if (session.empty())
            m_contexts[id] = top;
        if (top)
            m_main_context = id;
        // Context ids are unique only within a session, so the page and a frame can both have a
        // context 3; the session in the key keeps them apart. permission() looks the origin up
        // here.
        m_context_origins[{session, id}] = m_environment->m_schemes.to_program(context.value("origin", ""));
    }

    // chrome.webview.postMessage: WebMessageReceived for the top-level
    // document only, with its URI as Source (ICW WebMessageReceived);
    // a frame's message goes to its frame's event, which we do not carry.
    void binding_called(const json& params, const std::string& session) {
        std::string name = params.value("name", "");
        int context = params.value("executionContextId", 0);
        // A missing executionContextId reads as 0, which is also the mark for no known context;
        // without the last test the two would match.
        bool top = session.empty() && context == m_main_context && m_main_context != 0;
        std::string payload = params.value("payload", "");
        // Handled before the test for the top document, because a frame may ask for a permission
        // too.
        if (name == "__qmStandinAsk") {
            permission(payload, context, session);
            return;
        }
        if (name == "__qmStandinTitle") {
            if (top)
                title_changed(payload);
            return;
        }
        if (!top) {
            record({{"event", "frame-message"}, {"message", payload}});
            return;
        }
        // Read anew for each message, so a change by the host takes effect with the next one.
        if (!m_settings->value("IsWebMessageEnabled"))
            return;
        auto args = make<MessageArgs>(m_source, payload);
        // The handlers run while this entry is being built, so whatever they record themselves
        // comes before this line.
        record({{"event", "web-message"},
                {"source", m_source},
                {"message", payload},
                {"handlers", m_message_received.fire(this, args.Get())}});
    }

    // PermissionRequested (ICW): unhandled, the runtime shows its prompt;
    // the stand-in records that it would have, and answers as if dismissed.
    void permission(const std::string& payload, int context, const std::string& session) {
        // The page sends an object with kind and id. Text that does not parse gives a discarded
        // value, which is no object, and is ignored.
        auto ask = json::parse(payload, nullptr, false);
        if (!ask.is_object())
            return;
        static const std::map<std::string, COREWEBVIEW2_PERMISSION_KIND> kinds{
            {"geolocation", COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION},
            {"camera", COREWEBVIEW2_PERMISSION_KIND_CAMERA},
            {"microphone", COREWEBVIEW2_PERMISSION_KIND_MICROPHONE},
            {"notifications", COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS}};
        std::string kind = ask.value("kind", "");
        auto found = kinds.find(kind);
        // Uri (PermissionRequestedEventArgs): "the origin of the web content
        // that requests the permission", a frame's own for a frame.
        auto origin = m_context_origins.find({session, context});
        // A context that is not known, or has an empty origin, falls back to the address of the
        // top document.
        std::string asking =
            origin != m_context_origins.end() && !origin->second.empty() ? origin->second : m_source;
        auto args = make<PermissionArgs>(
            asking, found == kinds.end() ? COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION : found->second,
            true);
        std::size_t heard = m_permission.fire(this, args.Get());
        ComPtr<View> self = this;
        int id = ask.value("id", 0);
        // The host may decide later, so all that the reply needs is copied: the page's own number
        // for the request, and the context and session it came from, which may be a frame's.
        args->then([self, args, kind, heard, id, context, session] {
            auto state = args->state();
            const char* shown = state == COREWEBVIEW2_PERMISSION_STATE_ALLOW  ? "allow"
                                : state == COREWEBVIEW2_PERMISSION_STATE_DENY ? "deny"
                                                                              : "prompt";
            record({{"event", "permission"},
                    {"kind", kind},
                    {"uri", args->uri()},
                    {"handled", heard > 0},
                    {"state", shown}});
            if (self->m_closed)
                return;
            // Replies in the document that asked. For id 7 and allow the expression is
            // window.__qmStandinAnswer(7, "allow"); dump adds the quotes.
            self->m_devtools->call("Runtime.evaluate",
                                   {{"expression", "window.__qmStandinAnswer(" + std::to_string(id) + ", " +
                                                       json(std::string(shown)).dump() + ")"},
                                    {"contextId", context}},
                                   nullptr, session);
        });
    }

    // New targets of this page's own: a frame in a process of its own gets
    // the channel too, and runs.
    void attached(const json& params) {
        std::string session = params.value("sessionId", "");
        // Commands with this session go to the frame's own target. They are sent while it is still
        // halted, so the channel is in place before the frame's scripts run. The title binding is
        // left out, as binding_called accepts titles only from the top document.
        if (params["targetInfo"].value("type", "") == "iframe") {
            std::string channel(reinterpret_cast<const char*>(qm::embedded::channel_js),
                                qm::embedded::channel_js_size);
            m_devtools->call("Runtime.addBinding", {{"name", "__qmStandinPost"}}, nullptr, session);
            m_devtools->call("Runtime.addBinding", {{"name", "__qmStandinAsk"}}, nullptr, session);
            m_devtools->call("Page.addScriptToEvaluateOnNewDocument", {{"source", channel}}, nullptr,
                             session);
            // Makes the frame report its contexts, from which permission() learns the frame's
            // origin.
            m_devtools->call("Runtime.enable", json::object(), nullptr, session);
        }
        // Sent for each attached target whatever its type, because attach() asked for all of them
        // to start halted; a worker left out here would never run.
        m_devtools->call("Runtime.runIfWaitingForDebugger", json::object(), nullptr, session);
    }

    // NewWindowRequested (ICW): window.open, target=_blank and the like.
    // Chromium opens the popup as it tells (Page.windowOpen, with the
    // gesture); handled, or given a window of the host's, the popup is
    // closed again, as the runtime would not have opened it.
    void window_open(const json& params) {
        std::string url = params.value("url", "");
        std::string uri = m_environment->m_schemes.to_program(url);
        auto args = make<NewWindowArgs>(uri, params.value("userGesture", false));
        std::size_t heard = m_new_window.fire(this, args.Get());
        ComPtr<View> self = this;
        args->then([self, args, uri, url, heard] {
            // Marking the event as handled and supplying a window each take the popup over; only
            // if neither happens does Chromium's popup stay.
            bool opened = !args->handled() && !args->has_window();
            record({{"event", "new-window"},
                    {"uri", uri},
                    {"handled", heard > 0 && args->handled()},
                    {"popup_opened", opened}});
            if (self->m_closed || opened)
                return;
            // Page.windowOpen does not name the new target, so popups are found by their opener:
            // page targets whose openerId is the id of this view's page.
            self->m_devtools->call(
                "Target.getTargets", json::object(), [self, url](const json& result, const json&) {
                    if (self->m_closed || !result.contains("targetInfos"))
                        return;
                    for (const auto& target : result["targetInfos"])
                        if (target.value("type", "") == "page" &&
                            target.value("openerId", "") == self->m_target_id)
                            self->m_devtools->call("Target.closeTarget",
                                                   {{"targetId", target.value("targetId", "")}});
                });
        });
    }

    // DocumentTitleChanged (ICW): raised when DocumentTitle changes; the
    // page side (channel.js) reports the top document's title as it changes.
    void title_changed(const std::string& title) {
        // The page may report the same title again, but the event is for changes.
        if (title == m_title)
            return;
        m_title = title;
        record({{"event", "title"}, {"title", title}});
        // m_title is set by now, so a handler that reads DocumentTitle gets the new one. The event
        // has no arguments, hence the null pointer.
        m_title_changed.fire(this, static_cast<IUnknown*>(nullptr));
    }

    // DownloadStarting (ICoreWebView2_4): unhandled, the download starts
    // (the runtime's dialog and save); cancelled, it is stopped. The
    // ResultFilePath it offers is the user's Downloads folder with the
    // suggested name ("the path to the file", DownloadStartingEventArgs);
    // the host may set another. Chromium writes the bytes meanwhile into the
    // browser's own profile, under its guid; they reach the result path only
    // once the event's deferral is complete and the download has finished.
    void download(const json& params) {
        std::string guid = params.value("guid", "");
        // second is false when the guid was in the set already, which stops the twin event of the
        // other domain.
        if (!m_announced.insert(guid).second)
            return;
        std::string url = m_environment->m_schemes.to_program(params.value("url", ""));
        std::string suggested = params.value("suggestedFilename", "");
        std::string offered = suggested;
        PWSTR folder = nullptr;
        // Without a Downloads folder the bare suggested name is offered.
        if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &folder)) && folder)
            offered = narrow(folder) + "\\" + suggested;
        // To be called whether or not the lookup succeeded; null is accepted.
        CoTaskMemFree(folder);
        auto args = make<DownloadArgs>(offered);
        std::size_t heard = m_download.fire(this, args.Get());
        ComPtr<View> self = this;
        args->then([self, args, guid, url, heard, offered] {
            std::string path = args->result_path();
            record({{"event", "download"},
                    {"uri", url},
                    {"handled", heard > 0},
                    {"cancelled", args->cancelled()},
                    {"offered_path", offered},
                    {"result_path", args->cancelled() ? "" : path}});
            if (self->m_closed)
                return;
            // The host's decision and the end of the transfer meet in this entry, in either order.
            // Here the target is set, in download_progress the finished mark, and whichever comes
            // second calls deliver. A small file can be finished before the host has decided;
            // operator[] makes the entry for whoever is first.
            auto& saved = self->m_downloads[guid];
            if (args->cancelled()) {
                // The entry stays behind, so a completion that still arrives finds the mark and
                // deletes the file then; the deletion below may come before there is a file.
                saved.cancelled = true;
                self->m_devtools->call("Browser.cancelDownload", {{"guid", guid}});
                DeleteFileW(self->staged(guid).c_str());
                return;
            }
            saved.target = widen(path);
            // deliver erases the entry, so the reference must not be used after this call.
            if (saved.finished)
                self->deliver(guid);
        });
    }

    void download_progress(const json& params) {
        std::string guid = params.value("guid", "");
        std::string state = params.value("state", "");
        if (state == "canceled") {
            record({{"event", "download-progress"}, {"state", state}});
            return;
        }
        if (state != "completed")
            return;
        // If the host has not decided yet, this makes the entry with an empty target, and the file
        // waits under its guid.
        auto& saved = m_downloads[guid];
        saved.finished = true;
        if (saved.cancelled)
            DeleteFileW(staged(guid).c_str());
        else if (!saved.target.empty())
            deliver(guid);
    }

    // Where Chromium keeps a download's bytes (Browser.setDownloadBehavior
    // allowAndName: the guid is the file's name).
    std::wstring staged(const std::string& guid) const {
        // The Windows spelling of the downloadPath given in attach(), since m_profile is the Linux
        // form of this folder's EBWebView directory.
        return m_environment->m_folder + L"\\EBWebView\\Downloads\\" + widen(guid);
    }

    void deliver(const std::string& guid) {
        auto& saved = m_downloads[guid];
        // The result path may be on another drive, where the move becomes a copy and a delete, and
        // a file already there is replaced. The entry is erased even if the move failed, so it is
        // not tried again; it has to outlive the record, which reads the target.
        bool ok = MoveFileExW(staged(guid).c_str(), saved.target.c_str(),
                              MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING) != FALSE;
        record({{"event", "download-saved"}, {"path", narrow(saved.target.c_str())}, {"ok", ok}});
        m_downloads.erase(guid);
    }

    // ProcessFailed (ICW): a browser that ends leaves a dead view.
    void browser_gone() {
        if (m_closed)
            return;
        // The handlers run first, then the view is marked dead and check() refuses further calls.
        // A crashed renderer goes through fail_process alone, so such a view can still be used,
        // for instance to reload.
        fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
        m_dead = true;
    }

    void fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        // Written before the handlers run, so it is there even if one of them closes the view.
        record({{"event", "process-failed"}, {"kind", int(kind)}, {"handlers", !m_process_failed.empty()}});
        auto args = make<ProcessFailedArgs>(kind);
        m_process_failed.fire(this, args.Get());
    }

    ComPtr<Environment> m_environment;
    ComPtr<Settings> m_settings;
    // Null until attach(). The host gets the controller only after that, so the methods it can
    // call use the link without a test.
    std::shared_ptr<Devtools> m_devtools;
    bool m_closed = false;
    bool m_dead = false;
    std::string m_main_frame;
    // Script context of the top document, 0 while none is known.
    int m_main_context = 0;
    std::map<int, bool> m_contexts;
    std::map<std::pair<std::string, int>, std::string> m_context_origins; // (session, context) -> origin
    std::string m_source = "about:blank";
    // The address last given to Navigate, in Chromium's form; emptied when kind_of has matched it.
    std::string m_program_navigation;
    bool m_program_reload = false;
    std::map<std::string, std::pair<std::string, std::string>> m_requested; // frame -> url, reason
    // Empty while the main frame has no navigation under way.
    std::optional<Navigation> m_navigation;
    // Kept beside the navigation so that its redirects report the same kind.
    COREWEBVIEW2_NAVIGATION_KIND m_navigation_kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
    // Raised before use, so the first id is 1. Frames draw from the same counter.
    UINT64 m_next_navigation = 0;
    std::vector<std::pair<std::string, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> m_filters;

    EventList<ICoreWebView2NavigationStartingEventHandler> m_navigation_starting;
    EventList<ICoreWebView2NavigationStartingEventHandler> m_frame_navigation_starting;
    EventList<ICoreWebView2ContentLoadingEventHandler> m_content_loading;
    EventList<ICoreWebView2NavigationCompletedEventHandler> m_navigation_completed;
    EventList<ICoreWebView2WebResourceRequestedEventHandler> m_resource_requested;
    EventList<ICoreWebView2WebMessageReceivedEventHandler> m_message_received;
    EventList<ICoreWebView2NewWindowRequestedEventHandler> m_new_window;
    EventList<ICoreWebView2PermissionRequestedEventHandler> m_permission;
    EventList<ICoreWebView2ProcessFailedEventHandler> m_process_failed;
    EventList<ICoreWebView2DownloadStartingEventHandler> m_download;
    EventList<ICoreWebView2LaunchingExternalUriSchemeEventHandler> m_external;
    EventList<ICoreWebView2DocumentTitleChangedEventHandler> m_title_changed;
    std::string m_title;

public:
    std::string m_target_id; // Chromium's id of this view's page

private:
    std::map<std::string, SavedDownload> m_downloads; // by Chromium's guid
    // deliver does not remove the guid here, so a second announcement that comes late is still
    // recognised.
    std::set<std::string> m_announced;                // every download's guid, once told
    std::unique_ptr<Surface> m_surface;               // the painted page, when asked for
};

// ------------------------------------------------------------- controller

class Controller final : public Object<stubs::ICoreWebView2Controller> {
public:
    // Keeps the window, bounds and visibility the host set and passes on to the view what concerns
    // the page. Controller and view each have a closed flag, and closing the controller sets both.
    Controller(ComPtr<View> view, HWND parent)
        : Object("Controller", stubs::ICoreWebView2Controller_iids), m_view(std::move(view)),
          m_parent(parent) {}

    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        // Only closing is tested: after the browser has ended the view is still handed out, and
        // its own methods return the error.
        if (m_closed)
            return invalid_state();
        return hand_out(m_view, out);
    }
    // The generated readers do not look at m_closed, so they go on answering after Close.
    STANDIN_GET(IsVisible, BOOL, m_visible)
    // IsVisible (ICC): a hidden view stops painting and its timers slow down.
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        if (m_closed)
            return invalid_state();
        m_visible = visible;
        // BOOL is an integer type, so the comparison with FALSE gives the bool that the view and
        // the record expect.
        m_view->surface_visible(visible != FALSE);
        record({{"event", "visible"}, {"value", visible != FALSE}});
        return S_OK;
    }
    STANDIN_GET(Bounds, RECT, m_bounds)
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        if (m_closed)
            return invalid_state();
        m_bounds = bounds;
        // Changes the page's size only when there is a surface; the stored value is what
        // get_Bounds returns in either case.
        m_view->surface_bounds(bounds);
        return S_OK;
    }
    STANDIN_GET(ZoomFactor, double, 1.0)
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
        if (m_closed)
            return invalid_state();
        record({{"event", "move-focus"}, {"reason", int(reason)}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        if (m_closed)
            return invalid_state();
        record({{"event", "parent-moved"}});
        return S_OK;
    }
    STANDIN_GET(ParentWindow, HWND, m_parent)
    STANDIN_PUT(ParentWindow, HWND, m_parent)
    HRESULT STDMETHODCALLTYPE Close() override {
        // Tested before m_closed, so a call from another thread fails even on a closed controller,
        // while a second Close on the UI thread succeeds and does nothing.
        if (!on_loop_thread())
            return RPC_E_WRONG_THREAD;
        if (m_closed)
            return S_OK;
        // The view gives up its handlers, its link and its share of the browser. The objects
        // themselves stay until the host has released its references.
        m_closed = true;
        m_view->close();
        return S_OK;
    }

private:
    ComPtr<View> m_view;
    HWND m_parent;
    RECT m_bounds{};
    BOOL m_visible = TRUE;
    bool m_closed = false;
};

// A controller on its way: its handler runs once, with E_ABORT inside
// DestroyWindow when the parent goes first (IDL: "if the parent window is
// destroyed before the controller is created, the handler is invoked with
// E_ABORT"), or with the outcome once the page is set up.
struct Creation {
    // Moved out before it is called, so it cannot run a second time.
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> handler;
    ComPtr<Controller> controller;
    ComPtr<View> view;
    HWND parent = nullptr;
    // On the heap because a window subclass carries only a pointer-sized value. This shared_ptr
    // refers back to the creation and keeps it alive until unwatch deletes it.
    std::shared_ptr<Creation>* watch = nullptr; // the parent's subclass data, while pending
    // Settles which comes first, the end of the parent window or the outcome of the setup. Both
    // are handled on the UI thread, so a plain bool is enough.
    bool done = false;
};

namespace {

// Together with watch_parent this number identifies the subclass; removing it takes the same pair
// that set it.
constexpr UINT_PTR creation_subclass = 0x51d;

// Declared ahead because unwatch and watch_parent refer to each other.
LRESULT CALLBACK watch_parent(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                              DWORD_PTR data);

// The parent is watched only while creation is pending: the watch and the
// creation's own references go once it has an outcome.
void unwatch(const std::shared_ptr<Creation>& creation) {
    // exchange leaves null behind, so a second call finds nothing to remove. The caller has to
    // hold another reference, as deleting this one could otherwise end the creation while it is in
    // use.
    if (auto* watch = std::exchange(creation->watch, nullptr)) {
        RemoveWindowSubclass(creation->parent, watch_parent, creation_subclass);
        delete watch;
    }
}

void finish(const std::shared_ptr<Creation>& creation, HRESULT result) {
    if (creation->done)
        return;
    // From here on the destruction of the parent can no longer abort this creation.
    creation->done = true;
    unwatch(creation);
    // Taken out before the call, so the creation holds nothing of the host's afterwards. The local
    // reference keeps the controller alive only until Invoke has returned; a host that wants it
    // must add its own.
    auto handler = std::move(creation->handler);
    auto controller = std::move(creation->controller);
    creation->view.Reset();
    record({{"event", "controller-created"}, {"hresult", long(result)}});
    handler->Invoke(result, SUCCEEDED(result) ? controller.Get() : nullptr);
}

LRESULT CALLBACK watch_parent(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                              DWORD_PTR data) {
    // A copy and not a reference: unwatch deletes the shared_ptr that data points to, and the
    // creation has to last until the end of this function.
    auto creation = *reinterpret_cast<std::shared_ptr<Creation>*>(data);
    if ((message == WM_DESTROY || message == WM_NCDESTROY) && !creation->done) {
        creation->done = true;
        unwatch(creation);
        record({{"event", "controller-aborted"}});
        // The local reference keeps the view for its close(), which comes after the handler was
        // told and gives back the browser count taken when the creation began.
        auto handler = std::move(creation->handler);
        auto view = std::move(creation->view);
        creation->controller.Reset();
        handler->Invoke(E_ABORT, nullptr);
        view->close();
    }
    // The destroy messages are passed on as well, so the window's own procedure still sees them.
    return DefSubclassProc(window, message, wparam, lparam);
}

} // namespace

HRESULT Environment::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    // These refusals come before anything is counted or allocated, and the handler is not called
    // for them.
    if (!on_loop_thread())
        return RPC_E_WRONG_THREAD;
    if (!handler)
        return E_POINTER;
    if (!IsWindow(parent))
        return E_INVALIDARG;
    auto creation = std::make_shared<Creation>();
    creation->handler = handler;
    creation->parent = parent;
    // The ComPtr made from this adds a reference, which the view then keeps.
    creation->view = make<View>(ComPtr<Environment>(this));
    creation->controller = make<Controller>(creation->view, parent);
    // Taken back in View::close, which a failed or aborted creation calls directly and a
    // successful one through Controller::Close.
    m_controllers++;
    creation->watch = new std::shared_ptr<Creation>(creation);
    SetWindowSubclass(parent, watch_parent, creation_subclass, reinterpret_cast<DWORD_PTR>(creation->watch));
    int port = m_port;
    // The tests' knob: the outcome comes this much later (the window may go meanwhile).
    DWORD delay = delay_ms(L"QM_WV2_CONTROLLER_DELAY_MS");
    // The HTTP request and the connection block, so they run off the UI thread. The thread leaves
    // the view alone and hands its results over by post_after; what it needs it holds by value,
    // since nobody waits for it.
    std::thread([creation, port, delay] {
        auto devtools = std::make_shared<Devtools>();
        // A browser just started (one made anew after its predecessor
        // ended) may list its DevTools port before it makes pages: the
        // runtime's controller waits for its browser, so this asks again,
        // for a while, rather than fail the creation.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Both loops below share this, so the 20 seconds and the number of tries cover the whole
        // attempt. Each failure waits 100 ms; once the time is up the answer is false and the loop
        // ends with what it has.
        auto again = [&give_up, tries = 0]() mutable {
            ++tries;
            if (std::chrono::steady_clock::now() >= give_up)
                return false;
            Sleep(100);
            record({{"event", "controller-retry"}, {"tries", tries}});
            return true;
        };
        std::string id;
        // Opens a blank page, at least one try being made. The id in the answer names the page's
        // DevTools endpoint: AB1 leads to /devtools/page/AB1.
        do {
            if (auto made = http_request(port, "PUT", "/json/new?about:blank")) {
                auto target = json::parse(*made, nullptr, false);
                if (target.is_object())
                    id = target.value("id", "");
            }
        } while (id.empty() && again());
        std::string path = id.empty() ? "" : "/devtools/page/" + id;
        bool connected = false;
        // The order of the terms matters: without a path nothing is tried, a connection ends the
        // loop, and only a failed try waits and asks for another.
        while (!path.empty() && !(connected = devtools->connect(port, path)) && again()) {
        }
        if (connected)
            devtools->start();
        if (delay)
            record({{"event", "controller-pending"}, {"delay_ms", delay}});
        post_after(delay, [creation, devtools, connected, id] {
            creation->view->m_target_id = id;
            if (creation->done) { // the window went first
                devtools->close();
                return;
            }
            // No page was reached. Closing the view gives the browser count back, then the host
            // gets E_FAIL and no controller.
            if (!connected) {
                creation->view->close();
                finish(creation, E_FAIL);
                return;
            }
            // The setup is asynchronous, so the parent may be destroyed before its answer comes.
            // watch_parent has then closed the view already, and finish returns without a second
            // call of the handler.
            creation->view->attach(devtools, [creation](bool ok) {
                if (!creation->done && !ok)
                    creation->view->close();
                if (!creation->done && ok) {
                    // The surface has to be made before it can be shown; both calls do nothing
                    // when no screencast is wanted.
                    creation->view->start_surface(creation->parent);
                    creation->view->surface_visible(true); // IsVisible starts TRUE (ICC)
                }
                finish(creation, ok ? S_OK : E_FAIL);
            });
        });
    }).detach();
    return S_OK;
}

// ------------------------------------------------------------- the loader

namespace {

// Plain copies of the host's options, so that nothing of its COM object is needed once they are
// read.
struct Options {
    std::wstring arguments;
    std::string language;
    std::string target_version;
    bool custom_crash_reporting = false;
    std::vector<Scheme> schemes;
};

// The host's options, read through COM as the runtime reads them (ENV):
// Options4 for the schemes (the array freed, each element released),
// E_NOINTERFACE tolerated for the others.
Options read_options(ICoreWebView2EnvironmentOptions* options) {
    Options out;
    if (!options)
        return out;
    LPWSTR text = nullptr;
    // Each getter hands over a string that is ours to free, which take_string does. The pointer is
    // set back to null before the next call, so a string already freed is not seen again.
    if (SUCCEEDED(options->get_AdditionalBrowserArguments(&text)))
        out.arguments = widen(take_string(text));
    text = nullptr;
    if (SUCCEEDED(options->get_Language(&text)))
        out.language = take_string(text);
    text = nullptr;
    if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&text)))
        out.target_version = take_string(text);
    ComPtr<ICoreWebView2EnvironmentOptions3> third;
    // These settings sit on an interface of their own; options that do not have it leave the
    // default in place.
    if (SUCCEEDED(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions3,
                                          reinterpret_cast<void**>(third.GetAddressOf())))) {
        BOOL enabled = FALSE;
        if (SUCCEEDED(third->get_IsCustomCrashReportingEnabled(&enabled)))
            out.custom_crash_reporting = enabled;
    }
    ComPtr<ICoreWebView2EnvironmentOptions4> fourth;
    if (SUCCEEDED(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions4,
                                          reinterpret_cast<void**>(fourth.GetAddressOf())))) {
        UINT32 count = 0;
        ICoreWebView2CustomSchemeRegistration** list = nullptr;
        if (SUCCEEDED(fourth->GetCustomSchemeRegistrations(&count, &list)) && list) {
            // Each registration is read in full before its Release, and the origin strings are
            // taken before their array is freed. The arrays come last, since they hold the only
            // pointers to their elements.
            for (UINT32 i = 0; i < count; ++i) {
                Scheme scheme;
                LPWSTR name = nullptr;
                list[i]->get_SchemeName(&name);
                // to_chromium compares the scheme in lower case, and so does requested_navigation;
                // a name kept as App would match neither.
                scheme.name = lower(take_string(name));
                BOOL flag = FALSE;
                list[i]->get_TreatAsSecure(&flag);
                scheme.secure = flag;
                // Reset, so that a failure of the second getter leaves false and not the answer of
                // the first.
                flag = FALSE;
                list[i]->get_HasAuthorityComponent(&flag);
                scheme.authority = flag;
                UINT32 origins = 0;
                LPWSTR* allowed = nullptr;
                if (SUCCEEDED(list[i]->GetAllowedOrigins(&origins, &allowed)) && allowed) {
                    for (UINT32 j = 0; j < origins; ++j)
                        scheme.allowed_origins.push_back(take_string(allowed[j]));
                    CoTaskMemFree(allowed);
                }
                list[i]->Release();
                out.schemes.push_back(scheme);
            }
            CoTaskMemFree(list);
        }
    }
    return out;
}

} // namespace

} // namespace standin

using namespace standin;

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
    if (!version)
        return E_POINTER;
    *version = nullptr;
    // No broker, no browser: as a machine without the runtime answers.
    if (environment_variable(L"QM_WV2_BROKER").empty())
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // The host's first call: from here on every free of task memory is seen.
    install_spy();
    // A fixed answer, which does not depend on the Chromium that launch reaches later.
    return give_string(std::string("120.0.2210.91"), version);
}

// ENV: creation is asynchronous; the handler runs on this (the UI) thread
// through its message loop, never inside this call.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (!handler)
        return E_POINTER;
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    HRESULT apartment = CoGetApartmentType(&type, &qualifier);
    if (FAILED(apartment))
        return CO_E_NOTINITIALIZED;
    // The first single-threaded apartment of a process is reported as a type of its own, so both
    // values have to be accepted.
    if (type != APTTYPE_STA && type != APTTYPE_MAINSTA)
        return RPC_E_WRONG_THREAD; // THR: the UI thread is a single-threaded apartment
    // Only after the apartment test: the thread that starts the loop is the one on_loop_thread()
    // accepts from then on, so a refused call must not take that role.
    start_loop();
    // Called here as well, because a host may come here without asking for the version first.
    install_spy();
    // The test driver's probe (the tray's popup menu), as in the shell's test build.
    qm::test::make_probe({[] { return FindWindowW(L"QuillmereWindow", nullptr); }, nullptr});

    Options read = read_options(options);
    // The variables add to the host's options, and the last switch wins
    // (ENV: "the environment variables ... are applied in addition").
    std::wstring arguments = read.arguments;
    std::string extra = environment_variable(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
    // Appended behind the host's own: --lang=de from the host and --lang=en from the variable give
    // --lang=de --lang=en.
    if (!extra.empty())
        arguments += L" " + widen(extra);
    // The variable beats the argument. If both are empty, the path of the program with an ending
    // added is used: C:\app\shell.exe gives C:\app\shell.exe.WebView2.
    std::wstring folder = user_data_folder ? user_data_folder : L"";
    std::string variable_folder = environment_variable(L"WEBVIEW2_USER_DATA_FOLDER");
    if (!variable_folder.empty())
        folder = widen(variable_folder);
    if (folder.empty()) {
        wchar_t exe[MAX_PATH];
        DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
        folder = std::wstring(exe, n) + L".WebView2";
    }
    // Written before the launch, so a test sees the settings even if the browser does not start.
    // The browser folder and its variable are recorded here and have no other effect.
    record({{"event", "environment"},
            {"arguments", narrow(arguments.c_str())},
            {"host_arguments", narrow(read.arguments.c_str())},
            {"variables",
             {{"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", extra},
              {"WEBVIEW2_USER_DATA_FOLDER", variable_folder},
              {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
               environment_variable(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER")}}},
            {"browser_folder", browser_folder ? narrow(browser_folder) : ""},
            {"user_data_folder", narrow(folder.c_str())},
            {"language", read.language},
            {"target_version", read.target_version},
            {"custom_crash_reporting", read.custom_crash_reporting},
            {"schemes", [&] {
                 // A lambda called on the spot, since an initialiser list cannot hold a loop.
                 json list = json::array();
                 for (auto& s : read.schemes)
                     list.push_back({{"name", s.name},
                                     {"secure", s.secure},
                                     {"authority", s.authority},
                                     {"allowed_origins", s.allowed_origins}});
                 return list;
             }()}});

    // Makes missing parent folders too. It has to come before the launch, which writes its port
    // file into this folder.
    SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    auto environment = make<Environment>();
    // These fields are set before the thread starts, which is why launch can read them without a
    // lock.
    environment->m_folder = folder;
    environment->m_profile = unix_path(folder + L"\\EBWebView");
    environment->m_arguments = split_arguments(arguments);
    environment->m_schemes.schemes = read.schemes;
    // The caller may release its handler as soon as this call returns; this reference keeps it
    // until the outcome is known.
    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> keep = handler;
    // The tests' knob: the outcome comes this much later.
    DWORD delay = delay_ms(L"QM_WV2_ENVIRONMENT_DELAY_MS");
    // launch waits for the broker, so it runs on a thread of its own, and only the outcome goes
    // back to the UI thread. The S_OK below says no more than that the work has begun.
    std::thread([environment, keep, delay] {
        HRESULT result = environment->launch();
        if (delay)
            record({{"event", "environment-pending"}, {"delay_ms", delay}, {"hresult", long(result)}});
        post_after(delay, [environment, keep, result] {
            record({{"event", "environment-created"}, {"hresult", long(result)}});
            // A failure gives the handler the error and a null environment. After a success the
            // handler has to add its own reference, as this one goes with the closure.
            keep->Invoke(result, SUCCEEDED(result) ? environment.Get() : nullptr);
        });
    }).detach();
    return S_OK;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH) {
        // Before the ledger and not after it: objects released here take themselves off the counts
        // in their destructors.
        drop_pending_work();
        write_ledger();
    }
    return TRUE;
}
