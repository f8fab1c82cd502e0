/*
 * Answers questions about this process's menus over WM_COPYDATA. A request reaches the window
 * procedure, which checks its tag, has the reply text built, and sends that text back to the
 * asking window before it returns. The reply builder handles the menu words itself and passes
 * other words to the caller's function in g_source. Set-up has to run on the thread that opens the
 * menus, because the popup search and EndMenu act on the calling thread.
 */
#include "probe.hpp"

#include <vector>

namespace qm::test {

namespace {

// Both tags must equal the pair in driver.cpp, or requests are refused and replies ignored.
constexpr ULONG_PTR request_tag = 0x514D5051; // "QMPQ"
constexpr ULONG_PTR answer_tag = 0x514D5052;  // "QMPR"

ProbeSource g_source;

std::string narrow(const wchar_t* text) {
    // With length -1 the size counts the terminating null: "abc" gives 4, so the string gets 3
    // characters. Empty text gives 1 and a failure 0; both return an empty string.
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(size > 0 ? size - 1 : 0), '\0');
    if (size > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

// One line per item: depth, kind, command id, flags, text.
void dump_menu(HMENU menu, int depth, std::string& out) {
    // A failed count is -1, so the loop does not run.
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
        out.append(narrow(text)).append("\n");
        // A submenu's items follow their parent's line at once, one level deeper.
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
            // "#32768" is the system's window class for popup menus.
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
        // Without a window or a menu bar the reply is empty, whereas "popup" says "none" when no
        // popup is open.
        HWND window = g_source.main_window ? g_source.main_window() : nullptr;
        if (HMENU bar = window ? GetMenu(window) : nullptr)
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
    if (g_source.more)
        if (auto more = g_source.more(request))
            return *more;
    return "unknown\n";
}

LRESULT CALLBACK probe_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_COPYDATA) {
        auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        if (!copy || copy->dwData != request_tag)
            return FALSE;
        // The length comes from cbData, so the request needs no terminating null.
        std::string reply = answer(std::string(static_cast<const char*>(copy->lpData), copy->cbData));
        COPYDATASTRUCT back{};
        back.dwData = answer_tag;
        back.cbData = DWORD(reply.size());
        back.lpData = reply.data();
        // SendMessageW returns only after the receiver has handled the reply, so the local string
        // outlives its use.
        SendMessageW(HWND(wparam), WM_COPYDATA, WPARAM(hwnd), LPARAM(&back));
        return TRUE;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

} // namespace

void make_probe(ProbeSource source) {
    static bool made = false;
    if (made)
        return;
    made = true;
    // Stored before the window exists, so the first request already finds it.
    g_source = std::move(source);
    WNDCLASSW probe_class{};
    probe_class.lpfnWndProc = probe_procedure;
    probe_class.hInstance = GetModuleHandleW(nullptr);
    probe_class.lpszClassName = L"QuillmereProbe";
    RegisterClassW(&probe_class);
    CreateWindowExW(0, L"QuillmereProbe", L"QuillmereProbe", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                    GetModuleHandleW(nullptr), nullptr);
}

} // namespace qm::test
