#pragma once
// The COM objects we hand to an engine: one base for reference counting and
// QueryInterface over the interfaces a class lists, and handlers made from a
// lambda. No exception leaves through a handler's Invoke: it becomes E_FAIL.
// The IIDs come as constants: __uuidof does not link under mingw.
//
// A ComObject starts with one reference, which its maker hands to a ComPtr
// (adopt). The count is atomic, as COM allows any thread to release.

#include <objbase.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <utility>

namespace qm::shell::win32 {

// One interface a ComObject answers to, with its IID.
template <class Interface, const IID& iid> struct Implements {
    using type = Interface;
    static const IID& id() { return iid; }
};

template <class First, class... Rest> class ComObject : public First::type, public Rest::type... {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, First::id()))
            *out = static_cast<typename First::type*>(this);
        else
            (void)((IsEqualIID(riid, Rest::id()) && (*out = static_cast<typename Rest::type*>(this))) || ...);
        if (!*out)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    ComObject() = default;
    virtual ~ComObject() = default;

private:
    std::atomic<ULONG> m_references{1};
};

// A ComPtr that takes over the one reference a new object comes with. Not
// ComPtr::Attach: mingw-w64's adds a reference of its own (the Windows
// SDK's does not), and the object would never be freed.
template <class T> Microsoft::WRL::ComPtr<T> adopt(T* fresh) {
    Microsoft::WRL::ComPtr<T> out;
    *out.GetAddressOf() = fresh;
    return out;
}

namespace detail {

template <class Method> struct InvokeArgs;
template <class Class, class... Args> struct InvokeArgs<HRESULT (Class::*)(Args...)> {
    template <class Interface, const IID& iid>
    class Handler final : public ComObject<Implements<Interface, iid>> {
    public:
        explicit Handler(std::function<HRESULT(Args...)> fn) : m_fn(std::move(fn)) {}
        HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
            try {
                return m_fn(args...);
            } catch (...) {
                return E_FAIL;
            }
        }

    private:
        std::function<HRESULT(Args...)> m_fn;
    };
};

} // namespace detail

// A completion or event handler of `Interface` that calls fn with Invoke's arguments.
template <class Interface, const IID& iid, class Fn> Microsoft::WRL::ComPtr<Interface> make_handler(Fn fn) {
    using Handler =
        typename detail::InvokeArgs<decltype(&Interface::Invoke)>::template Handler<Interface, iid>;
    return adopt<Interface>(new Handler(std::move(fn)));
}

// `from` as another of its interfaces; empty when it has none (an older
// runtime). ComPtr::As needs __uuidof, which mingw cannot link.
template <class Interface, const IID& iid> Microsoft::WRL::ComPtr<Interface> query(IUnknown* from) {
    Microsoft::WRL::ComPtr<Interface> out;
    if (from)
        from->QueryInterface(iid, reinterpret_cast<void**>(out.GetAddressOf()));
    return out;
}

} // namespace qm::shell::win32
