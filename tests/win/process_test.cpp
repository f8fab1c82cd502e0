// The Win32 os layer: processes against the child program
// (tests/win/child.cpp) — the command line as the child's C runtime and shell
// parser read it, the working folder, the handles a child gets, kill and
// wait, the job that ends a child with its parent — then the known folders
// and the loopback port.

#include "os/folders.hpp"
#include "os/path_text.hpp"
#include "os/process.hpp"
#include "os/tcp_port.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <winsock2.h>

#include <windows.h>

namespace qm::test {
namespace {

// What one finished child left behind. The exit code is -1 when waiting for it failed.
struct ChildRun {
    Report report;
    int exit_code;
};

// Runs a child to its end. The output is read up to the end of the pipe before the wait: a child
// that filled the pipe would block on writing and never end if the wait came first. A failed start
// throws, which fails the calling test with the system's message.
ChildRun run_child(os::SpawnOptions options) {
    auto child = os::spawn(options);
    if (!child)
        throw std::runtime_error(child.message());
    std::string output = read_all(child->stdout_pipe);
    auto status = child->wait();
    return {parse_report(output), status ? *status : -1};
}

// Each row: the arguments given, which must come back exactly.
const std::vector<std::vector<std::string>> argument_table = {
    {"plain", "", "two words", "tab\there"},
    {"quote\"inside", "\"", "\"\"", "\"leading", "trailing\""},
    {"\\", "\\\\", "trailing\\", "trailing space\\ ", "space then backslash \\"},
    {"back\\\"quote", "back\\\\\"quote", "\\\"", "a\\\\b\\c"},
    {"C:\\Program Files\\Quillmere\\", "\\\\server\\share\\dir with space\\"},
    {"caf\xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87 \xe6\x96\x87\xe4\xbb\xb6", "\xf0\x9f\x98\x80 emoji"},
    {"--Log", "notice stdout", "127.0.0.1:9050", "--__OwningControllerProcess", "4242"},
};

TEST(WinProcess, arguments_reach_the_child_exactly_through_both_parsers) {
    for (const auto& args : argument_table) {
        // The child takes "args" as its mode and reports from the argument after it, so exactly
        // the table's row should come back.
        std::vector<std::string> with_mode = {"args"};
        with_mode.insert(with_mode.end(), args.begin(), args.end());
        ChildRun run = run_child(child_options(with_mode));
        EXPECT_EQ(run.exit_code, 0);
        // Whole lists are compared, so count and order matter: "two words" passed without quotes
        // would come back as two entries and fail.
        EXPECT_EQ(run.report.all("crt"), args) << "C runtime";
        EXPECT_EQ(run.report.all("shell"), args) << "CommandLineToArgvW";
    }
}

TEST(WinProcess, the_working_folder_with_a_space_and_a_non_ascii_letter_is_the_childs) {
    TempDir dir;
    fs::path folder = dir.path() / L"tor bin \u00e9";
    fs::create_directories(folder);
    auto options = child_options({"args", "x"});
    options.working_dir = folder;
    ChildRun run = run_child(options);
    // One folder can be spelled in several ways, for example with short names or other letter
    // case, so the test asks whether both paths name the same folder instead of comparing text.
    EXPECT_EQ(fs::equivalent(os::path_from_text(run.report.one("cwd")), folder), true)
        << run.report.one("cwd");
}

// An inheritable handle of ours to a file, as a stray one that must stay here.
class StrayFile {
public:
    explicit StrayFile(const fs::path& path) {
        // The last member, TRUE, makes the handle inheritable. Without it the handle would stay
        // out of the child anyway and the test would prove nothing.
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        m_handle =
            ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          &inheritable, CREATE_ALWAYS, 0, nullptr);
    }
    ~StrayFile() { ::CloseHandle(m_handle); }
    // A copy would close the same handle twice.
    StrayFile(const StrayFile&) = delete;
    StrayFile& operator=(const StrayFile&) = delete;
    // Lends the handle, which the object goes on owning. After a failed open this is
    // INVALID_HANDLE_VALUE, because the constructor doesn't report it, so callers check first.
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

TEST(WinProcess, the_child_holds_only_its_three_streams_while_we_hold_a_stray_inheritable_handle) {
    TempDir dir;
    fs::path stray_path = dir.path() / "stray.txt";
    // Declared after the folder, so it is destroyed first and the file is closed before the folder
    // is removed.
    StrayFile stray(stray_path);
    ASSERT_NE(stray.get(), INVALID_HANDLE_VALUE);
    // And a stray inheritable pipe, both ends.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE stray_read = nullptr;
    HANDLE stray_write = nullptr;
    ASSERT_TRUE(::CreatePipe(&stray_read, &stray_write, &inheritable, 0));

    // An inherited handle keeps its numeric value in the child, so the number alone is enough for
    // the child to look it up. It travels as decimal text, which is how the child reads it.
    auto value = std::to_string(reinterpret_cast<ULONG_PTR>(stray.get()));
    // Both pipe ends stay open until the child has finished; closing them earlier would leave
    // nothing to inherit.
    ChildRun run = run_child(child_options({"handles", value}));
    ::CloseHandle(stray_read);
    ::CloseHandle(stray_write);

    EXPECT_EQ(run.report.one("stdin"), "char");  // NUL
    EXPECT_EQ(run.report.one("stdout"), "pipe"); // ours
    EXPECT_EQ(run.report.one("stderr"), "char"); // NUL
    EXPECT_EQ(run.report.one("stray"), "closed");
    // The child counts every pipe handle it finds. Had both stray ends come along, the count would
    // be 3.
    EXPECT_EQ(run.report.one("pipes"), "1") << "only its standard output";
    // The child may hold files of its own, so only the stray one is ruled out. With the error code
    // overload, a path that can't be compared counts as different instead of throwing.
    for (const auto& file : run.report.all("file")) {
        std::error_code ec;
        EXPECT_FALSE(fs::equivalent(os::path_from_text(file), stray_path, ec)) << file;
    }
}

TEST(WinProcess, kill_ends_a_running_child_with_exit_code_1_and_wait_returns_once_it_has_gone) {
    auto child = os::spawn(child_options({"sleep"}));
    ASSERT_TRUE(child) << child.message();
    // Exactly the six bytes of "ready" and its newline. Having them proves that the child's own
    // code is running before the kill.
    char ready[6] = {};
    auto got = os::read_some(child->stdout_pipe, ready, sizeof ready);
    ASSERT_TRUE(got && *got == 6) << "ready";
    ASSERT_TRUE(child->kill());
    auto status = child->wait();
    ASSERT_TRUE(status) << status.message();
    // The 1 comes from the kill, since a sleeping child never returns a code itself.
    EXPECT_EQ(*status, 1);
    // The wait gives up the process but not the pipe, which can still be read to its end below.
    EXPECT_FALSE(child->valid());
    EXPECT_EQ(read_all(child->stdout_pipe), "") << "the pipe ends with the child";
    // A second wait has to fail at once rather than block or repeat the old code.
    EXPECT_FALSE(child->wait()) << "nothing left to wait for";
}

TEST(WinProcess, wait_gives_the_exit_code_and_a_kill_after_the_end_is_a_harmless_error) {
    auto child = os::spawn(child_options({"exit", "7"}));
    ASSERT_TRUE(child) << child.message();
    // A separate handle watches for the end, because child->wait() would use up the process before
    // the kill could be tried on it.
    HANDLE watch = ::OpenProcess(SYNCHRONIZE, FALSE, child->pid());
    ASSERT_TRUE(watch);
    ASSERT_EQ(::WaitForSingleObject(watch, 10000), DWORD(WAIT_OBJECT_0));
    ::CloseHandle(watch);
    // It has ended: the kill changes nothing. (Windows reports an error
    // here; Wine reports success.)
    (void)child->kill();
    auto status = child->wait();
    ASSERT_TRUE(status) << status.message();
    // Still the child's own 7, not the 1 that a kill gives, so the late kill did not overwrite it.
    EXPECT_EQ(*status, 7);
}

TEST(WinProcess, a_missing_program_fails_with_the_systems_text_and_code) {
    TempDir dir;
    os::SpawnOptions options;
    options.program = dir.path() / "missing.exe";
    auto child = os::spawn(options);
    ASSERT_FALSE(child);
    // Wine's wording differs from Windows'; the code does not.
    const std::string suffix = " (os error 2)";
    // There must be at least one character of system text before the suffix. The check also keeps
    // the subtraction below from going under zero.
    ASSERT_GE(child.message().size(), suffix.size() + 1);
    EXPECT_EQ(child.message().substr(child.message().size() - suffix.size()), suffix) << child.message();
}

// The grandchild the child program started, opened before its parent dies.
HANDLE open_grandchild(os::Process& parent) {
    char line[64] = {};
    // The parent writes its line in one go, so a single read is expected to bring all of it.
    auto got = os::read_some(parent.stdout_pipe, line, sizeof line - 1);
    if (!got)
        return nullptr;
    std::string text(line, *got);
    // If the parent couldn't start its child it prints a line beginning with "error", which ends
    // here as a null handle.
    if (text.rfind("child ", 0) != 0)
        return nullptr;
    // For "child 1234" and its newline, the text from position 6 is "1234" plus the newline, and
    // the number parser stops at the newline.
    DWORD pid = DWORD(std::stoul(text.substr(6)));
    // A handle goes on naming the same process after that process ends, whereas a pid could be
    // given to another one. The caller must close it.
    return ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
}

TEST(WinProcess, a_child_marked_to_die_with_us_ends_when_its_parent_is_killed) {
    auto parent = os::spawn(child_options({"parent", "kill"}));
    ASSERT_TRUE(parent) << parent.message();
    HANDLE grandchild = open_grandchild(*parent);
    ASSERT_TRUE(grandchild);
    // A wait of 0 ms only looks: a timeout means that the process is still running. Without this,
    // a grandchild that had died early would pass the test.
    EXPECT_EQ(::WaitForSingleObject(grandchild, 0), DWORD(WAIT_TIMEOUT)) << "it runs while its parent does";
    ASSERT_TRUE(parent->kill());
    ASSERT_TRUE(parent->wait());
    // The parent's job closes with it, and kill-on-close ends the grandchild.
    EXPECT_EQ(::WaitForSingleObject(grandchild, 10000), DWORD(WAIT_OBJECT_0));
    ::TerminateProcess(grandchild, 1);
    ::CloseHandle(grandchild);
}

TEST(WinProcess, a_child_not_marked_outlives_its_killed_parent) {
    auto parent = os::spawn(child_options({"parent", "outlive"}));
    ASSERT_TRUE(parent) << parent.message();
    HANDLE grandchild = open_grandchild(*parent);
    ASSERT_TRUE(grandchild);
    ASSERT_TRUE(parent->kill());
    ASSERT_TRUE(parent->wait());
    // Here the timeout is the wanted result, so this check takes the full two seconds when it
    // passes. The grandchild would sleep for ever, so the test ends it afterwards.
    EXPECT_EQ(::WaitForSingleObject(grandchild, 2000), DWORD(WAIT_TIMEOUT));
    ::TerminateProcess(grandchild, 1);
    ::WaitForSingleObject(grandchild, INFINITE);
    ::CloseHandle(grandchild);
}

TEST(WinProcess, our_pid_and_executable_are_the_systems) {
    EXPECT_EQ(os::current_pid(), ::GetCurrentProcessId());
    auto exe = os::executable_path();
    ASSERT_TRUE(exe);
    // The name of the test program itself; renaming its build target means changing this line too.
    EXPECT_EQ(exe->filename(), L"qm_win_os.exe");
    EXPECT_TRUE(fs::exists(*exe));
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

TEST(WinFolders, roaming_and_local_data_are_the_users_two_known_folders) {
    auto roaming = os::config_home();
    auto local = os::data_home();
    ASSERT_TRUE(roaming) << roaming.message();
    ASSERT_TRUE(local) << local.message();
    EXPECT_TRUE(fs::is_directory(*roaming));
    EXPECT_TRUE(fs::is_directory(*local));
    EXPECT_EQ(roaming->filename(), L"Roaming");
    EXPECT_EQ(local->filename(), L"Local");
    // A shared parent shows that both folders belong to the same user profile.
    EXPECT_EQ(roaming->parent_path(), local->parent_path()) << "both under AppData";
}

TEST(WinPort, the_chosen_loopback_port_is_free_to_bind) {
    // The port is asked for before this test starts Winsock, so the function can't rely on its
    // caller having done that.
    auto port = os::free_loopback_port();
    ASSERT_TRUE(port);
    ASSERT_NE(*port, 0);
    WSADATA data{};
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding fails while another socket holds the port, so success also shows that the search
    // left none open.
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << *port;
    ::closesocket(listener);
    ::WSACleanup();
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

TEST(WinErrors, a_win32_code_reads_as_the_systems_trimmed_text_then_the_code) {
    // Wine's wording is not Windows'; the form and the code are the same.
    for (unsigned long code : {2ul, 3ul, 5ul}) {
        Error error = Error::from_win32(code);
        const std::string suffix = " (os error " + std::to_string(code) + ")";
        // Some text has to stand before the suffix, which also makes the later look at its last
        // character valid.
        ASSERT_GT(error.message.size(), suffix.size()) << error.message;
        EXPECT_EQ(error.message.substr(error.message.size() - suffix.size()), suffix) << error.message;
        std::string text = error.message.substr(0, error.message.size() - suffix.size());
        // Windows ends its message texts with a line break, which would otherwise land in the
        // middle of the line, before the code.
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << error.message;
        EXPECT_NE(text.back(), ' ') << error.message;
        // Number and category must both match, so callers can compare the code without parsing the
        // text.
        EXPECT_EQ(error.code, std::error_code(int(code), std::system_category()));
    }
}

} // namespace
} // namespace qm::test
