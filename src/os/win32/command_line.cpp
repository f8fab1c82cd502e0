#include "os/win32/command_line.hpp"

namespace qm::os::win32 {

std::wstring quote_argument(std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
        return std::wstring(argument);
    // Inside quotes, backslashes are literal unless a quote follows them:
    // then each one is doubled and the quote itself escaped. Backslashes at
    // the end come before the closing quote, so they are doubled too.
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            quoted.append(backslashes * 2 + 1, L'\\');
        else
            quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& arguments) {
    // The first word is read by simpler rules (no backslash escapes), which
    // plain quotes around a path without quotes always satisfy.
    std::wstring line = L"\"" + std::wstring(program) + L"\"";
    for (const auto& argument : arguments) {
        line.push_back(L' ');
        line += quote_argument(argument);
    }
    return line;
}

} // namespace qm::os::win32
