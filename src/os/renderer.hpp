#pragma once
// What can draw web content here: a GPU, or the CPU alone. Without a GPU the
// web engine's compositor runs in software and an endless animation costs
// several times what painting straight into the window does, so the web
// view turns compositing off on such machines.

#include <filesystem>

namespace qm::os {

enum class Renderer { gpu, software };

// Reads /sys/class/drm and LIBGL_ALWAYS_SOFTWARE; cheap, no GPU driver loaded.
Renderer available_renderer();

// The same decision from a DRM class folder and the value of
// LIBGL_ALWAYS_SOFTWARE (null when unset): a GPU is a render node whose
// driver draws (not the virtual vgem or vkms), unless software is forced.
Renderer renderer_from(const std::filesystem::path& drm_class, const char* always_software);

} // namespace qm::os
