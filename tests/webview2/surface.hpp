#pragma once
// The view's window inside its parent, painted with the page's frames from
// the DevTools protocol's screencast (Page.screencastFrame), so that a
// screenshot of a program under Wine shows what its user would see. The
// runtime draws the page in a child window of the controller's parent,
// placed by Bounds and shown by IsVisible (ICC); this window takes that
// place. It is made only when QM_WV2_SCREENCAST is set: encoding every
// frame costs the browser time the other tests need. UI thread.

#include <wincodec.h>
#include <windows.h>
#include <wrl/client.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace standin {

class Surface {
public:
    // Null when the window cannot be made.
    static std::unique_ptr<Surface> make(HWND parent);
    ~Surface();
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    void place(const RECT& bounds);
    void show(bool visible);
    // One frame as the screencast sends it: a PNG image in base64. False
    // when it is not one; the last good frame stays.
    bool paint(const std::string& base64_png);

private:
    Surface(HWND window, Microsoft::WRL::ComPtr<IWICImagingFactory> factory)
        : m_window(window), m_factory(std::move(factory)) {}
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void draw(HDC dc) const;

    HWND m_window;
    Microsoft::WRL::ComPtr<IWICImagingFactory> m_factory; // decodes every frame
    std::vector<BYTE> m_pixels;                           // 32-bit BGRA rows, top row first
    UINT m_width = 0;
    UINT m_height = 0;
};

} // namespace standin
