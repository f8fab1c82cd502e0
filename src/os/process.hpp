#pragma once
// Child processes: spawn with an argument list, a working folder and chosen
// standard streams; kill and wait for one child through what identifies it
// for good (its own pid on POSIX, its process handle on Windows).
//
// A child starts with exactly its three standard streams: nothing of ours,
// and nothing the program itself inherited, reaches it.
//
// POSIX: every descriptor the program holds is close-on-exec. No process-wide
// SIGCHLD handling: a child is reaped only by waiting on its own pid, so the
// GUI toolkit's children and ours never get in each other's way. The fork
// itself happens on one launcher thread that the first spawn() starts and
// that lives as long as the process, because Linux delivers a child's
// parent-death signal when the thread that forked it ends, not when the
// process does.
//
// Windows: CreateProcessW with a command line quoted for CommandLineToArgvW
// and the C runtime alike, and an attribute list that names the only handles
// the child inherits. A child that must die with us runs in a job object with
// kill-on-close, which this process holds until it ends.
//
// Threads: spawn() may be called from any thread. A Process belongs to one
// thread at a time and may be moved between threads.

#include "base/result.hpp"
#include "os/handle.hpp"
#include "os/this_process.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::os {

// What a child's standard stream is connected to. Only standard output may
// be a pipe (its read end comes back in Process::stdout_pipe).
enum class Stdio { inherit, null, pipe };

// Whether the child is killed when this program ends (however it ends,
// kill -9 included). A relaunched instance must outlive us; Tor must not.
enum class ParentDeath { ignore, kill_child };

// Whether a console program gets a console window of its own (Windows; POSIX
// has none to give). Tor runs without one.
enum class ConsoleWindow { allow, none };

struct SpawnOptions {
    std::filesystem::path program;
    std::vector<std::string> args; // after the program path
    // What the child sees as its own name (argv[0]); the program path when unset.
    std::optional<std::string> arg0;
    std::optional<std::filesystem::path> working_dir;
    Stdio stdin_mode = Stdio::inherit;
    Stdio stdout_mode = Stdio::inherit;
    Stdio stderr_mode = Stdio::inherit;
    ParentDeath parent_death = ParentDeath::ignore;
    ConsoleWindow console = ConsoleWindow::allow;
};

// A started child. Move-only owner of its pid (POSIX) or its process handle
// (Windows): destroying it neither kills nor waits for the child (a
// never-reaped child is collected by the system once this program ends).
class Process {
public:
    Process() = default;
#ifdef _WIN32
    Process(Handle process, Pid pid);
#else
    explicit Process(Pid pid) : m_pid(pid) {}
#endif
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() = default;

    Pid pid() const {
        return m_pid;
    }
    bool valid() const;

    // SIGKILL, or TerminateProcess with exit code 1; an error (the child
    // already gone) is reported, never thrown.
    Result<void> kill() const;
    // Waits for this child to end, with no time limit; returns its wait
    // status (POSIX) or exit code (Windows). After it returns the pid and
    // handle are released and valid() is false.
    Result<int> wait();

    // The read end of the child's standard output when it was a pipe.
    Handle stdout_pipe;

private:
#ifdef _WIN32
    Pid m_pid = 0;
    Handle m_process;
#else
    Pid m_pid = -1;
#endif
};

// Starts a child. On failure nothing runs, and the error names the system's
// reason (for example "No such file or directory (os error 2)"); a failed
// exec is reported, not discovered later. A relative program path is taken
// relative to this process's working folder, not the child's.
Result<Process> spawn(const SpawnOptions& options);

// "tor" or, on Windows, "tor.exe".
std::string program_file_name(std::string_view name);

} // namespace qm::os
