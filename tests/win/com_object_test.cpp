// The COM objects the WebView2 host hands to the engine: each one is freed
// once the last reference goes, with no reference of our own left behind.

#include "shell/win32/com_object.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::shell::win32 {
namespace {

// A callback interface of the engine's kind: IUnknown and one Invoke.
struct ICallback : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR text) = 0;
};
constexpr IID callback_iid = {0x6a1c5f0e, 0x2b7d, 0x4c1e, {0x9a, 0x31, 0x5e, 0x0b, 0x7c, 0x44, 0x18, 0xd2}};

// An object that says when it is freed.
class Watched final : public ComObject<Implements<IUnknown, IID_IUnknown>> {
public:
    explicit Watched(bool* freed) : m_freed(freed) {}
    ~Watched() override { *m_freed = true; }

private:
    bool* m_freed;
};

TEST(ComObject, an_adopted_object_lives_while_referenced_and_is_freed_with_its_last_reference) {
    bool freed = false;
    {
        auto object = adopt(new Watched(&freed));
        Microsoft::WRL::ComPtr<Watched> second = object;
        object.Reset();
        EXPECT_FALSE(freed);
    }
    EXPECT_TRUE(freed);
}

// A handler the engine keeps holds what its lambda captured: that must go
// with the handler, or every page request and event leaks it.
TEST(ComObject, a_handler_and_what_it_captured_are_freed_when_the_engine_lets_it_go) {
    auto captured = std::make_shared<int>(0);
    {
        auto handler =
            make_handler<ICallback, callback_iid>([captured](HRESULT, LPCWSTR) -> HRESULT { return S_OK; });
        ICallback* engine_copy = handler.Get();
        engine_copy->AddRef(); // as the engine does until the call completes
        EXPECT_EQ(engine_copy->Invoke(S_OK, L"null"), S_OK);
        engine_copy->Release();
        EXPECT_EQ(captured.use_count(), 2);
    }
    EXPECT_EQ(captured.use_count(), 1);
}

// The engine calls Invoke across the COM boundary, where no C++ exception
// may pass: whatever the handler throws comes back to the engine as a
// failed call, and the handler stays usable.
TEST(ComObject, a_handler_that_throws_fails_the_call_and_throws_nothing_to_the_engine) {
    struct Case {
        std::string name;
        std::function<void()> raise;
    };
    const std::vector<Case> cases = {
        {"out of memory", [] { throw std::bad_alloc(); }},
        {"a standard error", [] { throw std::runtime_error("page gone"); }},
        {"something else", [] { throw 42; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        auto handler = make_handler<ICallback, callback_iid>([&](HRESULT result, LPCWSTR) -> HRESULT {
            ++calls;
            if (FAILED(result))
                c.raise();
            return S_OK;
        });
        HRESULT thrown = S_OK;
        EXPECT_NO_THROW(thrown = handler->Invoke(E_ABORT, L""));
        EXPECT_EQ(thrown, E_FAIL);
        EXPECT_EQ(handler->Invoke(S_OK, L""), S_OK);
        EXPECT_EQ(calls, 2);
    }
}

} // namespace
} // namespace qm::shell::win32
