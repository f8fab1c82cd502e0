// The Windows tests' driver: does what a user or the system does to a
// running quillmere-desktop.exe, with the Win32 API, and prints what it sees.
// One command per run; exit status 0 when the command could be carried out.
//
//   driver wait-main [ms]         the main window appeared (prints its title)
//   driver info                   title, visible, minimized, foreground, client size
//   driver probe menu|popup|web   the test build's own view of its menus and web view
//   driver choose TEXT            WM_COMMAND for the window-menu item with this text
//   driver choose-id ID           WM_COMMAND with a raw command id
//   driver close | minimize       what the title bar's buttons do
//   driver shrink                 makes the window as small as it goes; prints the client size
//   driver tray left|right        the tray's callback message; prints the popup menu
//   driver tray-choose TEXT       opens the tray menu, then chooses the item
//   driver tray-registered        the notification area knows our icon (prints its tooltip)
//   driver message-box [ms]       prints the open message box's text and presses OK
//   driver shortcut-target LNK    the program a shortcut starts
//   driver count-main             how many main windows exist (all processes)
//   driver wait-gone [ms]         no main window is left
//   driver tray-forget            the shell drops our icon, as a restarted Explorer has
//   driver taskbar-created        the message a restarted Explorer broadcasts
//   driver dialog PREFIX [ms]     a dialog whose title starts with PREFIX: prints its
//                                 title, then class, id and text of every control
//   driver dialog-press PREFIX TEXT  presses the dialog's button with this text
//   driver record-open FILE URL   appends URL to FILE: the test's stand-in for the
//                                 user's browser and mail program

#include <windows.h>

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr ULONG_PTR request_tag = 0x514D5051; // "QMPQ"
constexpr ULONG_PTR answer_tag = 0x514D5052;  // "QMPR"
constexpr UINT tray_message = WM_APP + 2;
constexpr UINT tray_icon_id = 1;

std::string narrow(const std::wstring& text) {
    if (text.empty())
        return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

int failed(const char* what) {
    std::fprintf(stderr, "driver: %s\n", what);
    return 1;
}

HWND find_main(DWORD wait_ms) {
    for (DWORD waited = 0;; waited += 50) {
        if (HWND hwnd = FindWindowW(L"QuillmereWindow", nullptr))
            return hwnd;
        if (waited >= wait_ms)
            return nullptr;
        Sleep(50);
    }
}

// The tray's window, once the program has made it: it comes after the main
// window in the start-up order.
HWND find_tray(DWORD wait_ms = 20000) {
    for (DWORD waited = 0;; waited += 50) {
        if (HWND hwnd = FindWindowW(L"QuillmereTray", nullptr))
            return hwnd;
        if (waited >= wait_ms)
            return nullptr;
        Sleep(50);
    }
}

std::string title_of(HWND hwnd) {
    wchar_t title[512] = {};
    GetWindowTextW(hwnd, title, 511);
    return narrow(title);
}

std::string g_answer;

LRESULT CALLBACK answer_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_COPYDATA) {
        auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        if (copy && copy->dwData == answer_tag)
            g_answer.assign(static_cast<const char*>(copy->lpData), copy->cbData);
        return TRUE;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

std::optional<std::string> ask_probe(const std::string& request) {
    static HWND self = [] {
        WNDCLASSW answer_class{};
        answer_class.lpfnWndProc = answer_procedure;
        answer_class.hInstance = GetModuleHandleW(nullptr);
        answer_class.lpszClassName = L"QuillmereDriver";
        RegisterClassW(&answer_class);
        return CreateWindowExW(0, L"QuillmereDriver", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    }();
    HWND probe = FindWindowExW(HWND_MESSAGE, nullptr, L"QuillmereProbe", nullptr);
    if (!probe)
        return std::nullopt;
    COPYDATASTRUCT copy{};
    copy.dwData = request_tag;
    copy.cbData = DWORD(request.size());
    copy.lpData = const_cast<char*>(request.data());
    g_answer.clear();
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(probe, WM_COPYDATA, WPARAM(self), LPARAM(&copy), SMTO_NORMAL, 5000, &result))
        return std::nullopt;
    return g_answer;
}

// The command id of the item with this text in a probe dump; 0 when none.
UINT id_of(const std::string& dump, const std::string& text) {
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (int i = 0; i < 4; ++i) {
            auto tab = line.find('\t', start);
            if (tab == std::string::npos)
                break;
            fields.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        if (fields.size() == 4 && fields[1] == "item" && line.substr(start) == text)
            return UINT(std::stoul(fields[2]));
    }
    return 0;
}

std::optional<std::string> open_tray_menu(bool left) {
    HWND tray = find_tray();
    if (!tray)
        return std::nullopt;
    // What the shell sends for a version-4 icon: the event in the low word.
    UINT event = left ? NIN_SELECT : WM_CONTEXTMENU;
    PostMessageW(tray, tray_message, MAKEWPARAM(100, 100), MAKELPARAM(event, tray_icon_id));
    for (int tries = 0; tries < 100; ++tries) {
        auto popup = ask_probe("popup");
        if (popup && *popup != "none\n")
            return popup;
        Sleep(50);
    }
    return std::nullopt;
}

void close_tray_menu() {
    (void)ask_probe("endmenu");
    Sleep(100);
}

// The tooltip Explorer keeps for our icon, read from its tooltip control.
std::optional<std::string> tray_tooltip(HWND tray) {
    HWND tips = nullptr;
    HWND shell = FindWindowW(L"Shell_TrayWnd", nullptr);
    DWORD shell_pid = 0;
    if (shell)
        GetWindowThreadProcessId(shell, &shell_pid);
    while ((tips = FindWindowExW(nullptr, tips, L"tooltips_class32", nullptr))) {
        DWORD pid = 0;
        GetWindowThreadProcessId(tips, &pid);
        if (pid != shell_pid)
            continue;
        HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
        if (!process)
            continue;
        constexpr SIZE_T text_size = 1024;
        auto* remote = static_cast<char*>(
            VirtualAllocEx(process, nullptr, sizeof(TTTOOLINFOW) + text_size, MEM_COMMIT, PAGE_READWRITE));
        std::optional<std::string> found;
        LRESULT count = SendMessageW(tips, TTM_GETTOOLCOUNT, 0, 0);
        for (LRESULT i = 0; remote && i < count && !found; ++i) {
            TTTOOLINFOW info{};
            info.cbSize = sizeof info;
            info.lpszText = reinterpret_cast<LPWSTR>(remote + sizeof info);
            WriteProcessMemory(process, remote, &info, sizeof info, nullptr);
            if (!SendMessageW(tips, TTM_ENUMTOOLSW, WPARAM(i), LPARAM(remote)))
                continue;
            wchar_t text[512] = {};
            ReadProcessMemory(process, remote + sizeof info, text, sizeof text - sizeof(wchar_t), nullptr);
            (void)tray;
            found = narrow(text);
        }
        if (remote)
            VirtualFreeEx(process, remote, 0, MEM_RELEASE);
        CloseHandle(process);
        if (found)
            return found;
    }
    return std::nullopt;
}

// A window's text as the window itself gives it (WM_GETTEXT, which the
// system carries across processes).
std::string text_of(HWND hwnd) {
    wchar_t text[2048] = {};
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(hwnd, WM_GETTEXT, 2047, LPARAM(text), SMTO_ABORTIFHUNG, 2000, &ignored);
    return narrow(text);
}

std::string class_of(HWND hwnd) {
    wchar_t name[256] = {};
    GetClassNameW(hwnd, name, 255);
    return narrow(name);
}

HWND find_dialog(const std::string& prefix, DWORD wait_ms) {
    for (DWORD waited = 0;; waited += 50) {
        HWND at = nullptr;
        while ((at = FindWindowExW(nullptr, at, L"#32770", nullptr)))
            if (IsWindowVisible(at) && title_of(at).rfind(prefix, 0) == 0)
                return at;
        if (waited >= wait_ms)
            return nullptr;
        Sleep(50);
    }
}

std::vector<HWND> controls_of(HWND dialog) {
    std::vector<HWND> found;
    EnumChildWindows(
        dialog,
        [](HWND child, LPARAM list) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
            return TRUE;
        },
        LPARAM(&found));
    return found;
}

std::string without_mnemonic(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
    return text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return failed("no command");
    std::string command = argv[1];
    std::string argument = argc > 2 ? argv[2] : "";

    if (command == "wait-main") {
        HWND hwnd = find_main(argument.empty() ? 20000 : DWORD(std::stoul(argument)));
        if (!hwnd)
            return failed("no main window");
        std::printf("%s\n", title_of(hwnd).c_str());
        return 0;
    }
    if (command == "message-box") {
        DWORD wait_ms = argument.empty() ? 20000 : DWORD(std::stoul(argument));
        for (DWORD waited = 0; waited <= wait_ms; waited += 50) {
            if (HWND box = FindWindowW(L"#32770", L"Quillmere")) {
                wchar_t text[1024] = {};
                GetDlgItemTextW(box, 0xFFFF, text, 1023); // the message's static control
                std::printf("%s\n", narrow(text).c_str());
                std::fflush(stdout);
                PostMessageW(box, WM_COMMAND, IDOK, 0);
                return 0;
            }
            Sleep(50);
        }
        return failed("no message box");
    }
    if (command == "dialog" || command == "dialog-press") {
        DWORD wait_ms = command == "dialog" && argc > 3 ? DWORD(std::stoul(argv[3])) : 20000;
        HWND dialog = find_dialog(argument, wait_ms);
        if (!dialog)
            return failed("no such dialog");
        if (command == "dialog") {
            std::printf("title\t%s\n", title_of(dialog).c_str());
            for (HWND control : controls_of(dialog))
                if (IsWindowVisible(control))
                    std::printf("%s\t%d\t%s\n", class_of(control).c_str(), GetDlgCtrlID(control),
                                text_of(control).c_str());
            return 0;
        }
        std::string wanted = argc > 3 ? argv[3] : "";
        for (HWND control : controls_of(dialog)) {
            if (class_of(control) != "Button" || !IsWindowVisible(control) ||
                without_mnemonic(text_of(control)) != wanted)
                continue;
            // What a click on the button sends its dialog.
            PostMessageW(GetParent(control), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), BN_CLICKED),
                         LPARAM(control));
            return 0;
        }
        return failed("no such button");
    }
    if (command == "record-open") {
        std::string url = argc > 3 ? argv[3] : "";
        FILE* out = std::fopen(argument.c_str(), "a");
        if (!out)
            return failed("the record could not be opened");
        std::fprintf(out, "%s\n", url.c_str());
        std::fclose(out);
        return 0;
    }
    if (command == "clipboard") { // the clipboard's text, as another program reads it
        if (!OpenClipboard(nullptr))
            return failed("the clipboard could not be opened");
        std::string text;
        if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
            if (auto* wide = static_cast<const wchar_t*>(GlobalLock(data))) {
                text = narrow(wide);
                GlobalUnlock(data);
            }
        }
        CloseClipboard();
        std::printf("%s\n", text.c_str());
        return 0;
    }
    if (command == "shortcut-target") {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        IShellLinkW* link = nullptr;
        if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                    reinterpret_cast<void**>(&link))))
            return failed("no shell link object");
        IPersistFile* file = nullptr;
        link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
        std::wstring path(argument.begin(), argument.end());
        wchar_t target[MAX_PATH] = {};
        bool ok = file && SUCCEEDED(file->Load(path.c_str(), STGM_READ)) &&
                  SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, 0));
        if (file)
            file->Release();
        link->Release();
        if (!ok)
            return failed("the shortcut could not be read");
        std::printf("%s\n", narrow(target).c_str());
        return 0;
    }
    if (command == "count-main" || command == "wait-gone") {
        DWORD wait_ms = argument.empty() ? 20000 : DWORD(std::stoul(argument));
        for (DWORD waited = 0;; waited += 50) {
            int count = 0;
            HWND at = nullptr;
            while ((at = FindWindowExW(nullptr, at, L"QuillmereWindow", nullptr)))
                ++count;
            if (command == "count-main") {
                std::printf("%d\n", count);
                return 0;
            }
            if (count == 0)
                return 0;
            if (waited >= wait_ms)
                return failed("a main window is still there");
            Sleep(50);
        }
    }
    if (command == "tray-forget" || command == "taskbar-created") {
        HWND tray = find_tray();
        if (!tray)
            return failed("no tray window");
        if (command == "taskbar-created") {
            PostMessageW(tray, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
            return 0;
        }
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = tray;
        data.uID = tray_icon_id;
        return Shell_NotifyIconW(NIM_DELETE, &data) ? 0 : failed("the icon was not there");
    }
    if (command == "tray-registered") {
        HWND tray = find_tray();
        if (!tray)
            return failed("no tray window");
        // Modifying nothing succeeds only for an icon the shell has.
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = tray;
        data.uID = tray_icon_id;
        data.uFlags = 0;
        if (!Shell_NotifyIconW(NIM_MODIFY, &data))
            return failed("the icon is not registered");
        auto tip = tray_tooltip(tray);
        std::printf("%s\n", tip ? tip->c_str() : "(tooltip unreadable)");
        return 0;
    }
    if (command == "probe") {
        auto answer = ask_probe(argument);
        if (!answer)
            return failed("no probe");
        std::fputs(answer->c_str(), stdout);
        return 0;
    }
    if (command == "tray") {
        auto popup = open_tray_menu(argument == "left");
        if (!popup)
            return failed("the tray menu did not open");
        std::fputs(popup->c_str(), stdout);
        close_tray_menu();
        return 0;
    }
    if (command == "tray-choose") {
        auto popup = open_tray_menu(false);
        if (!popup)
            return failed("the tray menu did not open");
        UINT id = id_of(*popup, argument);
        close_tray_menu();
        if (!id)
            return failed("no such tray item");
        PostMessageW(find_tray(), WM_COMMAND, MAKEWPARAM(id, 0), 0);
        return 0;
    }

    HWND main_window = find_main(5000);
    if (!main_window)
        return failed("no main window");
    if (command == "info") {
        RECT client{};
        GetClientRect(main_window, &client);
        DWORD pid = 0;
        GetWindowThreadProcessId(main_window, &pid);
        RECT frame{};
        GetWindowRect(main_window, &frame);
        RECT work{};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        std::printf("title\t%s\nvisible\t%d\nminimized\t%d\nforeground\t%d\nclient\t%ld %ld\npid\t%lu\n"
                    "frame\t%ld %ld %ld %ld\nwork\t%ld %ld %ld %ld\n",
                    title_of(main_window).c_str(), IsWindowVisible(main_window) ? 1 : 0,
                    IsIconic(main_window) ? 1 : 0, GetForegroundWindow() == main_window ? 1 : 0,
                    client.right - client.left, client.bottom - client.top, pid, frame.left, frame.top,
                    frame.right, frame.bottom, work.left, work.top, work.right, work.bottom);
        return 0;
    }
    if (command == "choose" || command == "choose-id") {
        UINT id = 0;
        if (command == "choose-id") {
            id = UINT(std::stoul(argument));
        } else {
            auto menu = ask_probe("menu");
            if (!menu)
                return failed("no probe");
            id = id_of(*menu, argument);
        }
        if (!id)
            return failed("no such menu item");
        PostMessageW(main_window, WM_COMMAND, MAKEWPARAM(id, 0), 0);
        return 0;
    }
    if (command == "close") {
        PostMessageW(main_window, WM_CLOSE, 0, 0);
        return 0;
    }
    if (command == "shrink") {
        // A user dragging the frame as small as it goes.
        SetWindowPos(main_window, nullptr, 0, 0, 50, 50, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        RECT client{};
        GetClientRect(main_window, &client);
        std::printf("%ld %ld\n", client.right - client.left, client.bottom - client.top);
        return 0;
    }
    if (command == "minimize") {
        ShowWindow(main_window, SW_MINIMIZE);
        return 0;
    }
    if (command == "restore") {
        ShowWindow(main_window, SW_RESTORE);
        return 0;
    }
    if (command == "move") {
        // A user dragging the window by its title bar.
        RECT frame{};
        GetWindowRect(main_window, &frame);
        SetWindowPos(main_window, nullptr, frame.left + 40, frame.top + 30, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    return failed("unknown command");
}
