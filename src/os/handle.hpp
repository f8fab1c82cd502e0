#pragma once
// Handle: the one owner of an operating-system handle to a file or a pipe
// end (a descriptor on POSIX, a HANDLE on Windows). Move-only; closes on
// destruction. Pipes made here are never inherited by a child unless the
// process layer hands one end over as a standard stream on purpose
// (close-on-exec on POSIX, not inheritable on Windows).
//
// Threads: a Handle belongs to one thread at a time; it may be moved to another.

#include "base/result.hpp"

#include <cstddef>
#include <utility>

namespace qm::os {

#ifdef _WIN32
using NativeHandle = void*; // HANDLE
inline constexpr NativeHandle no_handle = nullptr;
#else
using NativeHandle = int; // file descriptor
inline constexpr NativeHandle no_handle = -1;
#endif

class Handle {
public:
    Handle() = default;
    explicit Handle(NativeHandle handle) : m_handle(handle) {}
    Handle(Handle&& other) noexcept : m_handle(std::exchange(other.m_handle, no_handle)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.m_handle, no_handle));
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    NativeHandle get() const { return m_handle; }
    bool valid() const;
    NativeHandle release() { return std::exchange(m_handle, no_handle); }
    void reset(NativeHandle handle = no_handle);

private:
    NativeHandle m_handle = no_handle;
};

struct Pipe {
    Handle read;
    Handle write;
};

// A new pipe whose ends no child inherits.
Result<Pipe> make_pipe();

// Reads what is there, up to `size` bytes, waiting for at least one; 0 means
// the other end is closed. Retries when a signal interrupts the read.
Result<std::size_t> read_some(const Handle& handle, char* buffer, std::size_t size);

// Writes all of `size` bytes, retrying short and interrupted writes.
Result<void> write_all(const Handle& handle, const char* data, std::size_t size);

} // namespace qm::os
