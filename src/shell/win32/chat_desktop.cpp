/*
 * Carries out desktop actions for links and downloads: opening an address, copying text, asking a
 * question, finding the Downloads folder and choosing a save path. Both link questions go through
 * one helper, which tries a task dialog and falls back to a message box, then reports a button id
 * that the caller turns into its answer type. UTF-8 input is widened before it reaches Windows.
 * Apart from the task dialog lookup, which is kept for the life of the process, no state survives
 * between calls.
 */
#include "shell/win32/chat_desktop.hpp"

#include "os/win32/text.hpp"

#include <commctrl.h>
#include <commdlg.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace qm::shell::win32 {

namespace {

using os::win32::widen;

constexpr const wchar_t* dialog_title = L"Quillmere";

// Text that can't be converted becomes an empty string, so callers can't tell it from text that
// was empty.
std::wstring wide(const std::string& text) {
    auto converted = widen(text);
    return converted ? *converted : std::wstring();
}

// TaskDialogIndirect is in the common controls of version 6 only, which the
// program's manifest asks for; looked up at run time, so that a process
// without that manifest still starts and asks with a message box.
using TaskDialogFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// The lookup runs once, on the first call, and a null result is kept too. The library is never
// released, which keeps the stored pointer valid.
TaskDialogFn task_dialog() {
    static TaskDialogFn fn = [] {
        HMODULE controls = GetModuleHandleW(L"comctl32.dll");
        if (!controls)
            controls = LoadLibraryW(L"comctl32.dll");
        return controls ? reinterpret_cast<TaskDialogFn>(
                              reinterpret_cast<void*>(GetProcAddress(controls, "TaskDialogIndirect")))
                        : nullptr;
    }();
    return fn;
}

struct Choice {
    int id;
    std::wstring text;
};

// A question with buttons of our own texts; the chosen id, or `cancel_id`
// when the dialog could not be shown or was closed.
int ask(HWND owner, const std::wstring& question, const std::wstring& detail,
        const std::vector<Choice>& choices, int cancel_id) {
    if (auto fn = task_dialog()) {
        std::vector<TASKDIALOG_BUTTON> buttons;
        // The buttons only point at the texts in `choices`, so that vector must stay alive and
        // unchanged until the dialog returns.
        for (const auto& choice : choices)
            buttons.push_back({choice.id, choice.text.c_str()});
        TASKDIALOGCONFIG config{};
        config.cbSize = sizeof config;
        config.hwndParent = owner;
        config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
        config.pszWindowTitle = dialog_title;
        config.pszMainIcon = TD_WARNING_ICON;
        config.pszMainInstruction = question.c_str();
        config.pszContent = detail.empty() ? nullptr : detail.c_str();
        config.cButtons = UINT(buttons.size());
        config.pButtons = buttons.data();
        // Enter lands on the cancelling choice, so a link isn't opened by a stray key press.
        config.nDefaultButton = cancel_id;
        int chosen = cancel_id;
        // Esc and the close box report IDCANCEL, which is mapped to the caller's own cancel id. A
        // failed call falls through to the message box.
        if (SUCCEEDED(fn(&config, &chosen, nullptr, nullptr)))
            return chosen == IDCANCEL ? cancel_id : chosen;
    }
    // Without task dialogs: the first choice is Yes, the second No (when
    // there are three), the last Cancel, said in the text.
    std::wstring text = question;
    if (!detail.empty())
        text += L"\n\n" + detail;
    text += L"\n\n";
    // The order of `choices` matters here: the cancelling one must come last. For the Tor
    // question, Yes gives 101 (Copy link), No gives 102 (Open anyway) and Cancel gives
    // `cancel_id`; with two choices, OK gives the first.
    UINT type = choices.size() > 2 ? MB_YESNOCANCEL : MB_OKCANCEL;
    text += (choices.size() > 2 ? L"Yes: " : L"OK: ") + choices[0].text;
    if (choices.size() > 2)
        text += L"    No: " + choices[1].text;
    text += L"    Cancel: " + choices.back().text;
    int pressed = MessageBoxW(owner, text.c_str(), dialog_title, type | MB_ICONWARNING | MB_DEFBUTTON3);
    if (pressed == IDYES || pressed == IDOK)
        return choices[0].id;
    if (pressed == IDNO && choices.size() > 2)
        return choices[1].id;
    return cancel_id;
}

// The ids start above 100 to stay clear of the standard button ids such as IDOK (1) and IDCANCEL
// (2).
enum : int { copy_link_id = 101, open_anyway_id = 102, open_id = 103, cancel_id = IDCANCEL };

} // namespace

void open_with_default_program(const std::string& url) {
    auto target = widen(url);
    if (!target)
        return;
    auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", target->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success as a value above 32; the HINSTANCE it returns is a number, not
    // a real handle.
    if (result <= 32)
        std::fprintf(stderr, "the link could not be opened (ShellExecute: %d)\n", int(result));
}

void copy_to_clipboard(HWND owner, const std::string& text) {
    std::wstring data = wide(text);
    // Another program may hold the clipboard open for a moment (a clipboard
    // manager reading what changed): try again briefly before giving up.
    bool opened = false;
    // Ten failed attempts with 20 ms after each block the calling thread for about 200 ms.
    for (int attempt = 0; attempt < 10 && !(opened = OpenClipboard(owner)); ++attempt)
        Sleep(20);
    if (!opened) {
        std::fprintf(stderr, "the link could not be copied: the clipboard is busy\n");
        return;
    }
    EmptyClipboard();
    // The terminating null is counted, as CF_UNICODETEXT requires: "abc" takes (3 + 1) * 2 = 8
    // bytes.
    std::size_t bytes = (data.size() + 1) * sizeof(wchar_t);
    if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
        std::memcpy(GlobalLock(memory), data.c_str(), bytes);
        GlobalUnlock(memory);
        // The clipboard owns it once it is set.
        if (!SetClipboardData(CF_UNICODETEXT, memory))
            GlobalFree(memory);
    }
    CloseClipboard();
}

OutsideAnswer ask_outside_tor(HWND owner, const std::string& url) {
    int chosen = ask(owner, wide(std::string(outside_tor_question)), wide(url),
                     {{copy_link_id, L"Copy link"}, {open_anyway_id, L"Open anyway"}, {cancel_id, L"Cancel"}},
                     cancel_id);
    if (chosen == copy_link_id)
        return OutsideAnswer::copy_link;
    if (chosen == open_anyway_id)
        return OutsideAnswer::open_anyway;
    return OutsideAnswer::cancel;
}

MailAnswer ask_mail(HWND owner, const std::string& url) {
    int chosen =
        ask(owner, wide(mail_question(url)), L"", {{open_id, L"Open"}, {cancel_id, L"Cancel"}}, cancel_id);
    return chosen == open_id ? MailAnswer::open : MailAnswer::cancel;
}

std::optional<std::filesystem::path> downloads_folder() {
    PWSTR path = nullptr;
    HRESULT result = SHGetKnownFolderPath(FOLDERID_Downloads, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(result) && path)
        out = std::filesystem::path(path);
    // The shell's buffer has to be freed whether or not the call succeeded, and null is accepted.
    // `out` already holds its own copy.
    CoTaskMemFree(path);
    return out;
}

std::optional<std::filesystem::path> ask_save_path(HWND owner,
                                                   const std::optional<std::filesystem::path>& folder,
                                                   const std::string& name, const std::string& title) {
    // The buffer serves both ways: it brings in the suggested name and receives the full chosen
    // path.
    std::vector<wchar_t> file(32768, L'\0');
    std::wstring initial = wide(name);
    // At most 32767 characters are copied, so the last element stays zero and ends the string.
    initial.resize(std::min(initial.size(), file.size() - 1));
    std::copy(initial.begin(), initial.end(), file.begin());
    std::wstring start = folder ? folder->wstring() : std::wstring();
    std::wstring caption = wide(title);
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    // The filter is a list of label and pattern pairs ended by two nulls; the literal's implicit
    // terminator is the second.
    dialog.lpstrFilter = L"All files\0*.*\0";
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = DWORD(file.size());
    dialog.lpstrInitialDir = start.empty() ? nullptr : start.c_str();
    dialog.lpstrTitle = caption.c_str();
    // OFN_NOCHANGEDIR keeps browsing in the dialog from changing the process's current directory,
    // which would shift relative paths elsewhere.
    dialog.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR |
                   OFN_NOREADONLYRETURN | OFN_HIDEREADONLY;
    if (!GetSaveFileNameW(&dialog))
        return std::nullopt; // cancelled, or the dialog failed: nothing is saved
    return std::filesystem::path(file.data());
}

} // namespace qm::shell::win32
