// Runs a measurement in a forked child so that its peak resident set is its
// own, and hands a few numbers back through a pipe.
#ifndef L2SWATH_BENCH_CHILD_PROBE_H
#define L2SWATH_BENCH_CHILD_PROBE_H

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>

namespace l2bench {

constexpr int kProbeValues = 8;
using probe_values = std::array<double, kProbeValues>;

// fn runs in the child and fills the values; the parent returns them. A child
// that fails or dies makes this throw.
inline probe_values run_probe(const std::function<void(probe_values *)> &fn) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        close(fds[0]);
        probe_values v{};
        int status = 0;
        try {
            fn(&v);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "probe: %s\n", e.what());
            status = 1;
        }
        if (write(fds[1], v.data(), sizeof v) != static_cast<ssize_t>(sizeof v)) status = 1;
        close(fds[1]);
        _exit(status);
    }
    close(fds[1]);
    probe_values v{};
    const ssize_t got = read(fds[0], v.data(), sizeof v);
    close(fds[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (got != static_cast<ssize_t>(sizeof v) || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0)
        throw std::runtime_error("probe child failed");
    return v;
}

}  // namespace l2bench

#endif
