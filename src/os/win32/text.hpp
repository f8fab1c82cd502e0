#pragma once
// UTF-8 inside the program, UTF-16 at the Windows API: the one place where
// text is converted. Also the system's description of a Win32 error code.

#include "base/result.hpp"

#include <string>
#include <string_view>

namespace qm::os::win32 {

// Fails for bytes that are not valid UTF-8.
Result<std::wstring> widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// FormatMessageW's text for the code, trimmed, then " (os error N)".
std::string describe_win32(unsigned long code);
// The same for GetLastError().
std::string describe_last_error();

} // namespace qm::os::win32
