/*
 * Draws the icon pixel by pixel: a disc that fills the square, coloured in bands by the distance
 * from a light point up and left of the centre. Each pixel averages sixteen samples, and the share
 * that falls inside the disc becomes its alpha.
 */
#include "config/icon.hpp"

#include <algorithm>
#include <cmath>

namespace qm::config {

namespace {

struct Rgb {
    double r, g, b;
};

constexpr Rgb hex(unsigned value) {
    return {double((value >> 16) & 0xff), double((value >> 8) & 0xff), double(value & 0xff)};
}

// The emblem's radial gradient: a bright core, the accent, a deep violet rim,
// and the teal second accent at the far edge.
Rgb gradient(double t) {
    // The bands are flat steps with no blending; t is 0 at the light point and 1 at the farthest
    // corner.
    if (t <= 0.12)
        return hex(0xe9e3ff);
    if (t <= 0.38)
        return hex(0xa78bfa);
    if (t <= 0.62)
        return hex(0x5b4bd6);
    return hex(0x2dd4bf);
}

} // namespace

shell::Image render_icon(int size) {
    shell::Image image;
    image.width = size;
    image.height = size;
    // All zero is fully transparent, so pixels outside the disc can be skipped later.
    image.rgba.assign(std::size_t(size) * std::size_t(size) * 4, 0);
    const double radius = size / 2.0;
    const double light_x = size * 0.35, light_y = size * 0.35;
    const double reach = std::hypot(size - light_x, size - light_y); // farthest corner
    constexpr int samples = 4; // 4×4 supersampling smooths the rim and the bands
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            double r = 0, g = 0, b = 0, coverage = 0;
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    // Samples sit at the centres of a 4×4 grid: offsets 0.125, 0.375, 0.625 and
                    // 0.875.
                    double px = x + (sx + 0.5) / samples, py = y + (sy + 0.5) / samples;
                    if (std::hypot(px - radius, py - radius) > radius)
                        continue;
                    Rgb c = gradient(std::hypot(px - light_x, py - light_y) / reach);
                    r += c.r, g += c.g, b += c.b, coverage += 1;
                }
            }
            auto* pixel = &image.rgba[(std::size_t(y) * size + x) * 4];
            // Also keeps the averages below from dividing by zero.
            if (coverage == 0)
                continue;
            // Dividing by the covered samples alone keeps rim colours from darkening; alpha
            // carries the coverage, so 8 of 16 samples give 128.
            pixel[0] = std::uint8_t(std::lround(r / coverage));
            pixel[1] = std::uint8_t(std::lround(g / coverage));
            pixel[2] = std::uint8_t(std::lround(b / coverage));
            pixel[3] = std::uint8_t(std::lround(255.0 * coverage / (samples * samples)));
        }
    }
    return image;
}

} // namespace qm::config
