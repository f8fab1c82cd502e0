#pragma once
// Shared pieces of the Windows tests: a scratch folder, the child program's
// reports, and an in-memory application holding a Tor record.

#include "os/handle.hpp"
#include "os/process.hpp"
#include "shell/memory/memory_backend.hpp"
#include "tor/tor.hpp"

#include "files.hpp"
#include "wait.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The child program's report: "key value" lines, hex values decoded where
// the key carries text.
struct Report {
    std::vector<std::pair<std::string, std::string>> lines;
    std::vector<std::string> all(const std::string& key) const;
    std::string one(const std::string& key) const; // empty when absent
};
Report parse_report(const std::string& text);

// Everything a child writes to its standard output until it ends.
std::string read_all(const os::Handle& pipe);

// The child program (tests/win/child.cpp), started with these arguments.
os::SpawnOptions child_options(std::vector<std::string> args);

// An application on the in-memory shell with a registered Tor record. The
// constructing thread becomes the loop thread.
class TestApp {
public:
    explicit TestApp(shell::MemoryBackend::Folders folders);
    ~TestApp();
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;

    shell::AppHandle handle() const { return m_app->handle(); }
    Tor& tor() const { return *m_tor; }

private:
    shell::MemoryBackend* m_memory = nullptr;
    TorHandle m_tor = std::make_shared<Tor>();
    std::optional<shell::App> m_app;
};

} // namespace qm::test
