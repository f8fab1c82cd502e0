#include "os/file_lock.hpp"

#include "os/folders.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>

namespace qm::os {

namespace {

constexpr std::chrono::milliseconds retry_interval{50};

// Never blocks: a FIFO planted at the path would hold a read-only open.
Handle open_for_lock(const std::filesystem::path& path) {
    constexpr int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    Handle fd(::open(path.c_str(), O_RDWR | O_CREAT | flags, 0600));
    if (!fd.valid())
        fd = Handle(::open(path.c_str(), O_RDONLY | flags));
    return fd;
}

} // namespace

FileLock lock_first_file(std::span<const std::filesystem::path> paths, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (const auto& path : paths) {
        // A folder we make for the lock (the runtime folder, say) is private.
        (void)make_private_folder(path.parent_path(), ExistingFolder::keep);
        Handle fd = open_for_lock(path);
        if (!fd.valid())
            continue;
        for (;;) {
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
                return {FileLock::State::held, std::move(fd)};
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK)
                break; // this file cannot be locked at all; try the next
            if (std::chrono::steady_clock::now() >= deadline)
                return {FileLock::State::busy, {}};
            std::this_thread::sleep_for(retry_interval);
        }
    }
    return {};
}

} // namespace qm::os
