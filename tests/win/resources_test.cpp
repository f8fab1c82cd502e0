// The executable's resources, read back through the resource APIs from this
// test program, which carries the same resource object as the application:
// the icon group in every size (pixels as the shared icon code draws them),
// the version strings, and the manifest by what it changes at run time.

#include "config/icon.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <cwctype>
#include <string>
#include <vector>

namespace qm {
namespace {

#pragma pack(push, 2)
// Two-byte packing makes an entry 14 bytes, as stored in the resource: four BYTEs, two WORDs, a
// DWORD at offset 8 and a WORD at 12. Natural alignment would pad it to 16, and every entry after
// the first would be read from the wrong place.
struct GroupIconEntry {
    BYTE width, height, colors, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    WORD id;
};
// The six-byte header is followed directly by count entries; the array bound of 1 is only a
// placeholder, so count must be checked before indexing further.
struct GroupIcon {
    WORD reserved, type, count;
    GroupIconEntry entries[1];
};
#pragma pack(pop)

// Looks in the running executable, since the module is null. *size is written only when the
// resource is found. The returned memory belongs to the loaded module and is not freed by the
// caller.
const void* resource(LPCWSTR type, LPCWSTR name, DWORD* size) {
    HRSRC found = ::FindResourceW(nullptr, name, type);
    if (!found)
        return nullptr;
    *size = ::SizeofResource(nullptr, found);
    return ::LockResource(::LoadResource(nullptr, found));
}

TEST(WinResources, icon_group_32512_holds_six_32_bit_sizes_drawn_by_the_shared_icon_code) {
    DWORD size = 0;
    auto group = static_cast<const GroupIcon*>(
        resource(MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, MAKEINTRESOURCEW(32512), &size));
    ASSERT_TRUE(group);
    ASSERT_EQ(group->type, 1);
    // Fatal on a mismatch, because the loop below reads entries up to index 5.
    ASSERT_EQ(group->count, 6);
    const int expected[] = {16, 32, 48, 64, 128, 256};
    for (int i = 0; i < 6; ++i) {
        const GroupIconEntry& entry = group->entries[i];
        // The width is a single byte, which cannot hold 256, so the format stores that size as 0.
        int side = entry.width == 0 ? 256 : entry.width;
        EXPECT_EQ(side, expected[i]);
        EXPECT_EQ(entry.bit_count, 32);
        DWORD image_size = 0;
        auto image = static_cast<const BYTE*>(
            resource(MAKEINTRESOURCEW(3) /* RT_ICON */, MAKEINTRESOURCEW(entry.id), &image_size));
        ASSERT_TRUE(image) << side;
        auto header = reinterpret_cast<const BITMAPINFOHEADER*>(image);
        ASSERT_EQ(header->biWidth, side);
        ASSERT_EQ(header->biBitCount, 32);
        // Bottom-up BGRA against the drawing.
        auto drawn = config::render_icon(side);
        // At 32 bits per pixel no colour table is expected, so the pixels are taken to start right
        // after the header.
        const BYTE* pixels = image + header->biSize;
        int differing = 0;
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                // Rows are stored last first: for side 16, the drawing's pixel (0, 0) is compared
                // with row 15, at byte (15 * 16 + 0) * 4 = 960.
                const BYTE* bgra = pixels + ((side - 1 - y) * side + x) * 4;
                const std::uint8_t* rgba = &drawn.rgba[std::size_t((y * side + x) * 4)];
                // Adds one per pixel however many channels differ; red and blue swap places
                // between the two layouts.
                differing +=
                    bgra[0] != rgba[2] || bgra[1] != rgba[1] || bgra[2] != rgba[0] || bgra[3] != rgba[3];
            }
        EXPECT_EQ(differing, 0) << side;
        // And the system makes an icon of it at that size.
        HICON icon = HICON(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512), IMAGE_ICON,
                                        side, side, LR_DEFAULTCOLOR));
        EXPECT_TRUE(icon) << side;
        ::DestroyIcon(icon);
    }
}

std::wstring version_string(const std::vector<BYTE>& block, const std::wstring& name) {
    void* value = nullptr;
    UINT length = 0;
    // The block's key is language 0000 followed by code page 04b0, which is 1200 in hexadecimal.
    std::wstring query = L"\\StringFileInfo\\000004b0\\" + name;
    if (!::VerQueryValueW(block.data(), query.c_str(), &value, &length) || length == 0)
        return L"(none)";
    // The length counts the terminating null, so "0.2.4" reports 6 and yields 5 characters. The
    // zero check above keeps the subtraction from wrapping.
    return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

TEST(WinResources, the_version_block_is_neutral_code_page_1200_with_the_listed_strings) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    DWORD ignored = 0;
    DWORD size = ::GetFileVersionInfoSizeW(self, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(self, 0, size, block.data()));

    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length));
    // Four bytes are exactly one language and code page pair, so a second translation would fail
    // here.
    ASSERT_EQ(length, 4u);
    auto translation = static_cast<const WORD*>(value);
    EXPECT_EQ(translation[0], 0x0000); // neutral language
    EXPECT_EQ(translation[1], 1200);

    EXPECT_EQ(version_string(block, L"CompanyName"), L"Quillmere");
    EXPECT_EQ(version_string(block, L"FileDescription"), L"Quillmere");
    EXPECT_EQ(version_string(block, L"ProductName"), L"Quillmere");
    EXPECT_EQ(version_string(block, L"FileVersion"), L"0.2.4");
    EXPECT_EQ(version_string(block, L"ProductVersion"), L"0.2.4");

    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", &value, &length));
    auto fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    // Each DWORD packs two parts, high word first: 0.2 gives 0x00000002 and 4.0 gives 0x00040000.
    EXPECT_EQ(fixed->dwFileVersionMS, DWORD((0 << 16) | 2));
    EXPECT_EQ(fixed->dwFileVersionLS, DWORD(4 << 16));
}

std::wstring lower(std::wstring text) {
    for (auto& c : text)
        c = wchar_t(std::towlower(c));
    return text;
}

TEST(WinResources, the_manifest_brings_common_controls_6_and_utf8_as_the_active_code_page) {
    // The bare name lets the manifest's activation context decide which copy is loaded; the
    // module's path then shows the choice.
    HMODULE comctl = ::LoadLibraryW(L"comctl32.dll");
    ASSERT_TRUE(comctl);
    wchar_t path[MAX_PATH];
    DWORD length = ::GetModuleFileNameW(comctl, path, MAX_PATH);
    // Lowercased because the path's letter case can vary while the text searched for is all lower
    // case.
    std::wstring loaded = lower(std::wstring(path, length));
    // Version 6 lives in the side-by-side store, not in the system folder.
    EXPECT_NE(loaded.find(L"microsoft.windows.common-controls_6595b64144ccf1df_6."), std::wstring::npos)
        << std::string(loaded.begin(), loaded.end());
    EXPECT_EQ(::GetACP(), UINT(CP_UTF8));
}

} // namespace
} // namespace qm
