// What reading Tor's output costs when a line never ends: the bootstrap
// monitor reads a pipe that a writer thread fills, and the figures are the
// whole process's CPU time and peak memory.
//
//   bench_tor_output no-lf MIB     MIB MiB of bytes with no line feed
//   bench_tor_output err-line MIB  one "[err]" line of MIB MiB, then a bootstrap line
//
// Prints "cpu_s=… max_rss_kib=… status_chars=… progress=…".

#include "os/handle.hpp"
#include "shell/memory/memory_backend.hpp"
#include "tor/monitor.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

void write_stream(qm::os::Handle fd, const std::string& kind, std::size_t total) {
    std::string chunk(64 * 1024, 'x');
    if (kind == "err-line") {
        std::string head = "Dec 21 09:10:15.000 [err] ";
        (void)qm::os::write_all(fd, head.data(), head.size());
    }
    for (std::size_t sent = 0; sent < total; sent += chunk.size())
        if (!qm::os::write_all(fd, chunk.data(), std::min(chunk.size(), total - sent)))
            return;
    if (kind == "err-line") {
        std::string tail = "\nBootstrapped 5% (conn): Connecting to a relay\n";
        (void)qm::os::write_all(fd, tail.data(), tail.size());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const std::string kind = argv[1];
    const std::size_t total = std::strtoull(argv[2], nullptr, 10) * 1024 * 1024;

    auto tor = std::make_shared<qm::Tor>();
    qm::shell::Builder builder(
        std::make_unique<qm::shell::MemoryBackend>(qm::shell::MemoryBackend::Folders{}));
    builder.manage(qm::TorHandle(tor));
    auto built = std::move(builder).build(qm::shell::Context{});
    if (!built || !built->app)
        return 1;
    auto pipe = qm::os::make_pipe();
    if (!pipe)
        return 1;

    // Writer thread: plays Tor, then closes its end so the monitor finishes.
    std::thread writer(write_stream, std::move(pipe->write), kind, total);
    qm::monitor_bootstrap(*tor, built->app->handle(), std::move(pipe->read),
                          std::chrono::steady_clock::now());
    writer.join();

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("cpu_s=%.2f max_rss_kib=%ld status_chars=%zu progress=%d\n", cpu, usage.ru_maxrss,
                tor->status.get().size(), int(tor->progress.get()));
    return 0;
}
