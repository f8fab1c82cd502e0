#pragma once
// The event arguments the stand-in hands to the host's handlers, and the
// lists of those handlers. Each follows its page of the WebView2 Win32
// reference (learn.microsoft.com/microsoft-edge/webview2/reference/win32/),
// named beside it. UI thread only.

#include "com.hpp"
#include "stubs.hpp"

#include <map>
#include <optional>

namespace standin {

// Holds a reference to each handler from add until remove or clear. Tokens count up from 1 and are
// not reused, so a token of 0 names no handler and an old token cannot remove a newer one.
template <class Handler> class EventList {
public:
    HRESULT add(Handler* handler, EventRegistrationToken* token) {
        if (!handler || !token)
            return E_INVALIDARG;
        m_handlers[m_next] = handler;
        token->value = m_next++;
        return S_OK;
    }
    // An unknown or already removed token erases nothing and still gives S_OK.
    HRESULT remove(EventRegistrationToken token) {
        m_handlers.erase(token.value);
        return S_OK;
    }
    // Every handler, in the order they were added; a handler that removes
    // another during the event does not stop it from being called this time.
    template <class Sender, class Args> std::size_t fire(Sender* sender, Args* args) {
        // The copy keeps the loop valid when a handler adds or removes entries, and its own
        // references keep a handler alive even if it removes itself while running. A handler added
        // during the event is first called for the next one.
        auto handlers = m_handlers;
        for (auto& [token, handler] : handlers)
            handler->Invoke(sender, args);
        // Counts the handlers called, so 0 tells the caller that nobody was listening.
        return handlers.size();
    }
    bool empty() const { return m_handlers.empty(); }
    void clear() { m_handlers.clear(); }

private:
    // Sorted by token, and tokens only grow, so walking the map gives the order of adding.
    std::map<INT64, ComPtr<Handler>> m_handlers;
    INT64 m_next = 1;
};

// A deferral (ICoreWebView2Deferral): the event's outcome waits for Complete.
class Deferral final : public Object<stubs::ICoreWebView2Deferral> {
public:
    explicit Deferral(std::function<void()> done)
        : Object("Deferral", stubs::ICoreWebView2Deferral_iids), m_done(std::move(done)) {}
    // Works once; a second call finds m_done empty and fails with ERROR_INVALID_STATE.
    HRESULT STDMETHODCALLTYPE Complete() override {
        if (!m_done)
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        // Posted to the loop and not called here, because a handler may complete its deferral
        // before it returns. At that moment then() has not yet stored the finish function, so a
        // direct call would find nothing to run and the event would stay open.
        post(std::move(m_done));
        // A moved-from std::function has no specified state, so it is emptied explicitly for the
        // check above to work.
        m_done = nullptr;
        return S_OK;
    }

private:
    std::function<void()> m_done;
};

// What an event's arguments share: the deferral. `finish` runs at once after
// the handlers when none was taken, else when it completes.
class Deferrable {
public:
    // Marks the event as deferred for good: from here on then() only stores its function, and a
    // host that never completes the deferral leaves the event without an outcome.
    HRESULT defer(ICoreWebView2Deferral** out) {
        if (!out)
            return E_POINTER;
        m_deferred = true;
        // The callback holds a bare this, so the arguments object must be kept alive until the
        // completed deferral has run on the loop.
        auto deferral = make<Deferral>([this] { done(); });
        // One reference stays here and Detach passes the other to the host, which has to release
        // it.
        m_keep = deferral;
        *out = deferral.Detach();
        return S_OK;
    }
    // Call once, after the handlers have returned. The function is stored before the flag is
    // checked, so the immediate and the deferred path both go through done().
    void then(std::function<void()> finish) {
        m_finish = std::move(finish);
        if (!m_deferred)
            done();
    }

private:
    void done() {
        if (m_finish) {
            // Moved out before the call, so the function runs at most once even if several
            // deferrals complete. The local copy also survives if finish lets go of this object,
            // and no member is touched after it.
            auto finish = std::move(m_finish);
            m_finish = nullptr;
            finish();
        }
    }
    bool m_deferred = false;
    std::function<void()> m_finish;
    ComPtr<Deferral> m_keep;
};

struct NavigationStart {
    std::string uri;
    bool user_initiated = false;
    bool redirected = false;
    UINT64 id = 0;
    COREWEBVIEW2_NAVIGATION_KIND kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
};

// NavigationStarting (ICoreWebView2NavigationStartingEventArgs, ...Args3).
class NavigationStartingArgs final : public Object<stubs::ICoreWebView2NavigationStartingEventArgs3> {
public:
    explicit NavigationStartingArgs(NavigationStart start)
        : Object("NavigationStartingArgs", stubs::ICoreWebView2NavigationStartingEventArgs3_iids),
          m_start(std::move(start)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give_string(m_start.uri, uri); }
    STANDIN_GET(IsUserInitiated, BOOL, m_start.user_initiated)
    STANDIN_GET(IsRedirected, BOOL, m_start.redirected)
    STANDIN_GET(Cancel, BOOL, m_cancel)
    STANDIN_PUT(Cancel, BOOL, m_cancel)
    STANDIN_GET(NavigationId, UINT64, m_start.id)
    STANDIN_GET(NavigationKind, COREWEBVIEW2_NAVIGATION_KIND, m_start.kind)
    bool cancelled() const { return m_cancel; }

private:
    NavigationStart m_start;
    BOOL m_cancel = FALSE;
};

// ContentLoading (ICoreWebView2ContentLoadingEventArgs).
class ContentLoadingArgs final : public Object<stubs::ICoreWebView2ContentLoadingEventArgs> {
public:
    ContentLoadingArgs(UINT64 id, bool error_page)
        : Object("ContentLoadingArgs", stubs::ICoreWebView2ContentLoadingEventArgs_iids), m_id(id),
          m_error(error_page) {}
    STANDIN_GET(IsErrorPage, BOOL, m_error)
    STANDIN_GET(NavigationId, UINT64, m_id)

private:
    UINT64 m_id;
    bool m_error;
};

// NavigationCompleted (ICoreWebView2NavigationCompletedEventArgs, ...Args2).
class NavigationCompletedArgs final : public Object<stubs::ICoreWebView2NavigationCompletedEventArgs2> {
public:
    // The four values are stored as given. Success is not derived from the status or the HTTP
    // code, so the caller has to pass a set that agrees.
    NavigationCompletedArgs(UINT64 id, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, int http)
        : Object("NavigationCompletedArgs", stubs::ICoreWebView2NavigationCompletedEventArgs2_iids), m_id(id),
          m_success(success), m_status(status), m_http(http) {}
    STANDIN_GET(IsSuccess, BOOL, m_success)
    STANDIN_GET(WebErrorStatus, COREWEBVIEW2_WEB_ERROR_STATUS, m_status)
    STANDIN_GET(NavigationId, UINT64, m_id)
    STANDIN_GET(HttpStatusCode, int, m_http)

private:
    UINT64 m_id;
    bool m_success;
    COREWEBVIEW2_WEB_ERROR_STATUS m_status;
    int m_http;
};

// The headers of a request or a response, as "Name: value" pairs.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

class RequestHeaders final : public Object<stubs::ICoreWebView2HttpRequestHeaders> {
public:
    explicit RequestHeaders(HeaderList headers)
        : Object("RequestHeaders", stubs::ICoreWebView2HttpRequestHeaders_iids),
          m_headers(std::move(headers)) {}
    // Names are compared without regard to case, so "range" finds "Range". With duplicate names
    // the first one in the list wins. A missing name gives ERROR_NOT_FOUND and leaves the output
    // untouched.
    HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
        std::string wanted = lower(narrow(name));
        for (auto& [key, text] : m_headers)
            if (lower(key) == wanted)
                return give_string(text, value);
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* out) override {
        std::string wanted = lower(narrow(name));
        *out = FALSE;
        // The result is accumulated over the list, so one match is enough and later entries cannot
        // undo it.
        for (auto& [key, text] : m_headers)
            *out = *out || lower(key) == wanted;
        return S_OK;
    }
    // The cast matters because tolower is undefined for negative values, which bytes above 127
    // become where char is signed.
    static std::string lower(std::string text) {
        for (auto& c : text)
            c = char(tolower(static_cast<unsigned char>(c)));
        return text;
    }

private:
    HeaderList m_headers;
};

// The request of WebResourceRequested (ICoreWebView2WebResourceRequest).
class Request final : public Object<stubs::ICoreWebView2WebResourceRequest> {
public:
    Request(std::string uri, std::string method, HeaderList headers)
        : Object("Request", stubs::ICoreWebView2WebResourceRequest_iids), m_uri(std::move(uri)),
          m_method(std::move(method)), m_headers(make<RequestHeaders>(std::move(headers))) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give_string(m_uri, out); }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { return give_string(m_method, out); }
    // Request bodies are not carried: the host gets success with a null stream and must be ready
    // for that.
    HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
        *out = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** out) override {
        return hand_out(m_headers, out);
    }

private:
    std::string m_uri;
    std::string m_method;
    ComPtr<RequestHeaders> m_headers;
};

// A response made by the environment (CreateWebResourceResponse).
class Response final : public Object<stubs::ICoreWebView2WebResourceResponse> {
public:
    Response(IStream* content, int status, std::string reason, std::string headers)
        : Object("Response", stubs::ICoreWebView2WebResourceResponse_iids), m_content(content),
          m_status(status), m_reason(std::move(reason)), m_headers(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override { return hand_out(m_content, out); }
    HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
        m_content = content;
        return S_OK;
    }
    STANDIN_GET(StatusCode, int, m_status)
    STANDIN_PUT(StatusCode, int, m_status)
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override { return give_string(m_reason, out); }
    HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
        m_reason = narrow(reason);
        return S_OK;
    }
    // The body, read to its end from the start of the stream.
    std::string body() const {
        // A response without a stream gives an empty body, the same result as a stream with
        // nothing in it.
        std::string out;
        if (!m_content)
            return out;
        LARGE_INTEGER zero{};
        // The host may have left the position at the end after writing, and an earlier call of
        // body() does the same, so each read begins with a rewind.
        m_content->Seek(zero, STREAM_SEEK_SET, nullptr);
        char chunk[16384];
        ULONG got = 0;
        // Read may give less than asked, so got decides how much is appended and 0 marks the end.
        // A body of 20000 bytes can arrive as 16384 and then 3616. A failing read ends the loop
        // and keeps what came before it.
        while (SUCCEEDED(m_content->Read(chunk, sizeof chunk, &got)) && got > 0)
            out.append(chunk, got);
        return out;
    }
    int status() const { return m_status; }
    const std::string& reason() const { return m_reason; }
    // "Name: value" lines, as CreateWebResourceResponse takes them.
    HeaderList headers() const {
        HeaderList out;
        std::size_t at = 0;
        while (at < m_headers.size()) {
            std::size_t end = m_headers.find('\n', at);
            // The last line may lack a newline; it then runs to the end of the text, and the next
            // statement moves the position there to end the loop.
            std::string line = m_headers.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? m_headers.size() : end + 1;
            // Lines may end in CR LF or in LF alone, and the CR must not become part of the value.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // Only the first colon separates, so a value may contain more of them. Lines without
            // one, including empty lines, are skipped.
            auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string value = line.substr(colon + 1);
            // Drops the spaces after the colon. For a value of nothing but spaces the search gives
            // npos, and erasing that many characters leaves it empty.
            value.erase(0, value.find_first_not_of(' '));
            out.emplace_back(line.substr(0, colon), value);
        }
        return out;
    }

private:
    ComPtr<IStream> m_content;
    int m_status;
    std::string m_reason;
    std::string m_headers;
};

// WebResourceRequested (ICoreWebView2WebResourceRequestedEventArgs).
class ResourceRequestedArgs final : public Object<stubs::ICoreWebView2WebResourceRequestedEventArgs>,
                                    public Deferrable {
public:
    ResourceRequestedArgs(ComPtr<Request> request, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
        : Object("ResourceRequestedArgs", stubs::ICoreWebView2WebResourceRequestedEventArgs_iids),
          m_request(std::move(request)), m_context(context) {}
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
        return hand_out(m_request, out);
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
        return hand_out(m_response, out);
    }
    // The last response set wins, and the reference held here keeps it alive as long as these
    // arguments.
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        m_response = response;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return defer(out); }
    STANDIN_GET(ResourceContext, COREWEBVIEW2_WEB_RESOURCE_CONTEXT, m_context)
    // Only responses of our own environment are understood.
    Response* response() const { return dynamic_cast<Response*>(m_response.Get()); }

private:
    ComPtr<Request> m_request;
    ComPtr<ICoreWebView2WebResourceResponse> m_response;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT m_context;
};

// WebMessageReceived (ICoreWebView2WebMessageReceivedEventArgs).
class MessageArgs final : public Object<stubs::ICoreWebView2WebMessageReceivedEventArgs> {
public:
    MessageArgs(std::string source, std::string message_json)
        : Object("MessageArgs", stubs::ICoreWebView2WebMessageReceivedEventArgs_iids),
          m_source(std::move(source)), m_json(std::move(message_json)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return give_string(m_source, out); }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override { return give_string(m_json, out); }
    // "If the message is not a string, E_INVALIDARG" (TryGetWebMessageAsString).
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        // With exceptions turned off, malformed JSON gives a discarded value, which is not a
        // string and so ends in E_INVALIDARG like an object or a number.
        auto value = json::parse(m_json, nullptr, false);
        if (!value.is_string())
            return E_INVALIDARG;
        return give_string(value.get<std::string>(), out);
    }

private:
    std::string m_source;
    std::string m_json;
};

// NewWindowRequested (ICoreWebView2NewWindowRequestedEventArgs).
class NewWindowArgs final : public Object<stubs::ICoreWebView2NewWindowRequestedEventArgs>,
                            public Deferrable {
public:
    NewWindowArgs(std::string uri, bool user)
        : Object("NewWindowArgs", stubs::ICoreWebView2NewWindowRequestedEventArgs_iids),
          m_uri(std::move(uri)), m_user(user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give_string(m_uri, out); }
    // The host may supply the window that takes the new page. Holding a reference keeps it alive
    // until the outcome is read through has_window().
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
        m_window = window;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** out) override { return hand_out(m_window, out); }
    STANDIN_PUT(Handled, BOOL, m_handled)
    STANDIN_GET(Handled, BOOL, m_handled)
    STANDIN_GET(IsUserInitiated, BOOL, m_user)
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return defer(out); }
    // Separate from has_window(): a host can mark the request as handled without supplying a
    // window, so both have to be looked at.
    bool handled() const { return m_handled; }
    bool has_window() const { return bool(m_window); }

private:
    std::string m_uri;
    bool m_user;
    BOOL m_handled = FALSE;
    ComPtr<ICoreWebView2> m_window;
};

// PermissionRequested (ICoreWebView2PermissionRequestedEventArgs).
class PermissionArgs final : public Object<stubs::ICoreWebView2PermissionRequestedEventArgs>,
                             public Deferrable {
public:
    PermissionArgs(std::string uri, COREWEBVIEW2_PERMISSION_KIND kind, bool user)
        : Object("PermissionArgs", stubs::ICoreWebView2PermissionRequestedEventArgs_iids),
          m_uri(std::move(uri)), m_kind(kind), m_user(user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give_string(m_uri, out); }
    STANDIN_GET(PermissionKind, COREWEBVIEW2_PERMISSION_KIND, m_kind)
    STANDIN_GET(IsUserInitiated, BOOL, m_user)
    STANDIN_GET(State, COREWEBVIEW2_PERMISSION_STATE, m_state)
    STANDIN_PUT(State, COREWEBVIEW2_PERMISSION_STATE, m_state)
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return defer(out); }
    COREWEBVIEW2_PERMISSION_STATE state() const { return m_state; }
    const std::string& uri() const { return m_uri; }

private:
    std::string m_uri;
    COREWEBVIEW2_PERMISSION_KIND m_kind;
    bool m_user;
    // Stays at DEFAULT until the host sets a state, so the caller can tell no decision from allow
    // or deny.
    COREWEBVIEW2_PERMISSION_STATE m_state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

// DownloadStarting (ICoreWebView2DownloadStartingEventArgs). The download
// operation itself is not carried: get_DownloadOperation gives E_NOTIMPL.
class DownloadArgs final : public Object<stubs::ICoreWebView2DownloadStartingEventArgs>, public Deferrable {
public:
    // The path given here is the proposed target. The host may replace it through
    // put_ResultFilePath, so result_path() gives the final one only once the handlers and any
    // deferral are done.
    explicit DownloadArgs(std::string path)
        : Object("DownloadArgs", stubs::ICoreWebView2DownloadStartingEventArgs_iids),
          m_path(std::move(path)) {}
    STANDIN_GET(Cancel, BOOL, m_cancel)
    STANDIN_PUT(Cancel, BOOL, m_cancel)
    HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* out) override { return give_string(m_path, out); }
    HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR path) override {
        m_path = narrow(path);
        return S_OK;
    }
    STANDIN_GET(Handled, BOOL, m_handled)
    STANDIN_PUT(Handled, BOOL, m_handled)
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return defer(out); }
    bool cancelled() const { return m_cancel; }
    bool handled() const { return m_handled; }
    const std::string& result_path() const { return m_path; }

private:
    std::string m_path;
    BOOL m_cancel = FALSE;
    BOOL m_handled = FALSE;
};

// A download the host let through, until its bytes are where it said.
struct SavedDownload {
    std::wstring target; // the host's ResultFilePath, once its deferral is complete
    bool finished = false;
    bool cancelled = false;
};

// LaunchingExternalUriScheme (ICoreWebView2LaunchingExternalUriSchemeEventArgs).
class ExternalSchemeArgs final : public Object<stubs::ICoreWebView2LaunchingExternalUriSchemeEventArgs>,
                                 public Deferrable {
public:
    // The uri is what is to be launched and the origin is who asked for it; both come from the
    // caller, and the origin is not worked out from the uri.
    ExternalSchemeArgs(std::string uri, std::string origin, bool user)
        : Object("ExternalSchemeArgs", stubs::ICoreWebView2LaunchingExternalUriSchemeEventArgs_iids),
          m_uri(std::move(uri)), m_origin(std::move(origin)), m_user(user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give_string(m_uri, out); }
    HRESULT STDMETHODCALLTYPE get_InitiatingOrigin(LPWSTR* out) override {
        return give_string(m_origin, out);
    }
    STANDIN_GET(IsUserInitiated, BOOL, m_user)
    STANDIN_GET(Cancel, BOOL, m_cancel)
    STANDIN_PUT(Cancel, BOOL, m_cancel)
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return defer(out); }
    bool cancelled() const { return m_cancel; }

private:
    std::string m_uri;
    std::string m_origin;
    bool m_user;
    // FALSE unless the host sets it, so an event without an answer is not reported as cancelled.
    BOOL m_cancel = FALSE;
};

// ProcessFailed (ICoreWebView2ProcessFailedEventArgs).
class ProcessFailedArgs final : public Object<stubs::ICoreWebView2ProcessFailedEventArgs> {
public:
    explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
        : Object("ProcessFailedArgs", stubs::ICoreWebView2ProcessFailedEventArgs_iids), m_kind(kind) {}
    STANDIN_GET(ProcessFailedKind, COREWEBVIEW2_PROCESS_FAILED_KIND, m_kind)

private:
    COREWEBVIEW2_PROCESS_FAILED_KIND m_kind;
};

} // namespace standin
