#pragma once
// Fd: the one owner of a POSIX file descriptor. Move-only; closes on destruction.
// Pipes made here are close-on-exec at both ends, so no child inherits them
// unless the process layer hands one over as a standard stream on purpose.
//
// Threads: an Fd belongs to one thread at a time; it may be moved to another.

#include "base/result.hpp"

#include <cstddef>
#include <utility>

namespace qm::os {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// A new pipe, close-on-exec at both ends.
Result<Pipe> make_pipe();

// Reads what is there, up to `size` bytes, waiting for at least one; 0 means
// the other end is closed. Retries when a signal interrupts the read.
Result<std::size_t> read_some(const Fd& fd, char* buffer, std::size_t size);

// Writes all of `size` bytes, retrying short and interrupted writes.
Result<void> write_all(const Fd& fd, const char* data, std::size_t size);

} // namespace qm::os
