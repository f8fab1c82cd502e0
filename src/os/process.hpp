#pragma once
// Child processes: spawn with an argument list, a working folder and chosen
// standard streams; kill and reap one child by its own pid.
//
// Every descriptor the program holds is close-on-exec, and a child starts
// with exactly its three standard streams open: nothing of ours, and nothing
// the program itself inherited, reaches it. No process-wide SIGCHLD handling:
// a child is reaped only by waiting on its own pid, so the GUI toolkit's
// children and ours never get in each other's way.
//
// Threads: spawn() may be called from any thread. The fork itself happens on
// one launcher thread that the first spawn() starts and that lives as long as
// the process, because Linux delivers a child's parent-death signal when the
// thread that forked it ends, not when the process does. A Process belongs
// to one thread at a time and may be moved between threads.

#include "base/result.hpp"
#include "os/fd.hpp"
#include "os/this_process.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::os {

// What a child's standard stream is connected to. Only standard output may
// be a pipe (its read end comes back in Process::stdout_pipe).
enum class Stdio { inherit, null, pipe };

// Whether the child is killed when this program ends (however it ends,
// kill -9 included). A relaunched instance must outlive us; Tor must not.
enum class ParentDeath { ignore, kill_child };

struct SpawnOptions {
    std::filesystem::path program;
    std::vector<std::string> args; // after the program path
    std::optional<std::filesystem::path> working_dir;
    Stdio stdin_mode = Stdio::inherit;
    Stdio stdout_mode = Stdio::inherit;
    Stdio stderr_mode = Stdio::inherit;
    ParentDeath parent_death = ParentDeath::ignore;
};

// A started child. Move-only owner of its pid: destroying it neither kills
// nor reaps the child (a never-reaped child is collected by the system once
// this program ends).
class Process {
public:
    Process() = default;
    explicit Process(Pid pid) : m_pid(pid) {}
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() = default;

    Pid pid() const { return m_pid; }
    bool valid() const { return m_pid > 0; }

    // SIGKILL; an error (the child already gone) is reported, never thrown.
    Result<void> kill() const;
    // Waits for this child to end, with no time limit; returns its wait status.
    // After it returns the pid is released and valid() is false.
    Result<int> wait();

    // The read end of the child's standard output when it was a pipe.
    Fd stdout_pipe;

private:
    Pid m_pid = -1;
};

// Starts a child. On failure nothing runs, and the error names the system's
// reason (for example "No such file or directory (os error 2)"); a failed
// exec is reported, not discovered later. A relative program path is taken
// relative to this process's working folder, not the child's.
Result<Process> spawn(const SpawnOptions& options);

} // namespace qm::os
