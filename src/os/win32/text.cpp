/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into Error values. Both
 * conversions call the system twice, first to measure and then to fill a string of that size.
 * from_win32 passes the system's message through narrow, and a failed widen reports through
 * last_error.
 */
#include "os/win32/text.hpp"

#include <windows.h>

namespace qm::os::win32 {

Result<std::wstring> widen(std::string_view utf8) {
    // The system call rejects a length of zero, so empty text is answered here and is not an
    // error.
    if (utf8.empty())
        return std::wstring();
    int size =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
    if (size <= 0)
        return last_error().prefixed("not valid UTF-8 text: ");
    std::wstring wide(std::size_t(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), wide.data(), size);
    return wide;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty())
        return {};
    int size =
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string text(std::size_t(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), text.data(), size, nullptr, nullptr);
    return text;
}

} // namespace qm::os::win32

namespace qm {

Error Error::from_win32(unsigned long code) {
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                        FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring_view text(buffer ? buffer : L"", buffer ? length : 0);
    constexpr std::wstring_view space = L" \t\r\n";
    while (!text.empty() && space.find(text.back()) != std::wstring_view::npos)
        text.remove_suffix(1);
    while (!text.empty() && space.find(text.front()) != std::wstring_view::npos)
        text.remove_prefix(1);
    // Copied out while the buffer still exists, since text only points into it. A code the system
    // has no message for gets the fixed words.
    std::string description = text.empty() ? std::string("Unknown error") : os::win32::narrow(text);
    if (buffer)
        ::LocalFree(buffer);
    return Error{description + " (os error " + std::to_string(code) + ")",
                 std::error_code(int(code), std::system_category())};
}

} // namespace qm

namespace qm::os::win32 {

// Call it straight after the failed call, before another one changes the code.
Error last_error() {
    return Error::from_win32(::GetLastError());
}

} // namespace qm::os::win32
