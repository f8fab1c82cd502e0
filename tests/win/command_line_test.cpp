// The command line the process layer builds, parsed back by the shell's
// parser in this process. (The C runtime's parser is checked in a child, by
// process_test.cpp.)

#include "os/win32/command_line.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::wstring>;

// Every case that needs quoting, and a few that must stay as they are.
const std::vector<Args> quoting_cases = {
    {L"plain"},
    {L""},
    {L"", L"", L"x"},
    {L"two words"},
    {L"tab\there", L"line\nfeed", L"vertical\vtab"},
    {L"quote\"inside", L"\"", L"\"\"", L"\"leading", L"trailing\""},
    {L"\\", L"\\\\", L"trailing\\", L"trailing space\\ ", L"space then backslash \\"},
    {L"back\\\"quote", L"back\\\\\"quote", L"\\\"", L"a\\\\b\\c"},
    {L"C:\\Program Files\\Quillmere\\", L"\\\\server\\share\\dir with space\\"},
    {L"caf\u00e9", L"\u4e2d\u6587 \u6587\u4ef6", L"\U0001F600 emoji"},
    {L"--Log", L"notice stdout", L"127.0.0.1:9050"},
};

Args shell_parse(const std::wstring& line) {
    int count = 0;
    wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &count);
    Args args(parsed, parsed + count);
    ::LocalFree(parsed);
    return args;
}

TEST(CommandLine, every_case_comes_back_whole_from_CommandLineToArgvW) {
    const std::wstring program = L"C:\\Program Files\\Quill mere\\tor.exe";
    for (const auto& args : quoting_cases) {
        Args expected = {program};
        expected.insert(expected.end(), args.begin(), args.end());
        EXPECT_EQ(shell_parse(qm::os::win32::command_line(program, args)), expected);
    }
}

TEST(CommandLine, arguments_without_special_characters_are_left_bare) {
    EXPECT_EQ(qm::os::win32::quote_argument(L"--SocksPort"), L"--SocksPort");
    EXPECT_EQ(qm::os::win32::quote_argument(L"C:\\dir\\"), L"C:\\dir\\");
    EXPECT_EQ(qm::os::win32::quote_argument(L""), L"\"\"");
    EXPECT_EQ(qm::os::win32::quote_argument(L"a b\\"), L"\"a b\\\\\"");
}

} // namespace
