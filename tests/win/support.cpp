/*
 * Supports tests that run the child program and tests that need an application on the in-memory
 * backend. For the first, child_options sets up a spawn with only standard output piped, read_all
 * collects what arrives, and parse_report turns text into key and value pairs that Report looks
 * up. For the second, TestApp builds and starts the application around a shared Tor record, and
 * drains the backend on destruction.
 */
#include "support.hpp"

#include "os/path_text.hpp"

#include <windows.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qm::test {

namespace {
// A lone "-" stands for an empty value. Otherwise each digit pair becomes one byte, so "c3a9"
// gives two; an odd last digit is dropped, and std::stoi throws on a pair that does not start with
// a hex digit.
std::string unhex(const std::string& text) {
    if (text == "-")
        return {};
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(char(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}
bool is_text_key(const std::string& key) {
    return key == "crt" || key == "shell" || key == "cwd" || key == "file";
}
} // namespace

std::vector<std::string> Report::all(const std::string& key) const {
    std::vector<std::string> values;
    for (const auto& [k, v] : lines)
        if (k == key)
            values.push_back(v);
    return values;
}

std::string Report::one(const std::string& key) const {
    auto values = all(key);
    return values.empty() ? std::string() : values.front();
}

Report parse_report(const std::string& text) {
    Report report;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto space = line.find(' ');
        std::string key = line.substr(0, space);
        // Only the first space separates, so a value keeps its later spaces; a line without one
        // becomes a key with an empty value.
        std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        report.lines.emplace_back(key, is_text_key(key) ? unhex(value) : value);
    }
    return report;
}

std::string read_all(const os::Handle& pipe) {
    std::string text;
    char buffer[4096];
    for (;;) {
        auto got = os::read_some(pipe, buffer, sizeof buffer);
        // A failed read ends the loop just as end of output does, returning what was gathered so
        // far.
        if (!got || *got == 0)
            return text;
        text.append(buffer, *got);
    }
}

os::SpawnOptions child_options(std::vector<std::string> args) {
    os::SpawnOptions options;
    options.program = os::path_from_text(QM_WIN_CHILD);
    options.args = std::move(args);
    options.stdin_mode = os::Stdio::null;
    options.stdout_mode = os::Stdio::pipe;
    options.stderr_mode = os::Stdio::null;
    return options;
}

TestApp::TestApp(shell::MemoryBackend::Folders folders) {
    auto backend = std::make_unique<shell::MemoryBackend>(std::move(folders));
    // Taken before the builder receives ownership; the pointer is non-owning and serves start and
    // drain.
    m_memory = backend.get();
    shell::Builder builder(std::move(backend));
    builder.manage(m_tor);
    auto built = std::move(builder).build(shell::Context{});
    if (!built || !built->app)
        throw std::runtime_error("the in-memory application did not build");
    m_app = std::move(built->app);
    m_memory->start();
}

TestApp::~TestApp() {
    if (m_memory)
        m_memory->drain();
}

} // namespace qm::test
