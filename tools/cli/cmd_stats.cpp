// l2swath stats: per-product counts and moments over whole granules.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "cli.h"
#include "stats_core.h"

namespace cli {

namespace {

constexpr int64_t UNITS_PER_FILE = 1000;  // progress units of one granule
constexpr int MAX_JOBS = 256;

struct job {
    pid_t pid = -1;
    int fd = -1;
    std::string out;
    bool done = false;
    int status = 0;
};

// The products of a granule that the reader converts; the others are named on
// stderr and skipped.
std::vector<std::string> convertible_products(const granule_desc &g) {
    std::vector<std::string> out;
    for (const auto &p : g.products) {
        if (p.convertible) {
            out.push_back(p.name);
        } else {
            std::fprintf(stderr,
                         "l2swath: skipping product \"%s\" of %s: stored as %s, which the reader "
                         "does not convert\n",
                         p.name.c_str(), g.path.c_str(), type_name(g.format, p.stored_type).c_str());
        }
    }
    return out;
}

// Runs fn(i) for every file in up to `jobs` worker processes; what each
// worker writes to its standard output goes to deliver(i, output, status) in
// input order.
int run_workers(size_t n, int jobs, const std::function<std::string(size_t)> &fn,
                const std::function<void(size_t, const std::string &, int)> &deliver, progress &bar) {
    std::vector<job> all(n);
    size_t next_start = 0, next_print = 0;
    int running = 0, result = EXIT_OK;
    while (next_print < n) {
        while (running < jobs && next_start < n) {
            int fds[2];
            if (pipe(fds) != 0)
                throw file_error(std::string("l2swath: cannot start a worker: ") + std::strerror(errno));
            std::fflush(stdout);
            std::fflush(stderr);
            pid_t pid = fork();
            if (pid < 0)
                throw file_error(std::string("l2swath: cannot start a worker: ") + std::strerror(errno));
            if (pid == 0) {
                close(fds[0]);
                dup2(fds[1], 1);
                close(fds[1]);
                int status = EXIT_OK;
                try {
                    std::fputs(fn(next_start).c_str(), stdout);
                } catch (const file_error &e) {
                    std::fprintf(stderr, "%s\n", e.what());
                    status = EXIT_FILE;
                }
                std::fflush(stdout);
                _exit(status);
            }
            close(fds[1]);
            all[next_start].pid = pid;
            all[next_start].fd = fds[0];
            ++next_start;
            ++running;
        }
        std::vector<pollfd> polls;
        std::vector<size_t> which;
        for (size_t i = 0; i < next_start; ++i)
            if (all[i].fd >= 0) {
                polls.push_back({all[i].fd, POLLIN, 0});
                which.push_back(i);
            }
        if (!polls.empty() && poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR)
            throw file_error(std::string("l2swath: waiting for workers: ") + std::strerror(errno));
        for (size_t k = 0; k < polls.size(); ++k) {
            if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            job &j = all[which[k]];
            char buf[65536];
            ssize_t got = read(j.fd, buf, sizeof buf);
            if (got > 0) {
                j.out.append(buf, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            close(j.fd);
            j.fd = -1;
            int ws = 0;
            waitpid(j.pid, &ws, 0);
            j.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
            j.done = true;
            --running;
            bar.advance(UNITS_PER_FILE);
        }
        while (next_print < n && all[next_print].done) {
            bar.finish();
            deliver(next_print, all[next_print].out, all[next_print].status);
            if (all[next_print].status != EXIT_OK) result = EXIT_FILE;
            ++next_print;
        }
    }
    return result;
}

}  // namespace

int cmd_stats(int argc, char **argv) {
    parsed_args a = parse_args(argc, argv,
                               {{"-p", "--products", true},
                                {nullptr, "--mask", true},
                                {"-j", "--jobs", true},
                                {nullptr, "--valid-range", false},
                                {nullptr, "--json", false},
                                {nullptr, "--csv", false},
                                {nullptr, "--total", false}});
    if (a.positional.empty()) throw usage_error("no FILE given");
    std::vector<std::string> names;
    stats_options opt;
    if (const std::string *v = a.value("--products")) {
        names = split_names(*v);
        if (names.empty()) throw usage_error("no products given (-p)");
    }
    if (const std::string *v = a.value("--mask")) {
        opt.masks = split_names(*v);
        if (opt.masks.empty()) throw usage_error("no flags given (--mask)");
    }
    opt.valid_range = a.has("--valid-range");
    int jobs = 1;
    if (const std::string *v = a.value("--jobs"))
        jobs = static_cast<int>(parse_int("--jobs", *v, 1, MAX_JOBS));
    if (a.has("--json") && a.has("--csv")) throw usage_error("--json and --csv exclude each other");
    const stats_format format = a.has("--json")  ? stats_format::json
                                : a.has("--csv") ? stats_format::csv
                                                 : stats_format::text;
    stats_report report(format, a.has("--total"));
    auto print = [](const std::string &text) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    };

    // Check every file, its products and the mask flags before reading anything.
    // With workers each one checks its own file, so that describing the granules
    // runs in parallel too; only the first is needed up front (the mapper set-up).
    const bool parallel = jobs > 1 && a.positional.size() > 1;
    auto checked = [&](const std::string &path) {
        granule_desc g = describe_granule(path);
        if (!names.empty()) resolve_products(g, names);
        check_mask_names(g, opt.masks);
        return g;
    };
    std::vector<granule_desc> files;
    for (const auto &f : a.positional) {
        files.push_back(checked(f));
        if (parallel) break;
    }
    if (jobs == 1) check_control_points(files);
    // One product list for every file when it was given (per-wavelength names
    // through the mapper of the first file); else each file's own products.
    std::vector<std::string> common;
    if (!names.empty()) common = prepare_reader(files[0], resolve_products(files[0], names));

    if (parallel) {
        progress bar(static_cast<int64_t>(a.positional.size()) * UNITS_PER_FILE);
        int status = run_workers(
            a.positional.size(), jobs,
            [&](size_t i) {
                try {
                    const granule_desc g = (i == 0) ? files[0] : checked(a.positional[i]);
                    return serialize(
                        stats_of(g, names.empty() ? convertible_products(g) : common, opt, nullptr));
                } catch (const file_error &e) {
                    // The worker reports the message on stderr and ends with status 1.
                    std::fputs(serialize(failed_stats(a.positional[i], e.what(), opt.masks)).c_str(), stdout);
                    throw;
                }
            },
            [&](size_t i, const std::string &out, int) {
                // A worker that ended without its result has said why on stderr.
                granule_stats g = failed_stats(a.positional[i], "no result", opt.masks);
                try {
                    if (!out.empty()) g = deserialize(out);
                } catch (const file_error &e) {
                    std::fprintf(stderr, "%s\n", e.what());
                }
                print(report.add(g));
            },
            bar);
        print(report.finish());
        return status;
    }
    progress bar(static_cast<int64_t>(files.size()) * UNITS_PER_FILE);
    int status = EXIT_OK;
    for (size_t i = 0; i < files.size(); ++i) {
        granule_stats g;
        try {
            g = stats_of(files[i], names.empty() ? convertible_products(files[i]) : common, opt, &bar);
        } catch (const file_error &e) {
            bar.finish();
            std::fflush(stdout);
            std::fprintf(stderr, "%s\n", e.what());
            g = failed_stats(files[i].path, e.what(), opt.masks);
            status = EXIT_FILE;
        }
        bar.finish();
        print(report.add(g));
    }
    print(report.finish());
    return status;
}

}  // namespace cli
