#pragma once
// Shared pieces of the supervisor's tests: an in-memory application holding
// a Tor record, the scripted fake Tor and its record, and waiting helpers
// (temporary folders and text files come from tests/support). All of it is used from the test's own thread,
// which is the in-memory shell's loop thread.

#include "os/handle.hpp"
#include "os/process.hpp"
#include "shell/memory/memory_backend.hpp"
#include "tor/tor.hpp"

#include "wait.hpp"

#include "files.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A tmpfs of `bytes` mounted on `path` (made if missing) until destroyed: a
// disk that fills up. Mounting needs root; mounted() says whether it worked.
class SmallDisk {
public:
    SmallDisk(const fs::path& path, std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return m_mounted; }

private:
    fs::path m_path;
    bool m_mounted = false;
};

enum class MainWindow { none, create };

// An application on the in-memory shell with a registered Tor record. The
// constructing thread becomes the loop thread.
class TestApp {
public:
    explicit TestApp(shell::MemoryBackend::Folders folders, MainWindow window = MainWindow::create);
    // A shell given by the test (a wrapper around a MemoryBackend).
    TestApp(std::unique_ptr<shell::Backend> backend, shell::MemoryBackend* memory, MainWindow window);
    // Runs what is still posted: a queued task holds the application, which
    // holds the queue, and would otherwise never be freed.
    ~TestApp();
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;

    shell::AppHandle handle() const { return m_app->handle(); }
    Tor& tor() const { return *m_tor; }
    const TorHandle& tor_handle() const { return m_tor; }
    // Runs posted work (navigations), then returns what "main" was asked to load.
    std::vector<std::string> navigations();
    // Runs posted work, then returns what "main" was told while it showed the local page.
    std::vector<shell::MemoryBackend::WindowRecord::Told> told();

private:
    void finish(std::unique_ptr<shell::Backend> backend, MainWindow window);

    shell::MemoryBackend* m_memory = nullptr;
    std::shared_ptr<shell::MemoryBackend::Shared> m_shared;
    TorHandle m_tor = std::make_shared<Tor>();
    std::optional<shell::App> m_app;
};

// `piece`, `times` times over.
std::string repeat(const std::string& piece, std::size_t times);

// What fake_tor recorded: key=value lines.
using FakeRecord = std::map<std::string, std::string>;
std::optional<FakeRecord> wait_for_record(const fs::path& path, std::chrono::milliseconds timeout = 10s);

// The Tor record's child pid, or -1 when the slot is empty.
os::Pid child_pid(Tor& tor);

// True once a pid names no process (not even a zombie).
bool process_gone(os::Pid pid);
// True when the pid is a zombie: ended but not yet reaped.
bool process_is_zombie(os::Pid pid);

// Every file and folder below `root`, as relative paths, sorted.
std::vector<std::string> tree(const fs::path& root);

// Reads one line from a pipe, waiting at most `timeout`.
std::optional<std::string> read_line(const os::Handle& fd, std::chrono::milliseconds timeout);

// Reaps a child of ours (or an orphan handed to us as subreaper) once it has
// ended; how long that took, or nothing when it outlived `timeout`.
std::optional<std::chrono::milliseconds> time_until_reaped(os::Pid pid, std::chrono::milliseconds timeout);

} // namespace qm::test
