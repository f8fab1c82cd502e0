// Writes the application icon as PNG files for packaging:
//   qm_make_icons OUTPUT_DIR SIZE...   ->  OUTPUT_DIR/SIZExSIZE/apps/quillmere-desktop.png

#include "config/icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// Handles the sizes in argument order and stops at the first PNG that fails to save, so icons
// written before it stay on disk.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR SIZE...\n", argv[0]);
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        int size = std::atoi(argv[i]);
        auto image = qm::config::render_icon(size);
        auto folder =
            std::filesystem::path(argv[1]) / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
        // Saving does not create missing folders; ones left from an earlier run are fine here.
        std::filesystem::create_directories(folder);
        // The pixbuf borrows the pixels without copying, so image must outlive it. Rows are
        // tightly packed RGBA: size 48 gives a stride of 192 bytes.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size,
                                                     size, size * 4, nullptr, nullptr);
        // Must start null, as GLib requires.
        GError* error = nullptr;
        auto path = (folder / "quillmere-desktop.png").string();
        if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr)) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), error->message);
            return 1;
        }
        g_object_unref(pixbuf);
    }
    return 0;
}
