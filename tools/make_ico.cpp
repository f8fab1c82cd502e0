// Writes the application icon as a Windows .ico for the executable's icon
// group: make_ico OUTPUT.ico SIZE...  Each size is a 32-bit image (BGRA with
// its alpha, bottom-up, then an empty AND mask), drawn by the same code as
// the Linux icons.

#include "config/icon.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

void put16(std::string& out, unsigned value) {
    out.push_back(char(value & 0xff));
    out.push_back(char((value >> 8) & 0xff));
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

// BITMAPINFOHEADER, pixels, AND mask: one icon image.
std::string icon_image(int size) {
    auto image = qm::config::render_icon(size);
    std::string out;
    const std::uint32_t mask_row = std::uint32_t((size + 31) / 32 * 4);
    put32(out, 40);
    put32(out, std::uint32_t(size));
    put32(out, std::uint32_t(size * 2)); // colour and mask together
    put16(out, 1);
    put16(out, 32);
    put32(out, 0); // BI_RGB
    put32(out, std::uint32_t(size * size * 4) + mask_row * std::uint32_t(size));
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    for (int y = size - 1; y >= 0; --y) {
        for (int x = 0; x < size; ++x) {
            const std::uint8_t* rgba = &image.rgba[std::size_t((y * size + x) * 4)];
            out.push_back(char(rgba[2]));
            out.push_back(char(rgba[1]));
            out.push_back(char(rgba[0]));
            out.push_back(char(rgba[3]));
        }
    }
    out.append(mask_row * std::size_t(size), '\0'); // the alpha says it all
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.ico SIZE...\n", argv[0]);
        return 2;
    }
    std::vector<std::string> images;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) {
        sizes.push_back(std::atoi(argv[i]));
        images.push_back(icon_image(sizes.back()));
    }
    std::string out;
    put16(out, 0);
    put16(out, 1); // icon
    put16(out, unsigned(images.size()));
    std::uint32_t offset = 6 + 16 * std::uint32_t(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        out.push_back(char(sizes[i] >= 256 ? 0 : sizes[i])); // 0 stands for 256
        out.push_back(char(sizes[i] >= 256 ? 0 : sizes[i]));
        out.push_back(0); // no palette
        out.push_back(0);
        put16(out, 1);
        put16(out, 32);
        put32(out, std::uint32_t(images[i].size()));
        put32(out, offset);
        offset += std::uint32_t(images[i].size());
    }
    for (const auto& image : images)
        out += image;
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file.write(out.data(), std::streamsize(out.size()));
    if (!file) {
        std::fprintf(stderr, "%s: cannot write\n", argv[1]);
        return 1;
    }
    return 0;
}
