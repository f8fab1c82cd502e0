/*
 * Starts child processes with CreateProcessW and owns them afterwards. spawn builds the command
 * line, then the handles for the standard streams, then the attribute list that limits inheritance
 * to those handles, and only then creates the process. A child that must die with its parent
 * starts suspended and runs only once it is in the shared job. The Process handed back carries the
 * process handle, the pid and, for a piped standard output, the read end. kill leaves it usable,
 * while wait uses it up.
 */
#include "os/process.hpp"

#include "os/win32/command_line.hpp"
#include "os/win32/text.hpp"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <system_error>

namespace qm::os {

using win32::last_error;

// ------------------------------------------------------------------ Process

Process::Process(Handle process, Pid pid) : m_pid(pid), m_process(std::move(process)) {}

Process::Process(Process&& other) noexcept
    : stdout_pipe(std::move(other.stdout_pipe)), m_pid(std::exchange(other.m_pid, 0)),
      m_process(std::move(other.m_process)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        stdout_pipe = std::move(other.stdout_pipe);
        m_pid = std::exchange(other.m_pid, 0);
        m_process = std::move(other.m_process);
    }
    return *this;
}

bool Process::valid() const {
    return m_process.valid();
}

// Asks for the end with exit code 1 and returns without waiting for it. The handle stays here, so
// wait can still follow to see the process gone.
Result<void> Process::kill() const {
    if (!valid())
        return fail("no process");
    if (!::TerminateProcess(m_process.get(), 1))
        return last_error();
    return success();
}

// Blocks without a time limit, and works once: the handle moves to a local that closes on return,
// even when a step below fails. Read stdout_pipe to its end first, since a child stuck on writing
// to a full pipe does not exit.
Result<int> Process::wait() {
    if (!valid())
        return fail("no process");
    Handle process = std::move(m_process);
    m_pid = 0;
    if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0)
        return last_error();
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code))
        return last_error();
    // Exit codes above INT_MAX turn negative: 0xC0000005 comes back as -1073741819.
    return int(code);
}

// -------------------------------------------------------------------- spawn

namespace {

// The job that holds every child marked ParentDeath::kill_child. Made on
// first use and never closed: Windows closes it when this process ends,
// however it ends, and kill-on-close then ends every process in it.
Result<HANDLE> kill_on_close_job() {
    static const HANDLE job = [] {
        HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
        if (!made)
            return made;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            // CloseHandle may change the thread's last error, which last_error() reads below, so
            // it is kept and put back.
            DWORD error = ::GetLastError();
            ::CloseHandle(made);
            ::SetLastError(error);
            return HANDLE(nullptr);
        }
        return made;
    }();
    if (!job)
        return last_error();
    // Borrowed by the caller: closing the job's last handle would kill every child in it.
    return job;
}

// Opened for reading and writing, so one handle can serve as input and as output of the same
// child.
Result<Handle> open_null() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!null.valid())
        return last_error();
    return null;
}

// An inheritable copy of one of our own standard streams; none when we have
// none (a GUI program usually has none).
Handle inheritable_copy(DWORD which) {
    HANDLE ours = ::GetStdHandle(which);
    HANDLE copy = nullptr;
    if (ours && ours != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE,
                          DUPLICATE_SAME_ACCESS))
        return Handle(copy);
    // A failed copy counts as no stream too: the child starts without it and spawn goes on.
    return Handle();
}

// Only for a list that was initialised: its contents are deleted before the memory that holds them
// is freed.
struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
        ::DeleteProcThreadAttributeList(list);
        ::HeapFree(::GetProcessHeap(), 0, list);
    }
};
using AttributeList =
    std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter>;

// An attribute list that lets the child inherit exactly these handles,
// whatever else in this process is inheritable.
Result<AttributeList> inherit_only(std::vector<HANDLE>& handles) {
    // The first call is meant to fail; it only reports the bytes needed for one attribute.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto* raw = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, size));
    if (!raw)
        return Error::from_win32(ERROR_NOT_ENOUGH_MEMORY);
    if (!::InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
        // Taken before HeapFree, which may change the last error.
        Error error = last_error();
        ::HeapFree(::GetProcessHeap(), 0, raw);
        return error;
    }
    AttributeList list(raw);
    // The list stores the pointer, not the handles: the vector must stay alive and unchanged until
    // CreateProcessW has run.
    if (!::UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr))
        return last_error();
    return list;
}

} // namespace

Result<Process> spawn(const SpawnOptions& options) {
    if (options.stdin_mode == Stdio::pipe || options.stderr_mode == Stdio::pipe)
        return fail("only standard output can be a pipe");

    std::error_code ec;
    // Made absolute against our own working folder, so options.working_dir has no say in which
    // file runs.
    std::filesystem::path program = std::filesystem::absolute(options.program, ec);
    if (ec)
        return Error::from_error_code(ec);
    std::vector<std::wstring> arguments;
    arguments.reserve(options.args.size());
    for (const auto& arg : options.args) {
        auto wide = win32::widen(arg);
        if (!wide)
            return wide.error();
        arguments.push_back(std::move(*wide));
    }
    // The child's own name (its argv[0]) is the first word of its command line.
    std::wstring name = program.native();
    // arg0 changes only the name the child sees; the file that runs is still program.
    if (options.arg0) {
        auto wide = win32::widen(*options.arg0);
        if (!wide)
            return wide.error();
        name = std::move(*wide);
    }
    std::wstring line = win32::command_line(name, arguments);

    // The child's three streams, each an inheritable handle of its own here,
    // and the read end of standard output that we keep.
    Handle null;
    Handle stdout_ours;
    // These close when spawn returns. For a pipe that drops our copy of the write end, so the
    // reader sees the end of the stream once the child's side closes.
    Handle streams[3];
    const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    const DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE child_streams[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::null) {
            if (!null.valid()) {
                auto opened = open_null();
                if (!opened)
                    return opened.error();
                null = std::move(*opened);
            }
            child_streams[i] = null.get();
        } else if (modes[i] == Stdio::pipe) {
            auto made = make_pipe();
            if (!made)
                return made.error();
            if (!::SetHandleInformation(made->write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
                return last_error();
            stdout_ours = std::move(made->read);
            streams[i] = std::move(made->write);
            child_streams[i] = streams[i].get();
        } else {
            streams[i] = inheritable_copy(standard[i]);
            child_streams[i] = streams[i].get();
        }
    }
    // Each handle goes in once. With input and errors on null and output on a pipe, child_streams
    // is {N, W, N} and inherited becomes {N, W}.
    std::vector<HANDLE> inherited;
    for (HANDLE stream : child_streams)
        if (stream && std::find(inherited.begin(), inherited.end(), stream) == inherited.end())
            inherited.push_back(stream);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_streams[0];
    startup.StartupInfo.hStdOutput = child_streams[1];
    startup.StartupInfo.hStdError = child_streams[2];
    AttributeList attributes;
    if (!inherited.empty()) {
        auto made = inherit_only(inherited);
        if (!made)
            return made.error();
        attributes = std::move(*made);
        startup.lpAttributeList = attributes.get();
    }

    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (options.console == ConsoleWindow::none)
        flags |= CREATE_NO_WINDOW;
    HANDLE job = nullptr;
    if (options.parent_death == ParentDeath::kill_child) {
        auto made = kill_on_close_job();
        if (!made)
            return made.error();
        job = *made;
        // Into the job before it runs a single instruction.
        flags |= CREATE_SUSPENDED;
    }

    std::wstring working_dir = options.working_dir ? options.working_dir->native() : std::wstring();
    PROCESS_INFORMATION started{};
    // CreateProcessW may write to the command line, hence the mutable line.data().
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                          flags, nullptr, options.working_dir ? working_dir.c_str() : nullptr,
                          &startup.StartupInfo, &started))
        return last_error();
    Handle process(started.hProcess);
    Handle thread(started.hThread);
    if (job) {
        if (!::AssignProcessToJobObject(job, process.get())) {
            // Still suspended, so it has run no code of its own when it is ended here; it must not
            // run outside the job.
            Error error = last_error();
            ::TerminateProcess(process.get(), 1);
            ::WaitForSingleObject(process.get(), INFINITE);
            return error;
        }
        ::ResumeThread(thread.get());
    }
    Process child(std::move(process), started.dwProcessId);
    child.stdout_pipe = std::move(stdout_ours);
    return child;
}

// ------------------------------------------------------------------ helpers

std::string program_file_name(std::string_view name) {
    // Appends without looking, so name must come without the extension.
    return std::string(name) + ".exe";
}

} // namespace qm::os
