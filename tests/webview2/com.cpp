#include "com.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace standin {

std::wstring widen(const std::string& text) {
    if (text.empty())
        return {};
    // The first call only measures. The length is passed explicitly, so no terminator is counted
    // and embedded nulls are kept.
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(std::size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size);
    return out;
}

std::string narrow(const wchar_t* text) {
    if (!text || !*text)
        return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // A length of -1 counts the terminator too: "abc" measures 4, the string gets 3 characters,
    // and the null of the second call falls on the string's own terminator.
    std::string out(std::size_t(size > 0 ? size - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

namespace {

std::mutex g_record_lock;
std::atomic<long> g_sequence{0};

// One lock guards all of these fields. It is not recursive, so nothing that goes through the task
// allocator may run while it is held.
struct Ledger {
    std::mutex lock;
    std::map<std::string, long> live;
    std::map<const std::atomic<long>*, const char*> objects; // every live object's count, its kind
    std::map<void*, std::string> outstanding; // strings given and not yet freed, with their start
    std::set<void*> freed;                    // strings given and freed, until the address is reused
    long given = 0;
    long double_frees = 0;
};
Ledger& ledger() {
    static auto* instance = new Ledger; // never destroyed: used at process exit
    return *instance;
}

} // namespace

void record(json entry) {
    static const std::wstring path = [] {
        wchar_t buffer[MAX_PATH];
        DWORD n = GetEnvironmentVariableW(L"QM_WV2_RECORD", buffer, MAX_PATH);
        // The call gives 0 for an unset variable and the needed size for one that does not fit.
        // Both lead to an empty path, which turns recording off for the whole process.
        return n && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring();
    }();
    if (path.empty())
        return;
    entry["pid"] = GetCurrentProcessId();
    // Numbered before the file lock is taken, so lines of two threads can land out of order; seq
    // gives their order within one process.
    entry["seq"] = ++g_sequence;
    entry["ms"] = GetTickCount64();
    // Invalid UTF-8 is replaced because the default handler would throw. The indent of -1 keeps
    // the entry on one line.
    std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::unique_lock lock(g_record_lock, std::try_to_lock);
    if (!lock.owns_lock())
        lock.lock();
    // Opened in append mode and shared for writing, so several processes can add to the same file.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, line.data(), DWORD(line.size()), &written, nullptr);
    CloseHandle(file);
}

// The counter's address identifies the object, and write_ledger reads through it. An object must
// therefore be counted out before its counter is gone.
void count_object(const char* kind, const std::atomic<long>* references, int delta) {
    auto& book = ledger();
    std::lock_guard lock(book.lock);
    book.live[kind] += delta;
    if (delta > 0)
        book.objects[references] = kind;
    else
        book.objects.erase(references);
}

HRESULT give_string(const std::wstring& text, LPWSTR* out) {
    if (!out)
        return E_POINTER;
    // Allocated before the ledger is locked, because the spy's PostAlloc takes the same lock
    // inside this call.
    std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*out)
        return E_OUTOFMEMORY;
    std::memcpy(*out, text.c_str(), bytes);
    auto& book = ledger();
    std::lock_guard lock(book.lock);
    book.given++;
    book.outstanding[*out] = narrow(text.substr(0, 80).c_str());
    book.freed.erase(*out);
    return S_OK;
}

HRESULT give_string(const std::string& text, LPWSTR* out) {
    return give_string(widen(text), out);
}

// Takes over the string: it is freed here and the caller must not use it again. Null gives an
// empty result.
std::string take_string(LPWSTR text) {
    std::string out = narrow(text);
    if (text)
        CoTaskMemFree(text);
    return out;
}

namespace {

// Watches the task allocator: a free of one of our strings is counted, a
// second free of it is reported and not passed on (it would corrupt the heap).
class Spy final : public IMallocSpy {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMallocSpy)) {
            *out = static_cast<IMallocSpy*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The spy is a static object, so its lifetime does not depend on references and the counts are
    // constants.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T size) override { return size; }
    void* STDMETHODCALLTYPE PostAlloc(void* actual) override {
        auto& book = ledger();
        std::lock_guard lock(book.lock);
        // The allocator has reused this address, so a later free of it is a first free again.
        book.freed.erase(actual);
        return actual;
    }
    void* STDMETHODCALLTYPE PreFree(void* request, BOOL) override {
        auto& book = ledger();
        std::lock_guard lock(book.lock);
        if (book.outstanding.erase(request)) {
            book.freed.insert(request);
        } else if (book.freed.count(request)) {
            book.double_frees++;
            // The allocator then gets null to free, which does nothing.
            return nullptr;
        }
        return request;
    }
    void STDMETHODCALLTYPE PostFree(BOOL) override {}
    SIZE_T STDMETHODCALLTYPE PreRealloc(void* request, SIZE_T size, void** actual, BOOL) override {
        *actual = request;
        return size;
    }
    void* STDMETHODCALLTYPE PostRealloc(void* actual, BOOL) override { return actual; }
    void* STDMETHODCALLTYPE PreGetSize(void* request, BOOL) override { return request; }
    SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T size, BOOL) override { return size; }
    void* STDMETHODCALLTYPE PreDidAlloc(void* request, BOOL) override { return request; }
    int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int actual) override { return actual; }
    void STDMETHODCALLTYPE PreHeapMinimize() override {}
    void STDMETHODCALLTYPE PostHeapMinimize() override {}
};

} // namespace

void install_spy() {
    static Spy spy;
    // As a static initialiser this registers the spy once, however often the function is called.
    static HRESULT done = CoRegisterMallocSpy(&spy);
    if (FAILED(done))
        record({{"event", "spy-unavailable"}, {"hresult", long(done)}});
}

void write_ledger() {
    auto& book = ledger();
    // Gives up instead of waiting: at process exit the lock may belong to a thread that no longer
    // runs.
    std::unique_lock lock(book.lock, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    json live = json::object();
    for (auto& [kind, count] : book.live)
        if (count)
            live[kind] = count;
    json references = json::object();
    for (auto& [count, kind] : book.objects)
        references[kind].push_back(count->load());
    record({{"event", "ledger"},
            {"live", live},
            {"references", references},
            {"strings_given", book.given},
            {"strings_unfreed", book.outstanding.size()},
            {"unfreed",
             [&] {
                 json texts = json::array();
                 for (auto& [where, text] : book.outstanding)
                     texts.push_back(text);
                 return texts;
             }()},
            {"double_frees", book.double_frees}});
}

namespace {

constexpr UINT run_message = WM_APP + 1;
HWND g_loop_window = nullptr;
DWORD g_loop_thread = 0;
std::mutex g_queue_lock;
std::deque<std::function<void()>> g_queue;
std::map<UINT_PTR, std::function<void()>> g_later; // timer id -> work, loop thread only
UINT_PTR g_next_timer = 1;

LRESULT CALLBACK loop_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    std::function<void()> work;
    if (message == WM_TIMER) {
        // Windows timers repeat, so it is stopped on its first tick to make the work run once.
        KillTimer(window, wparam);
        auto node = g_later.extract(wparam);
        // The timer can outlive its work when drop_pending_work has emptied the map; the late tick
        // then does nothing.
        if (node.empty())
            return 0;
        work = std::move(node.mapped());
    } else if (message != run_message) {
        return DefWindowProcW(window, message, wparam, lparam);
    } else {
        // Held only while one item is taken out. The work runs after the lock is released, so it
        // may call post itself.
        std::lock_guard lock(g_queue_lock);
        if (g_queue.empty())
            return 0;
        work = std::move(g_queue.front());
        g_queue.pop_front();
    }
    // Keeps an exception from leaving the window procedure, which is called by the system.
    try {
        work();
    } catch (const std::exception& error) {
        record({{"event", "stand-in-exception"}, {"what", error.what()}});
    }
    return 0;
}

} // namespace

// The calling thread becomes the loop thread and has to pump messages for queued work to run.
// Later calls change nothing.
void start_loop() {
    if (g_loop_window)
        return;
    WNDCLASSW type{};
    type.lpfnWndProc = loop_procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"QmStandinLoop";
    RegisterClassW(&type);
    g_loop_window = CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    type.hInstance, nullptr);
    g_loop_thread = GetCurrentThreadId();
}

// May be called from any thread. Each item gets its own message, and the loop runs one item per
// message in queue order.
void post(std::function<void()> work) {
    {
        std::lock_guard lock(g_queue_lock);
        g_queue.push_back(std::move(work));
    }
    PostMessageW(g_loop_window, run_message, 0, 0);
}

void post_after(DWORD delay_ms, std::function<void()> work) {
    if (!delay_ms) {
        post(std::move(work));
        return;
    }
    // Goes through the queue first, since the timer must be set by the thread that owns the window
    // and g_later belongs to that thread. The delay thus counts from when the loop gets to this
    // item.
    post([delay_ms, work = std::move(work)]() mutable {
        UINT_PTR id = g_next_timer++;
        g_later[id] = std::move(work);
        SetTimer(g_loop_window, id, delay_ms, nullptr);
    });
}

// Reads a delay from the environment: "250" gives 250, while an unset, overlong or non-numeric
// value gives 0.
DWORD delay_ms(const wchar_t* variable) {
    wchar_t buffer[32];
    DWORD n = GetEnvironmentVariableW(variable, buffer, 32);
    return n && n < 32 ? DWORD(wcstoul(buffer, nullptr, 10)) : 0;
}

void drop_pending_work() {
    // The work is swapped out under the lock but destroyed after it is released, because
    // destroying captured objects may post again.
    std::deque<std::function<void()>> queued;
    {
        std::lock_guard lock(g_queue_lock);
        queued.swap(g_queue);
    }
    // Call this on the loop thread, the only one that may touch g_later.
    auto later = std::move(g_later);
    g_later.clear();
    record({{"event", "dropped-work"}, {"queued", queued.size()}, {"timed", later.size()}});
    queued.clear();
    later.clear();
}

bool on_loop_thread() {
    return GetCurrentThreadId() == g_loop_thread;
}

} // namespace standin
