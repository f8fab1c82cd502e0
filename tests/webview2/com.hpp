#pragma once
// COM plumbing of the stand-in: one base for its objects (reference count,
// QueryInterface over the interface chain that gen_stubs.py lists, a live
// count per kind so that leaks show), task-memory strings that are
// counted, the record file a test reads, and the post primitive that
// brings work to the UI thread.

#include <objbase.h>
#include <windows.h>
#include <wrl/client.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <span>
#include <string>

namespace standin {

using Microsoft::WRL::ComPtr;
using nlohmann::json;

std::wstring widen(const std::string& text);
std::string narrow(const wchar_t* text);

// One line of JSON appended to the file named by QM_WV2_RECORD (a Windows
// path), with the process id and a sequence number; any thread.
void record(json entry);

// Live objects per kind; written to the record at process exit.
// Each object of the stand-in, by kind, with its reference count: the
// ledger names what is still alive, and how many references it has left.
void count_object(const char* kind, const std::atomic<long>* references, int delta);

// A string handed to the host, to be freed by it with CoTaskMemFree; the
// malloc spy (install_spy) sees the free.
HRESULT give_string(const std::wstring& text, LPWSTR* out);
HRESULT give_string(const std::string& text, LPWSTR* out);
// Takes a string the host handed us (its options) and frees it.
std::string take_string(LPWSTR text);
void install_spy();
void write_ledger();

// The UI thread's queue: a message-only window on the thread that made the
// first environment. `post` is safe from any thread; the work runs on that
// thread's message loop, one item at a time, never inside the caller.
void start_loop();
void post(std::function<void()> work);
// The same, `delay_ms` later (a timer of that thread); 0 is `post`.
void post_after(DWORD delay_ms, std::function<void()> work);
// A delay knob of the tests: the variable's milliseconds, 0 when unset.
DWORD delay_ms(const wchar_t* variable);
// At process exit: what the stand-in itself still holds for work that will
// never run now (queued or timed), released, so that the ledger counts only
// what the host kept.
void drop_pending_work();
bool on_loop_thread();

template <class Stub> class Object : public Stub {
public:
    Object(const char* kind, std::span<const IID* const> iids) : m_kind(kind), m_iids(iids) {
        count_object(m_kind, &m_references, +1);
    }
    virtual ~Object() { count_object(m_kind, &m_references, -1); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        bool known = IsEqualIID(riid, IID_IUnknown);
        for (const IID* iid : m_iids)
            known = known || IsEqualIID(riid, *iid);
        if (!known)
            return E_NOINTERFACE;
        *out = static_cast<Stub*>(this);
        this->AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override {
        long left = --m_references;
        if (left < 0) {
            record({{"event", "over-release"}, {"kind", m_kind}});
            return 0;
        }
        if (left == 0)
            delete this;
        return static_cast<ULONG>(left);
    }

private:
    std::atomic<long> m_references{1};
    const char* m_kind;
    std::span<const IID* const> m_iids;
};

// Hands out a reference as an interface it implements (no QueryInterface:
// __uuidof does not link under mingw).
template <class Interface, class T> HRESULT hand_out(const ComPtr<T>& object, Interface** out) {
    if (!out)
        return E_POINTER;
    *out = object.Get();
    if (*out)
        (*out)->AddRef();
    return S_OK;
}

// A property read or written by the host, in one line each.
#define STANDIN_GET(Name, Type, value)                                                                       \
    HRESULT STDMETHODCALLTYPE get_##Name(Type* out) override {                                               \
        if (!out)                                                                                            \
            return E_POINTER;                                                                                \
        *out = value;                                                                                        \
        return S_OK;                                                                                         \
    }
#define STANDIN_PUT(Name, Type, member)                                                                      \
    HRESULT STDMETHODCALLTYPE put_##Name(Type value) override {                                              \
        member = value;                                                                                      \
        return S_OK;                                                                                         \
    }

template <class T, class... Args> ComPtr<T> make(Args&&... args) {
    // Not Attach: mingw-w64's adds a reference, and nothing would be freed.
    ComPtr<T> object;
    *object.GetAddressOf() = new T(std::forward<Args>(args)...);
    return object;
}

} // namespace standin
