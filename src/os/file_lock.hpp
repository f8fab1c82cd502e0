#pragma once
// An exclusive advisory lock on a whole file (flock), held for as long as its
// descriptor lives: the single-instance guard of a process. Any thread.

#include "os/handle.hpp"

#include <chrono>
#include <filesystem>
#include <span>

namespace qm::os {

struct FileLock {
    enum class State {
        held,        // fd holds the lock
        busy,        // another process holds it, for all of the wait
        unavailable, // none of the files could be opened and locked
    };
    State state = State::unavailable;
    Handle fd;
};

// Locks the first of `paths` that can be opened (created 0600 when missing,
// its folder too; opened read-only when it cannot be opened for writing,
// since flock needs no write access). A file that cannot be opened or locked
// at all is passed over for the next. While another process holds the lock,
// tries again until `wait` has passed.
FileLock lock_first_file(std::span<const std::filesystem::path> paths, std::chrono::milliseconds wait);

} // namespace qm::os
