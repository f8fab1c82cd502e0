/*
 * Wraps POSIX descriptors: ownership and closing, pipe creation, and reads and writes that resume
 * after a signal interrupts them. Errors come back as results built from errno.
 */
#include "os/handle.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qm::os {

bool Handle::valid() const {
    return m_handle >= 0;
}

void Handle::reset(int fd) {
    // Linux releases the descriptor even when close() reports EINTR, so a
    // retry could close someone else's new descriptor: close once.
    if (m_handle >= 0 && m_handle != fd)
        ::close(m_handle);
    // Passing the descriptor already held closes nothing, so the handle never keeps a number it
    // has just closed.
    m_handle = fd;
}

Result<Pipe> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return Error::from_errno(errno);
    return Pipe{Handle(ends[0]), Handle(ends[1])};
}

// May return fewer bytes than asked; 0 for a non-zero size means end of stream, which spawn_here
// takes as a successful exec.
Result<std::size_t> read_some(const Handle& fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return Error::from_errno(errno);
    }
}

Result<void> write_all(const Handle& fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t put = ::write(fd.get(), data, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return Error::from_errno(errno);
        }
        // A write may be short: if 4 of 10 bytes go out, the next round starts at byte 4 with 6
        // left.
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return success();
}

} // namespace qm::os
