/*
 * Builds the in-memory application that the Tor tests run against and watches files, processes and
 * pipes from outside. Both TestApp constructors meet in finish, which registers the Tor record,
 * builds the application, starts the memory backend and may open the "main" window. Queries about
 * that window first drain posted work and then copy the result under the shared lock. The process
 * helpers tell three states apart: running, ended but not reaped, and gone. Helpers that wait take
 * a timeout and report its passing as an empty optional.
 */
#include "support.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm::test {

SmallDisk::SmallDisk(const fs::path& path, std::size_t bytes) : m_path(path) {
    fs::create_directories(path);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    // A failed mount only leaves m_mounted false, so the caller must ask mounted() before relying
    // on the size limit.
    m_mounted = ::mount("qm-small-disk", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
    // MNT_DETACH takes the mount out of the tree even while files on it are open, where a plain
    // unmount would fail as busy.
    if (m_mounted)
        ::umount2(m_path.c_str(), MNT_DETACH);
}

TestApp::TestApp(shell::MemoryBackend::Folders folders, MainWindow window) {
    auto backend = std::make_unique<shell::MemoryBackend>(std::move(folders));
    m_memory = backend.get();
    finish(std::move(backend), window);
}

TestApp::TestApp(std::unique_ptr<shell::Backend> backend, shell::MemoryBackend* memory, MainWindow window) {
    m_memory = memory;
    finish(std::move(backend), window);
}

// The body runs before the members are destroyed, so m_app still owns the backend that m_memory
// points to.
TestApp::~TestApp() {
    if (m_memory)
        m_memory->drain();
}

// m_memory must be set before this is called. The record is registered before build, and the
// window is created after the backend has started. A constructor cannot return a failure, so a
// broken setup aborts.
void TestApp::finish(std::unique_ptr<shell::Backend> backend, MainWindow window) {
    m_shared = m_memory->shared();
    shell::Builder builder(std::move(backend));
    builder.manage(m_tor);
    auto built = std::move(builder).build(shell::Context{});
    if (!built || !built->app)
        std::abort();
    m_app = std::move(built->app);
    m_memory->start();
    if (window == MainWindow::create) {
        shell::WindowSpec spec;
        spec.label = "main";
        spec.url = shell::StartUrl::app("index.html");
        if (!m_app->handle().create_window(spec))
            std::abort();
    }
}

std::vector<std::string> TestApp::navigations() {
    m_memory->drain();
    std::lock_guard lock(m_shared->lock);
    auto it = m_shared->windows.find("main");
    return it == m_shared->windows.end() ? std::vector<std::string>{} : it->second.navigations;
}

std::vector<shell::MemoryBackend::WindowRecord::Told> TestApp::told() {
    m_memory->drain();
    std::lock_guard lock(m_shared->lock);
    auto it = m_shared->windows.find("main");
    return it == m_shared->windows.end() ? std::vector<shell::MemoryBackend::WindowRecord::Told>{}
                                         : it->second.told;
}

std::string repeat(const std::string& piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

// Reads as soon as the path exists, so the file must appear with its content complete. Each line
// splits at its first '=': "arg=a=b" gives key "arg" and value "a=b". Lines without one are
// skipped, and a repeated key keeps its last value.
std::optional<FakeRecord> wait_for_record(const fs::path& path, std::chrono::milliseconds timeout) {
    if (!eventually([&] { return fs::exists(path); }, timeout))
        return std::nullopt;
    FakeRecord record;
    std::istringstream lines(read_text(path));
    std::string line;
    while (std::getline(lines, line)) {
        auto equals = line.find('=');
        if (equals != std::string::npos)
            record[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return record;
}

os::Pid child_pid(Tor& tor) {
    return tor.child.with([](std::optional<os::Process>& child) { return child ? child->pid() : -1; });
}

// Signal 0 delivers nothing and only checks the pid. A zombie still counts as existing, and so
// does a process we may not signal, since that fails with EPERM rather than ESRCH.
bool process_gone(os::Pid pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool process_is_zombie(os::Pid pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself contain ')', so the last one counts. In "42 (a) b) Z 1"
    // it is at index 8, and the state letter is at 10.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        entries.push_back(fs::relative(entry.path(), root).string());
    // Directory iteration has no fixed order; sorting makes results comparable.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The timeout covers the whole line, not each byte. Reading single bytes leaves whatever follows
// the newline in the pipe for the next call. Output that ends before a newline gives nothing, even
// if part of a line came.
std::optional<std::string> read_line(const os::Handle& fd, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd ready{fd.get(), POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check above, which decides
        // whether to give up.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char c;
        auto got = os::read_some(fd, &c, 1);
        if (!got || *got == 0)
            return std::nullopt;
        if (c == '\n')
            return line;
        line += c;
    }
}

std::optional<std::chrono::milliseconds> time_until_reaped(os::Pid pid, std::chrono::milliseconds timeout) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child still runs, so the loop can check its own timeout and
        // try again a millisecond later.
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (got == pid)
            return waited;
        if (got < 0 && errno != EINTR) // not ours to wait for: gone is all we can tell
            return process_gone(pid) ? std::optional(waited) : std::nullopt;
        if (waited > timeout)
            return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
}

} // namespace qm::test
