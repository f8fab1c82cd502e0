// A scripted stand-in for Tor, started by the supervisor in tests.
//
// First it records how it was started into the file named by
// FAKE_TOR_RECORD (written whole, then renamed into place, so a reader never
// sees half of it): its arguments, working folder, pid, parent pid, the
// descriptors it has open, what 0, 1 and 2 point to, and its signal mask.
// Then it plays the script in the file named by FAKE_TOR_SCRIPT, one command
// a line:
//
//   line TEXT       writes TEXT and a line feed to standard output
//   bytes TEXT      writes TEXT with \n \r \\ and \xHH escapes, nothing added
//   sleep MS        waits MS milliseconds
//   close-stdout    closes standard output and goes on
//   wait-for PATH   waits until PATH exists
//   exit CODE       ends with status CODE
//   hang            waits until killed
//
// With no script, or at its end, it exits with status 0.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string link_target(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (length < 0)
        return "closed";
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string open_descriptors() {
    std::string list;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return "unknown";
    std::vector<int> fds;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir))
            fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds)
        list += (list.empty() ? "" : " ") + std::to_string(fd);
    return list;
}

std::string status_field(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return "unknown";
}

// Read before anything is opened, so the record shows what we were given.
std::string record_text(int argc, char** argv) {
    std::ostringstream out;
    out << "fds=" << open_descriptors() << "\n";
    for (int fd = 0; fd < 3; ++fd)
        out << "fd" << fd << "=" << link_target("/proc/self/fd/" + std::to_string(fd)) << "\n";
    char cwd[PATH_MAX];
    out << "cwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "unknown") << "\n";
    out << "pid=" << ::getpid() << "\n";
    out << "ppid=" << ::getppid() << "\n";
    out << "sigblk=" << status_field("SigBlk") << "\n";
    out << "sigign=" << status_field("SigIgn") << "\n";
    out << "argc=" << argc << "\n";
    for (int i = 0; i < argc; ++i)
        out << "arg" << i << "=" << argv[i] << "\n";
    return out.str();
}

void write_record(const std::string& text) {
    const char* path = std::getenv("FAKE_TOR_RECORD");
    if (!path)
        return;
    std::string temporary = std::string(path) + ".part";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << text;
    }
    std::rename(temporary.c_str(), path);
}

void write_out(const std::string& bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t put = ::write(1, data, left);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += put;
        left -= static_cast<std::size_t>(put);
    }
}

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char kind = text[++i];
        if (kind == 'n')
            out += '\n';
        else if (kind == 'r')
            out += '\r';
        else if (kind == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += kind;
    }
    return out;
}

[[noreturn]] void hang() {
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char** argv) {
    write_record(record_text(argc, argv));

    const char* script_path = std::getenv("FAKE_TOR_SCRIPT");
    if (!script_path)
        return 0;
    std::ifstream script(script_path);
    std::string line;
    while (std::getline(script, line)) {
        auto space = line.find(' ');
        std::string command = line.substr(0, space);
        std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "line") {
            write_out(argument + "\n");
        } else if (command == "bytes") {
            write_out(unescape(argument));
        } else if (command == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(argument)));
        } else if (command == "close-stdout") {
            ::close(1);
        } else if (command == "wait-for") {
            struct stat info {};
            while (::stat(argument.c_str(), &info) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (command == "exit") {
            return std::stoi(argument);
        } else if (command == "hang") {
            hang();
        } else if (!command.empty()) {
            std::fprintf(stderr, "fake_tor: unknown command %s\n", command.c_str());
            return 99;
        }
    }
    return 0;
}
