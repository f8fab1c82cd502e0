#pragma once
// A small fixture: the program's core on the in-memory desktop, with its
// folders in a fresh temporary directory.

#include "mode/mode.hpp"
#include "shell/memory/memory_backend.hpp"
#include "tor/tor.hpp"

#include "files.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace qm::test {

// The whole program's registrations (as the entry makes them) on the
// in-memory backend, started on the calling thread.
struct ProgramFixture {
    explicit ProgramFixture(std::optional<Mode> stored_mode = std::nullopt, bool start = true);

    TempDir dir;
    std::filesystem::path config, local, resources;
    std::shared_ptr<shell::MemoryBackend::Shared> shared = std::make_shared<shell::MemoryBackend::Shared>();
    shell::MemoryBackend* backend = nullptr; // owned by the app
    TorHandle tor = std::make_shared<Tor>();
    std::optional<shell::App> app;

    shell::AppHandle handle() const { return app->handle(); }
    std::filesystem::path settings_file() const { return config / "settings.json"; }
};

} // namespace qm::test
