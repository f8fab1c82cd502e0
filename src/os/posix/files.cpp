#include "os/files.hpp"

#include "os/handle.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::os {

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    Handle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid())
        return Error::from_errno(errno).prefixed("open: ");
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return Error::from_errno(errno).prefixed("stat: ");
    if (!S_ISREG(info.st_mode))
        return fail("not a regular file");
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return Error::from_errno(errno).prefixed("read: ");
        }
        if (got == 0)
            return bytes;
        if (bytes.size() + std::size_t(got) > max_bytes)
            return fail("file too large");
        bytes.append(buffer, std::size_t(got));
    }
}

Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
    Handle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644));
    if (!file.valid())
        return Error::from_errno(errno).prefixed("open: ");
    Result<void> outcome = success();
    while (!bytes.empty()) {
        ssize_t put = ::write(file.get(), bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR)
                continue;
            outcome = Error::from_errno(errno).prefixed("write: ");
            break;
        }
        bytes.remove_prefix(std::size_t(put));
    }
    if (::fsync(file.get()) != 0 && outcome)
        outcome = Error::from_errno(errno).prefixed("fsync: ");
    if (::close(file.release()) != 0 && outcome)
        outcome = Error::from_errno(errno).prefixed("close: ");
    return outcome;
}

} // namespace qm::os
