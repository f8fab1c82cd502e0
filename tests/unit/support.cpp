#include "support.hpp"

#include "app/setup.hpp"
#include "commands/commands.hpp"
#include "config/context.hpp"
#include "mode/settings.hpp"
#include "window/events.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qm::test {

TempDir::TempDir() {
    char pattern[] = "/tmp/qm-unit-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
    for (auto& entry : std::filesystem::recursive_directory_iterator(path, ignored))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path, ignored);
}

ProgramFixture::ProgramFixture(std::optional<Mode> stored_mode, bool start)
    : config(dir.path / "config"), local(dir.path / "local"), resources(dir.path / "resources") {
    if (stored_mode) {
        std::filesystem::create_directories(config);
        write_text(settings_file(), settings_text(*stored_mode));
    }
    auto owned = std::make_unique<shell::MemoryBackend>(
        shell::MemoryBackend::Folders{resources, config, local}, shared);
    backend = owned.get();
    shell::Builder builder(std::move(owned));
    builder.single_instance(on_second_instance)
        .manage(tor)
        .page_commands(page_commands())
        .setup(setup)
        .on_window_event(on_window_event);
    auto context = config::make_context();
    if (!context)
        throw std::runtime_error(context.message());
    auto built = std::move(builder).build(std::move(*context));
    if (!built || !built->app)
        throw std::runtime_error("the app did not build");
    app = std::move(built->app);
    if (start)
        backend->start();
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
}

} // namespace qm::test
