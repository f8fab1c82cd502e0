// A small Windows program the Windows tests start as a child, and, copied
// as tor.exe, as a stand-in for Tor. Every report is one line per fact, with
// text as hex of its UTF-8 bytes, so any character survives.
//
//   child args ARG...      crt/shell: each argument as the C runtime and
//                          CommandLineToArgvW read it; cwd: the working folder
//   child handles STRAY    what each standard stream is, every pipe and file
//                          handle it holds, and whether the handle value STRAY
//                          (one of the test's) is open here
//   child sleep            "ready", then waits until killed
//   child exit CODE        ends with CODE
//   child parent MODE      starts "child sleep" (MODE kill: marked to die with
//                          us; outlive: not), prints "child PID", waits until killed
//   tor.exe --ignore-missing-torrc ...
//                          as Tor: writes the args/cwd report to the file named by
//                          QM_FAKE_TOR_REPORT, prints a bootstrap line, waits

#include "os/process.hpp"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(std::wstring_view text) {
    if (text.empty())
        return {};
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::string hex(std::wstring_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : utf8(text)) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out.empty() ? "-" : out;
}

void put(std::string& report, const std::string& key, const std::string& value) {
    report += key + " " + value + "\n";
}

// The arguments both ways, and the working folder.
std::string argument_report(int argc, wchar_t** argv, int first) {
    std::string report;
    for (int i = first; i < argc; ++i)
        put(report, "crt", hex(argv[i]));
    int count = 0;
    wchar_t** shell = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    for (int i = first; i < count; ++i)
        put(report, "shell", hex(shell[i]));
    ::LocalFree(shell);
    wchar_t cwd[32768];
    DWORD length = ::GetCurrentDirectoryW(32768, cwd);
    put(report, "cwd", hex(std::wstring_view(cwd, length)));
    return report;
}

std::string type_name(HANDLE handle) {
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return "none";
    switch (::GetFileType(handle)) {
    case FILE_TYPE_CHAR:
        return "char";
    case FILE_TYPE_PIPE:
        return "pipe";
    case FILE_TYPE_DISK:
        return "disk";
    default:
        return "unknown";
    }
}

std::string handle_report(HANDLE stray) {
    std::string report;
    put(report, "stdin", type_name(::GetStdHandle(STD_INPUT_HANDLE)));
    put(report, "stdout", type_name(::GetStdHandle(STD_OUTPUT_HANDLE)));
    put(report, "stderr", type_name(::GetStdHandle(STD_ERROR_HANDLE)));
    DWORD flags = 0;
    put(report, "stray", ::GetHandleInformation(stray, &flags) ? "open" : "closed");
    // Every handle value a young process can hold: its pipes, and its files
    // by their paths.
    int pipes = 0;
    for (ULONG_PTR value = 4; value < 16384; value += 4) {
        auto handle = reinterpret_cast<HANDLE>(value);
        if (!::GetHandleInformation(handle, &flags))
            continue;
        DWORD type = ::GetFileType(handle);
        if (type == FILE_TYPE_PIPE) {
            ++pipes;
        } else if (type == FILE_TYPE_DISK) {
            wchar_t path[32768];
            DWORD length = ::GetFinalPathNameByHandleW(handle, path, 32768, FILE_NAME_NORMALIZED);
            if (length > 0 && length < 32768)
                put(report, "file", hex(std::wstring_view(path, length)));
        }
    }
    put(report, "pipes", std::to_string(pipes));
    return report;
}

void write_out(const std::string& text) {
    DWORD put = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), DWORD(text.size()), &put, nullptr);
}

[[noreturn]] void wait_forever() {
    for (;;)
        ::Sleep(INFINITE);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"args") {
        write_out(argument_report(argc, argv, 2));
        return 0;
    }
    if (mode == L"handles" && argc > 2) {
        write_out(handle_report(reinterpret_cast<HANDLE>(std::wcstoull(argv[2], nullptr, 10))));
        return 0;
    }
    if (mode == L"sleep") {
        write_out("ready\n");
        wait_forever();
    }
    if (mode == L"exit" && argc > 2)
        return int(std::wcstol(argv[2], nullptr, 10));
    if (mode == L"parent" && argc > 2) {
        qm::os::SpawnOptions options;
        options.program = argv[0];
        options.args = {"sleep"};
        options.stdout_mode = qm::os::Stdio::null;
        options.parent_death =
            std::wstring(argv[2]) == L"kill" ? qm::os::ParentDeath::kill_child : qm::os::ParentDeath::ignore;
        auto child = qm::os::spawn(options);
        if (!child) {
            write_out("error " + child.message() + "\n");
            return 1;
        }
        write_out("child " + std::to_string(child->pid()) + "\n");
        wait_forever();
    }
    if (mode == L"--ignore-missing-torrc") {
        std::string report = argument_report(argc, argv, 1);
        if (const wchar_t* path = ::_wgetenv(L"QM_FAKE_TOR_REPORT")) {
            std::wstring partial = std::wstring(path) + L".partial";
            HANDLE file =
                ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            DWORD put = 0;
            ::WriteFile(file, report.data(), DWORD(report.size()), &put, nullptr);
            ::CloseHandle(file);
            ::MoveFileExW(partial.c_str(), path, MOVEFILE_REPLACE_EXISTING);
        }
        write_out("Dec 21 09:10:10.000 [notice] Bootstrapped 5% (conn): Connecting to a relay\n");
        wait_forever();
    }
    std::fprintf(stderr, "usage: child args|handles|sleep|exit|parent ...\n");
    return 2;
}
