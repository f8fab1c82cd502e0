#include "os/files.hpp"

#include "os/handle.hpp"
#include "os/process.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::os {

namespace {
Error errno_error(const char* what) {
    return fail(std::string(what) + ": " + describe_errno(errno));
}
} // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    Handle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid())
        return errno_error("open");
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return errno_error("stat");
    if (!S_ISREG(info.st_mode))
        return fail("not a regular file");
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno_error("read");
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
        return errno_error("open");
    Result<void> outcome = success();
    while (!bytes.empty()) {
        ssize_t put = ::write(file.get(), bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR)
                continue;
            outcome = errno_error("write");
            break;
        }
        bytes.remove_prefix(std::size_t(put));
    }
    if (::fsync(file.get()) != 0 && outcome)
        outcome = errno_error("fsync");
    if (::close(file.release()) != 0 && outcome)
        outcome = errno_error("close");
    return outcome;
}

} // namespace qm::os
