#pragma once
// Move-only owners of the USER and kernel handles the Win32 shell keeps, and
// the one conversion of our RGBA images into icons. Loop thread, except
// KernelHandle, which any thread may own.

#include "shell/context.hpp"

#include <windows.h>

#include <memory>
#include <utility>

namespace qm::shell::win32 {

template <class H, auto Close> class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(H handle) : m_handle(handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.m_handle, nullptr));
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    H get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }
    H release() { return std::exchange(m_handle, nullptr); }
    void reset(H handle = nullptr) {
        if (m_handle)
            Close(m_handle);
        m_handle = handle;
    }

private:
    H m_handle = nullptr;
};

using KernelHandle = OwnedHandle<HANDLE, &CloseHandle>;
using IconHandle = OwnedHandle<HICON, &DestroyIcon>;
using MenuHandle = OwnedHandle<HMENU, &DestroyMenu>;

// A 32-bit icon with the image's alpha; empty when the image has no pixels.
IconHandle icon_from_image(const Image& image);

} // namespace qm::shell::win32
