// The Windows test build's web view: no engine (Wine has no WebView2
// Runtime), only a record of what the shell asked of it. Beside it, a probe
// window answers the test driver's questions about this process's own Win32
// objects, which Wine does not let another process read: the menu bar of
// the window, the open popup menu, and the web view's record.
//
// Protocol: the driver sends WM_COPYDATA (tag "QMPQ") with a request word
// and its own window in wParam; the probe answers with WM_COPYDATA (tag
// "QMPR") to that window, before its SendMessage returns.

#include "os/win32/text.hpp"
#include "shell/win32/web_view.hpp"

#include <windows.h>

#include <string>
#include <vector>

namespace qm::shell::win32 {

namespace {

constexpr ULONG_PTR request_tag = 0x514D5051; // "QMPQ"
constexpr ULONG_PTR answer_tag = 0x514D5052;  // "QMPR"

struct Record {
    HWND window = nullptr;
    std::string start_url;
    std::string proxy;
    std::string data_directory;
    std::vector<std::string> navigations;
    int visible = -1; // the last set_visible, -1 before any
    int focused = 0;  // focus() calls
    int moved = 0;    // moved() calls
};

Record g_record;

// One line per item: depth, kind, command id, flags, text.
void dump_menu(HMENU menu, int depth, std::string& out) {
    int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        wchar_t text[256] = {};
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_STRING;
        info.dwTypeData = text;
        info.cch = UINT(std::size(text) - 1);
        if (!GetMenuItemInfoW(menu, UINT(i), TRUE, &info))
            continue;
        const char* kind = (info.fType & MFT_SEPARATOR) ? "separator" : info.hSubMenu ? "submenu" : "item";
        bool checked = info.fState & MFS_CHECKED;
        bool grayed = info.fState & MFS_GRAYED;
        const char* flags = checked && grayed ? "checked,grayed,"
                            : checked         ? "checked,"
                            : grayed          ? "grayed,"
                                              : "-";
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict)
        // on string + temporary and on assigning a short literal here.
        for (const std::string& field : {std::to_string(depth), std::string(kind), std::to_string(info.wID)})
            out.append(field).append("\t");
        out.append(flags).append("\t");
        out.append(os::win32::narrow(text)).append("\n");
        if (info.hSubMenu)
            dump_menu(info.hSubMenu, depth + 1, out);
    }
}

HWND open_popup() {
    HWND found = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hwnd, LPARAM result) -> BOOL {
            wchar_t name[32] = {};
            GetClassNameW(hwnd, name, 32);
            if (std::wstring(name) == L"#32768" && IsWindowVisible(hwnd)) {
                *reinterpret_cast<HWND*>(result) = hwnd;
                return FALSE;
            }
            return TRUE;
        },
        LPARAM(&found));
    return found;
}

std::string answer(const std::string& request) {
    if (request == "menu") {
        std::string out;
        if (HMENU bar = GetMenu(g_record.window))
            dump_menu(bar, 0, out);
        return out;
    }
    if (request == "popup") {
        HWND popup = open_popup();
        if (!popup)
            return "none\n";
        std::string out;
        if (auto menu = HMENU(SendMessageW(popup, 0x01E1 /* MN_GETHMENU */, 0, 0)))
            dump_menu(menu, 0, out);
        return out;
    }
    if (request == "endmenu") {
        EndMenu();
        return "ok\n";
    }
    if (request == "web") {
        std::string out = "start\t" + g_record.start_url + "\nproxy\t" + g_record.proxy + "\ndata\t" +
                          g_record.data_directory + "\n";
        for (const auto& url : g_record.navigations)
            out += "navigate\t" + url + "\n";
        out += "visible\t" + std::to_string(g_record.visible) + "\nfocused\t" +
               std::to_string(g_record.focused) + "\nmoved\t" + std::to_string(g_record.moved) + "\n";
        return out;
    }
    return "unknown\n";
}

LRESULT CALLBACK probe_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_COPYDATA) {
        auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        if (!copy || copy->dwData != request_tag)
            return FALSE;
        std::string reply = answer(std::string(static_cast<const char*>(copy->lpData), copy->cbData));
        COPYDATASTRUCT back{};
        back.dwData = answer_tag;
        back.cbData = DWORD(reply.size());
        back.lpData = reply.data();
        SendMessageW(HWND(wparam), WM_COPYDATA, WPARAM(hwnd), LPARAM(&back));
        return TRUE;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

void make_probe() {
    static bool made = false;
    if (made)
        return;
    made = true;
    WNDCLASSW probe_class{};
    probe_class.lpfnWndProc = probe_procedure;
    probe_class.hInstance = GetModuleHandleW(nullptr);
    probe_class.lpszClassName = L"QuillmereProbe";
    RegisterClassW(&probe_class);
    CreateWindowExW(0, L"QuillmereProbe", L"QuillmereProbe", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                    GetModuleHandleW(nullptr), nullptr);
}

class StandInWebView final : public WebView {
public:
    void navigate(const std::string& url) override { g_record.navigations.push_back(url); }
    void resize(const RECT&) override {}
    void set_visible(bool visible) override { g_record.visible = visible ? 1 : 0; }
    void focus() override { ++g_record.focused; }
    void moved() override { ++g_record.moved; }
    // The stand-in shows no page, so nothing can be told to one.
    bool tell(const std::string&) override { return false; }
};

} // namespace

WebViewFactory web_view_factory() {
    return [](WebViewSite site) -> Result<std::unique_ptr<WebView>> {
        g_record.window = site.parent;
        g_record.start_url = site.start_url;
        g_record.proxy = site.spec.proxy.value_or("");
        g_record.data_directory =
            site.spec.data_directory ? os::win32::narrow(site.spec.data_directory->wstring()) : "";
        make_probe();
        return std::unique_ptr<WebView>(std::make_unique<StandInWebView>());
    };
}

} // namespace qm::shell::win32
