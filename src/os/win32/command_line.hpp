#pragma once
// The Windows command line for a program and its arguments, quoted so that
// both CommandLineToArgvW and the C runtime's argument parser give back
// exactly those arguments: spaces, tabs, quotes, backslashes before quotes or
// at the end, empty arguments and any Unicode text.

#include <string>
#include <string_view>
#include <vector>

namespace qm::os::win32 {

// One argument, quoted when it needs it.
std::wstring quote_argument(std::wstring_view argument);

// The program (which can hold no quote) and its arguments, separated by spaces.
std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& arguments);

} // namespace qm::os::win32
