/*
 * Shows base64 images in a child window. make() registers the window class, creates the window and
 * links it to its Surface through the window's user data. paint() decodes a frame into the stored
 * pixels and invalidates the window; the later WM_PAINT reaches procedure(), which has draw()
 * stretch those pixels over the client area. The window starts hidden and empty, so place() and
 * show() must both be called before anything is seen.
 */
#include "surface.hpp"

namespace standin {

namespace {

using Microsoft::WRL::ComPtr;

constexpr wchar_t surface_class[] = L"QmStandinSurface";

// Each character adds six bits, and a byte leaves once eight are waiting. For "TWFu", T (19) and W
// (22) make 1238 in twelve bits; shifted right by 4 that is 77, 'M', and four bits wait for F.
// Decoding ends at the first character outside the alphabet, and leftover bits are dropped.
std::string unbase64(const std::string& text) {
    auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        int value = digit(c);
        if (value < 0)
            break; // the padding
        // Used bits are never cleared: the mask below hides them and the unsigned shift discards
        // them.
        bits = bits << 6 | unsigned(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += char((bits >> count) & 0xff);
        }
    }
    return out;
}

// The image as 32-bit BGRA rows, through the system's imaging component.
bool decode(IWICImagingFactory* factory, const std::string& image, std::vector<BYTE>& pixels, UINT& width,
            UINT& height) {
    ComPtr<IWICStream> stream;
    ComPtr<IWICBitmapDecoder> decoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    ComPtr<IWICFormatConverter> converter;
    // Each step needs the one before, so the chain stops at the first failure. The stream reads
    // the image's memory in place, so image must outlive the decoding.
    if (FAILED(factory->CreateStream(stream.GetAddressOf())) ||
        FAILED(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(image.data())),
                                            DWORD(image.size()))) ||
        FAILED(factory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                                decoder.GetAddressOf())) ||
        FAILED(decoder->GetFrame(0, frame.GetAddressOf())) ||
        FAILED(factory->CreateFormatConverter(converter.GetAddressOf())) ||
        FAILED(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                                     nullptr, 0.0, WICBitmapPaletteTypeCustom)))
        return false;
    // The limit keeps the buffer at 8192 * 8192 * 4 = 268435456 bytes at most, which fits the UINT
    // passed to CopyPixels.
    UINT w = 0, h = 0;
    if (FAILED(converter->GetSize(&w, &h)) || !w || !h || w > 8192 || h > 8192)
        return false;
    std::vector<BYTE> out(std::size_t(w) * h * 4);
    if (FAILED(converter->CopyPixels(nullptr, w * 4, UINT(out.size()), out.data())))
        return false;
    // The outputs change only after everything succeeded, so pixels and size always belong to the
    // same frame.
    pixels = std::move(out);
    width = w;
    height = h;
    return true;
}

} // namespace

std::unique_ptr<Surface> Surface::make(HWND parent) {
    // Runs once per process; a failed registration is remembered too, and later calls return null.
    static const ATOM registered = [] {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        window_class.lpszClassName = surface_class;
        return RegisterClassW(&window_class);
    }();
    if (!registered)
        return nullptr;
    // Needs COM initialised on this thread. Coming before the window, a failure here leaves no
    // window to destroy.
    ComPtr<IWICImagingFactory> factory;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(factory.GetAddressOf()))))
        return nullptr;
    HWND window = CreateWindowExW(0, surface_class, L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!window)
        return nullptr;
    std::unique_ptr<Surface> surface(new Surface(window, std::move(factory)));
    // Messages sent during CreateWindowExW arrive before this link exists, so procedure() must
    // accept a null surface.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(surface.get()));
    return surface;
}

Surface::~Surface() {
    // DestroyWindow sends messages synchronously; unlinking first keeps them from reaching a
    // half-destroyed object.
    SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
    DestroyWindow(m_window);
}

void Surface::place(const RECT& bounds) {
    SetWindowPos(m_window, HWND_TOP, bounds.left, bounds.top, bounds.right - bounds.left,
                 bounds.bottom - bounds.top, SWP_NOACTIVATE);
}

void Surface::show(bool visible) {
    ShowWindow(m_window, visible ? SW_SHOWNA : SW_HIDE);
}

bool Surface::paint(const std::string& base64_png) {
    if (!decode(m_factory.Get(), unbase64(base64_png), m_pixels, m_width, m_height))
        return false;
    // Only queues the redraw, without erasing, as draw() covers the whole client area.
    InvalidateRect(m_window, nullptr, FALSE);
    return true;
}

void Surface::draw(HDC dc) const {
    RECT client{};
    GetClientRect(m_window, &client);
    if (m_pixels.empty()) {
        FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        return;
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = LONG(m_width);
    info.bmiHeader.biHeight = -LONG(m_height); // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    SetStretchBltMode(dc, HALFTONE);
    // Rows of four-byte pixels need no padding, so the w * 4 stride from decode() fits. The aspect
    // ratio is not kept.
    StretchDIBits(dc, 0, 0, client.right, client.bottom, 0, 0, int(m_width), int(m_height), m_pixels.data(),
                  &info, DIB_RGB_COLORS, SRCCOPY);
}

LRESULT CALLBACK Surface::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* surface = reinterpret_cast<Surface*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_ERASEBKGND:
        return 1;
    case WM_NCHITTEST: // a picture only: the pointer is the parent's
        return HTTRANSPARENT;
    case WM_PAINT: {
        PAINTSTRUCT paint{};
        // Runs even without a surface: BeginPaint validates the update region, and otherwise
        // WM_PAINT would keep coming.
        HDC dc = BeginPaint(window, &paint);
        if (surface)
            surface->draw(dc);
        EndPaint(window, &paint);
        return 0;
    }
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

} // namespace standin
