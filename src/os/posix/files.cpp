#include "os/files.hpp"

#include "os/handle.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::os {

namespace {

// Opens path only when it names a regular file, and never waits doing so
// (O_NONBLOCK: a FIFO planted there must not hold the open until a peer comes).
Result<Handle> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    Handle file(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
    if (!file.valid())
        return Error::from_errno(errno).prefixed("open: ");
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return Error::from_errno(errno).prefixed("stat: ");
    if (!S_ISREG(info.st_mode))
        return fail("not a regular file");
    return file;
}

} // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto opened = open_regular_file(path, O_RDONLY);
    if (!opened)
        return opened.error();
    Handle file = std::move(opened).value();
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
    // No O_TRUNC: the truncation happens only once the path is known to name
    // a regular file.
    auto opened = open_regular_file(path, O_WRONLY | O_CREAT, 0600);
    if (!opened)
        return opened.error();
    Handle file = std::move(opened).value();
    if (::ftruncate(file.get(), 0) != 0)
        return Error::from_errno(errno).prefixed("truncate: ");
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

Result<void> copy_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    // Our own loop rather than the standard library's copy, which reports
    // every failed write, a full disk included, as an I/O error.
    Handle in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!in.valid())
        return Error::from_errno(errno);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0)
        return Error::from_errno(errno);
    if (!S_ISREG(info.st_mode))
        return Error::from_errno(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    const mode_t mode = info.st_mode & 07777;
    Handle out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
    if (!out.valid())
        return Error::from_errno(errno);
    // Only a regular file is replaced; a FIFO or a device there keeps its mode.
    if (::fstat(out.get(), &info) != 0)
        return Error::from_errno(errno);
    if (!S_ISREG(info.st_mode))
        return Error::from_errno(EINVAL);
    if (::fchmod(out.get(), mode) != 0) // a replaced file keeps its mode otherwise
        return Error::from_errno(errno);
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return Error::from_errno(errno);
        }
        if (got == 0)
            break;
        if (auto written = write_all(out, buffer, std::size_t(got)); !written)
            return written;
    }
    // Some file systems report a full disk only here.
    if (::close(out.release()) != 0)
        return Error::from_errno(errno);
    return success();
}

} // namespace qm::os
