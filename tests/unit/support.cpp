/*
 * Builds the whole program on the in-memory backend for a test, with settings on disk before
 * anything that could read them runs, and throws when a step fails so that no test goes on with a
 * half-built app.
 */
#include "support.hpp"

#include "app/entry.hpp"
#include "config/context.hpp"
#include "mode/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qm::test {

ProgramFixture::ProgramFixture(std::optional<Mode> stored_mode, bool start)
    : config(dir.path() / "config"), local(dir.path() / "local"), resources(dir.path() / "resources") {
    if (stored_mode) {
        std::filesystem::create_directories(config);
        write_text(settings_file(), settings_text(*stored_mode));
    }
    auto owned = std::make_unique<shell::MemoryBackend>(
        shell::MemoryBackend::Folders{resources, config, local}, shared);
    // Kept before the move below, which leaves `owned` null and the builder as the owner.
    backend = owned.get();
    shell::Builder builder(std::move(owned));
    register_program(builder, tor);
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

} // namespace qm::test
