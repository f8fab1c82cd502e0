#pragma once
// UTF-8 inside the program, UTF-16 at the Windows API: the one place where
// text is converted. (Error::from_win32, the system's description of a
// Win32 error code, is defined beside these.)

#include "base/result.hpp"

#include <string>
#include <string_view>

namespace qm::os::win32 {

// Fails for bytes that are not valid UTF-8.
Result<std::wstring> widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// Error::from_win32 for GetLastError().
Error last_error();

} // namespace qm::os::win32
