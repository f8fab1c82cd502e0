#include "os/process.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <future>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qm::os {

// ------------------------------------------------------------------ Process

Process::Process(Process&& other) noexcept
    : stdout_pipe(std::move(other.stdout_pipe)), m_pid(std::exchange(other.m_pid, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        m_pid = std::exchange(other.m_pid, -1);
        stdout_pipe = std::move(other.stdout_pipe);
    }
    return *this;
}

bool Process::valid() const {
    return m_pid > 0;
}

Result<void> Process::kill() const {
    if (!valid())
        return fail("no process");
    if (::kill(m_pid, SIGKILL) != 0)
        return Error::from_errno(errno);
    return success();
}

Result<int> Process::wait() {
    if (!valid())
        return fail("no process");
    for (;;) {
        int status = 0;
        pid_t got = ::waitpid(m_pid, &status, 0);
        if (got == m_pid) {
            m_pid = -1;
            return status;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // ECHILD: nothing left to wait for under this pid; it is not ours any more.
        int error = errno;
        m_pid = -1;
        return Error::from_errno(error);
    }
}

// -------------------------------------------------------------------- spawn

namespace {

// Everything the child needs, made before fork: between fork and exec the
// child makes only async-signal-safe calls (no allocation, no locks).
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* working_dir = nullptr; // null: stay where we are
    int sources[3] = {-1, -1, -1};     // what becomes fd 0, 1, 2; -1: inherit ours
    int error_pipe = -1;               // write end; carries errno when the start fails
    ParentDeath parent_death = ParentDeath::ignore;
    pid_t parent = 0; // our pid, taken before fork
    int fd_limit = 0; // for the fallback close loop
};

[[noreturn]] void write_errno_and_exit(int error_pipe, int error) {
    while (::write(error_pipe, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
    // Default dispositions, then nothing blocked: the launcher thread blocks
    // every signal, and an ignored signal would survive exec.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::sigaction(sig, &default_action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (plan.parent_death == ParentDeath::kill_child) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            write_errno_and_exit(plan.error_pipe, errno);
        // The parent may have died before the line above took effect; the
        // signal would then never come.
        if (::getppid() != plan.parent)
            ::_exit(127);
    }

    for (int target = 0; target < 3; ++target) {
        int source = plan.sources[target];
        if (source >= 0) {
            // Sources are all above 2, so dup2 never lands on a source still needed.
            if (::dup2(source, target) < 0)
                write_errno_and_exit(plan.error_pipe, errno);
        } else {
            int flags = ::fcntl(target, F_GETFD);
            if (flags >= 0 && (flags & FD_CLOEXEC))
                ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC);
        }
    }

    // Everything above the standard streams closes at exec: ours, and any
    // descriptor this program inherited without close-on-exec. Marking rather
    // than closing keeps the error pipe usable until exec.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < plan.fd_limit; ++fd)
            if (fd != plan.error_pipe)
                ::close(fd);
    }

    if (plan.working_dir && ::chdir(plan.working_dir) != 0)
        write_errno_and_exit(plan.error_pipe, errno);
    ::execve(plan.program, plan.argv, plan.envp);
    write_errno_and_exit(plan.error_pipe, errno);
}

// Moves a descriptor above the standard streams (close-on-exec kept), so
// that the child's dup2 onto 0-2 cannot overwrite it.
Result<Handle> above_standard_streams(Handle fd) {
    if (fd.get() > 2)
        return fd;
    Handle moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!moved.valid())
        return Error::from_errno(errno);
    return moved;
}

Result<Handle> open_null() {
    Handle null(::open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!null.valid())
        return Error::from_errno(errno);
    return above_standard_streams(std::move(null));
}

int fd_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1 << 16;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

pid_t wait_for_pid(pid_t pid) {
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Runs on the launcher thread.
Result<Process> spawn_here(const SpawnOptions& options) {
    if (options.stdin_mode == Stdio::pipe || options.stderr_mode == Stdio::pipe)
        return fail("only standard output can be a pipe");

    std::error_code ec;
    std::filesystem::path program = std::filesystem::absolute(options.program, ec);
    if (ec)
        return Error::from_errno(ec.value());
    std::string program_text = program.string();
    std::optional<std::string> working_dir;
    if (options.working_dir)
        working_dir = options.working_dir->string();

    std::vector<std::string> args;
    args.reserve(options.args.size() + 1);
    args.push_back(options.arg0.value_or(program_text));
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The child's ends of its standard streams, and the read end we keep.
    Handle null;
    Handle stdout_child_end;
    Handle stdout_our_end;
    const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    int sources[3] = {-1, -1, -1};
    for (int target = 0; target < 3; ++target) {
        if (modes[target] == Stdio::null) {
            if (!null.valid()) {
                auto opened = open_null();
                if (!opened)
                    return opened.error();
                null = std::move(*opened);
            }
            sources[target] = null.get();
        } else if (modes[target] == Stdio::pipe) { // standard output
            auto made = make_pipe();
            if (!made)
                return made.error();
            auto child_end = above_standard_streams(std::move(made->write));
            if (!child_end)
                return child_end.error();
            stdout_child_end = std::move(*child_end);
            stdout_our_end = std::move(made->read);
            sources[target] = stdout_child_end.get();
        }
    }

    auto error_pipe = make_pipe();
    if (!error_pipe)
        return error_pipe.error();
    auto error_write = above_standard_streams(std::move(error_pipe->write));
    if (!error_write)
        return error_write.error();

    ChildPlan plan;
    plan.program = program_text.c_str();
    plan.argv = argv.data();
    plan.envp = environ; // inherited unchanged
    plan.working_dir = working_dir ? working_dir->c_str() : nullptr;
    std::copy(std::begin(sources), std::end(sources), std::begin(plan.sources));
    plan.error_pipe = error_write->get();
    plan.parent_death = options.parent_death;
    plan.parent = ::getpid();
    plan.fd_limit = fd_limit();

    pid_t pid = ::fork();
    if (pid < 0)
        return Error::from_errno(errno);
    if (pid == 0)
        run_child(plan);

    // Parent: drop the child's ends, then learn whether exec happened. The
    // error pipe's write end closes at exec, so a clean end of it is success.
    error_write->reset();
    null.reset();
    stdout_child_end.reset();
    int child_error = 0;
    auto got = read_some(error_pipe->read, reinterpret_cast<char*>(&child_error), sizeof child_error);
    if (!got || *got != 0) {
        wait_for_pid(pid);
        if (!got)
            return got.error();
        return Error::from_errno(*got == sizeof child_error ? child_error : EIO);
    }
    Process process(pid);
    process.stdout_pipe = std::move(stdout_our_end);
    return process;
}

// The thread that forks every child. Started by the first spawn(), never
// ends, never destroyed (so nothing it uses is torn down at exit while it
// waits). A child marked ParentDeath::kill_child therefore gets its signal
// only when the whole process is gone.
class Launcher {
public:
    using Task = std::packaged_task<Result<Process>()>;

    static Launcher& instance() {
        static Launcher* launcher = start();
        return *launcher;
    }

    void submit(Task task) {
        std::lock_guard lock(m_lock);
        m_tasks.push_back(std::move(task));
        m_wake.notify_one();
    }

private:
    static Launcher* start() {
        auto launcher = std::make_unique<Launcher>();
        // The thread starts with every signal blocked: it never runs a
        // signal handler, and process-wide signals go to other threads.
        sigset_t all;
        sigset_t previous;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &previous);
        try {
            std::thread([raw = launcher.get()] { raw->loop(); }).detach();
        } catch (...) {
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            throw;
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return launcher.release();
    }

    [[noreturn]] void loop() {
        for (;;) {
            Task task;
            {
                std::unique_lock lock(m_lock);
                m_wake.wait(lock, [&] { return !m_tasks.empty(); });
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Task> m_tasks;
};

} // namespace

Result<Process> spawn(const SpawnOptions& options) {
    Launcher* launcher = nullptr;
    try {
        launcher = &Launcher::instance();
    } catch (const std::system_error& error) {
        return Error::from_errno(error.code().value());
    }
    Launcher::Task task([&options] { return spawn_here(options); });
    auto result = task.get_future();
    launcher->submit(std::move(task));
    return result.get();
}

// ------------------------------------------------------------------ helpers

std::string program_file_name(std::string_view name) {
    return std::string(name);
}

} // namespace qm::os
