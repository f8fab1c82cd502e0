#pragma once
// The compiled-in application context: identity, version, embedded assets
// and the default window icon. Created
// once at start and read-only afterwards, so any thread may read it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// An image drawn on first use, once; copies share the drawing. Safe to use
// from any thread. Keeps drawing off start-up when nothing needs the pixels.
class LazyImage {
public:
    LazyImage() = default;
    explicit LazyImage(std::function<Image()> draw);
    // The image, drawn now if this is the first use; empty when there is nothing to draw.
    const Image& get() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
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
    LazyImage default_window_icon;
};

} // namespace qm::shell
