/*
 * Decides between GPU and software drawing by walking the DRM class folder and looking at the
 * driver link behind each render node. The first suitable driver settles it.
 */
#include "os/renderer.hpp"

#include <cstdlib>
#include <string_view>

namespace qm::os {

Renderer renderer_from(const std::filesystem::path& drm_class, const char* always_software) {
    // An empty value or "0" does not force software; other text, even "false", does.
    if (always_software && *always_software && std::string_view(always_software) != "0")
        return Renderer::software;
    std::error_code error;
    // If the folder can't be opened, the iterator equals the end and the result is software.
    for (const auto& entry : std::filesystem::directory_iterator(drm_class, error)) {
        if (!entry.path().filename().string().starts_with("renderD"))
            continue;
        std::error_code link_error;
        auto driver = std::filesystem::read_symlink(entry.path() / "device" / "driver", link_error);
        if (link_error)
            continue;
        auto name = driver.filename().string();
        if (name != "vgem" && name != "vkms")
            return Renderer::gpu;
    }
    return Renderer::software;
}

Renderer available_renderer() {
    return renderer_from("/sys/class/drm", std::getenv("LIBGL_ALWAYS_SOFTWARE"));
}

} // namespace qm::os
