#pragma once
// The compiled-in application context: identity, version, embedded assets
// and the default window icon. Created
// once at start and read-only afterwards, so any thread may read it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

// An RGBA image, 8 bits per channel, rows top to bottom, no padding.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

struct Version {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    std::string pre_release; // after "-", empty when none
    std::string build;       // after "+", empty when none
    // major.minor.patch[-pre][+build]
    std::string text() const;
};

struct Context {
    std::string product_name;
    Version version;
    std::string identifier;   // reverse-domain; names the per-user folders and the instance guard
    std::string package_name; // names the installed resource folder (share/<package_name>)
    // Embedded assets by key ("/index.html"); values point at static data.
    std::map<std::string, std::string_view, std::less<>> assets;
    Image default_window_icon;
};

} // namespace qm::shell
