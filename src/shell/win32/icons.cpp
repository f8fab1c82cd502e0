/*
 * Turns a packed RGBA image into a Win32 icon with per-pixel alpha. The pixels go into a 32-bit
 * DIB section, and CreateIconIndirect copies that and the mask bitmap, so both are deleted before
 * the function returns. An image of a bad size, or a failed color bitmap, gives an empty handle.
 */
#include "shell/win32/win32_handles.hpp"

#include <cstring>

namespace qm::shell::win32 {

IconHandle icon_from_image(const Image& image) {
    // The exact size keeps the copy loop inside both buffers: a 16 by 16 image must bring 1024
    // bytes.
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != std::size_t(image.width) * std::size_t(image.height) * 4)
        return {};
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = image.width;
    header.bV5Height = -image.height; // rows top to bottom, as ours are
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP color =
        CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!color)
        return {};
    auto* out = static_cast<std::uint8_t*>(bits);
    // The masks above put blue in the lowest byte, so the bytes 10 20 30 FF are stored as 30 20 10
    // FF.
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
        out[i + 0] = image.rgba[i + 2];
        out[i + 1] = image.rgba[i + 1];
        out[i + 2] = image.rgba[i + 0];
        out[i + 3] = image.rgba[i + 3];
    }
    HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, nullptr);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = color;
    info.hbmMask = mask;
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(color);
    if (mask)
        DeleteObject(mask);
    return IconHandle(icon);
}

} // namespace qm::shell::win32
