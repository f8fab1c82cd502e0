/*
 * Checks how os::renderer_from chooses between gpu and software, given a folder of DRM nodes and
 * the value of an override string. Each case lays out its own nodes in a fresh temporary
 * directory, so the devices of the machine running the test play no part.
 */
#include "files.hpp"
#include "os/renderer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;

struct RendererCase {
    const char* what;
    std::vector<std::pair<const char*, const char*>> nodes; // node name, its driver
    const char* always_software;                            // null: unset
    os::Renderer expected;
};

TEST(Renderer, a_gpu_is_a_render_node_with_a_drawing_driver) {
    using enum os::Renderer;
    const RendererCase cases[] = {
        {"no DRM devices at all", {}, nullptr, software},
        {"a display-only card", {{"card0", "i915"}}, nullptr, software},
        {"an Intel render node", {{"card0", "i915"}, {"renderD128", "i915"}}, nullptr, gpu},
        {"only the virtual GEM node", {{"renderD128", "vgem"}}, nullptr, software},
        {"a virtual node beside a real one",
         {{"renderD128", "vkms"}, {"renderD129", "amdgpu"}},
         nullptr,
         gpu},
        {"software forced", {{"renderD128", "amdgpu"}}, "1", software},
        {"software forced by any word", {{"renderD128", "amdgpu"}}, "true", software},
        {"forcing switched off", {{"renderD128", "amdgpu"}}, "0", gpu},
        {"forcing set empty", {{"renderD128", "amdgpu"}}, "", gpu},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        auto drm = dir.path() / "drm";
        fs::create_directories(drm);
        // With no nodes the loop does nothing and drm stays an empty folder, which is a different
        // input from the missing folder tested below.
        for (auto [node, driver] : c.nodes) {
            fs::create_directories(drm / node / "device");
            // The link dangles: from drm/renderD128/device it leads to bus/pci/drivers in the
            // temporary directory, which is never made. The driver's name therefore has to come
            // from the path the link holds, such as i915 at its end.
            fs::create_directory_symlink(fs::path("../../../bus/pci/drivers") / driver,
                                         drm / node / "device" / "driver");
        }
        EXPECT_EQ(os::renderer_from(drm, c.always_software), c.expected) << c.what;
    }
}

TEST(Renderer, a_node_without_a_driver_link_is_no_gpu) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "renderD128" / "device");
    EXPECT_EQ(os::renderer_from(dir.path(), nullptr), os::Renderer::software);
    EXPECT_EQ(os::renderer_from(dir.path() / "missing", nullptr), os::Renderer::software);
}

} // namespace
} // namespace qm
