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

namespace cli {

namespace {

constexpr int64_t UNITS_PER_FILE = 1000;  // progress units of one granule
constexpr int MAX_JOBS = 256;

struct accumulator {
    int64_t values = 0, valid = 0, nan = 0, masked = 0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    // Sums of the values less the first one: as steady as running moments
    // for data like these, without a division per value (which made stats
    // slower than the line reads themselves).
    double shift = 0, sum = 0, sum2 = 0;

    void add(float v) {
        double x = v;
        if (valid == 0) shift = x;
        ++valid;
        double d = x - shift;
        sum += d;
        sum2 += d * d;
        if (x < min) min = x;
        if (x > max) max = x;
    }
    double mean() const { return shift + sum / static_cast<double>(valid); }
    double variance() const {
        double m = sum / static_cast<double>(valid);
        return std::max(0.0, sum2 / static_cast<double>(valid) - m * m);
    }
};

std::string number(double v, bool have) {
    if (!have) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// The statistics of one granule as the text block that stats prints.
std::string stats_of(const granule_desc &g, const std::vector<std::string> &products,
                     const std::vector<std::string> &masks, progress *bar) {
    swath_reader sr(g, products);
    const l2prod_struct &rec = sr.record();
    const uint32_t mask = flag_mask(rec.flag_names, masks);
    const auto &cols = sr.columns();
    std::vector<accumulator> acc(cols.size());
    int64_t reported = 0;
    for (int32_t r = 0; r < rec.n_lines; ++r) {
        sr.read(r);
        for (size_t c = 0; c < cols.size(); ++c) {
            accumulator &a = acc[c];
            for (int32_t p = 0; p < rec.n_pixels; ++p) {
                ++a.values;
                float v = sr.value(cols[c], p);
                if (mask && rec.l2_flags && (static_cast<uint32_t>(rec.l2_flags[p]) & mask))
                    ++a.masked;
                else if (std::isnan(v))
                    ++a.nan;
                else
                    a.add(v);
            }
        }
        if (bar) {
            int64_t now = UNITS_PER_FILE * (r + 1) / rec.n_lines;
            bar->advance(now - reported);
            reported = now;
        }
    }
    if (bar) bar->advance(UNITS_PER_FILE - reported);

    std::vector<std::vector<std::string>> rows;
    rows.push_back({"product", "values", "valid", "nan", "masked", "min", "max", "mean", "std", "units"});
    for (size_t c = 0; c < cols.size(); ++c) {
        const accumulator &a = acc[c];
        bool have = a.valid > 0;
        double sd = have ? std::sqrt(a.variance()) : 0;
        rows.push_back({cols[c].name, std::to_string(a.values), std::to_string(a.valid),
                        std::to_string(a.nan), std::to_string(a.masked), number(a.min, have),
                        number(a.max, have), number(have ? a.mean() : 0, have), number(sd, have),
                        cols[c].units.empty() ? "-" : cols[c].units});
    }
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto &row : rows)
        for (size_t k = 0; k < row.size(); ++k) width[k] = std::max(width[k], row[k].size());
    std::string out = g.path + "\n";
    if (!masks.empty()) out += "  mask: " + join(masks, ",") + "\n";
    for (const auto &row : rows) {
        std::string line = " ";
        for (size_t k = 0; k < row.size(); ++k) {
            // Names and units to the left, numbers to the right.
            bool left = k == 0 || k + 1 == row.size();
            std::string pad(width[k] - row[k].size(), ' ');
            line += " " + (left ? row[k] + (k + 1 == row.size() ? "" : pad) : pad + row[k]);
        }
        out += line + "\n";
    }
    return out;
}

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

// Runs fn(i) for every file in up to `jobs` worker processes; each worker's
// standard output (the library's messages included) is printed in input order.
int run_workers(size_t n, int jobs, const std::function<std::string(size_t)> &fn, progress &bar) {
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
            if (next_print) std::fputs("\n", stdout);
            std::fputs(all[next_print].out.c_str(), stdout);
            std::fflush(stdout);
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
                                {nullptr, "--threads", true}});
    if (a.positional.empty()) throw usage_error("no FILE given");
    std::vector<std::string> names, masks;
    if (const std::string *v = a.value("--products")) {
        names = split_names(*v);
        if (names.empty()) throw usage_error("no products given (-p)");
    }
    if (const std::string *v = a.value("--mask")) {
        masks = split_names(*v);
        if (masks.empty()) throw usage_error("no flags given (--mask)");
    }
    int jobs = 1;
    if (const std::string *v = a.value("--jobs"))
        jobs = static_cast<int>(parse_int("--jobs", *v, 1, MAX_JOBS));
    apply_decode_threads(a, jobs > 1 ? std::min<size_t>(size_t(jobs), a.positional.size()) : 1);

    // Check every file, its products and the mask flags before reading anything.
    // With workers each one checks its own file, so that describing the granules
    // runs in parallel too; only the first is needed up front (the mapper set-up).
    const bool parallel = jobs > 1 && a.positional.size() > 1;
    auto checked = [&](const std::string &path) {
        granule_desc g = describe_granule(path);
        if (!names.empty()) resolve_products(g, names);
        check_mask_names(g, masks);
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
        return run_workers(
            a.positional.size(), jobs,
            [&](size_t i) {
                const granule_desc g = (i == 0) ? files[0] : checked(a.positional[i]);
                return stats_of(g, names.empty() ? convertible_products(g) : common, masks, nullptr);
            },
            bar);
    }
    progress bar(static_cast<int64_t>(files.size()) * UNITS_PER_FILE);
    for (size_t i = 0; i < files.size(); ++i) {
        std::string block =
            stats_of(files[i], names.empty() ? convertible_products(files[i]) : common, masks, &bar);
        bar.finish();
        if (i) std::fputs("\n", stdout);
        std::fputs(block.c_str(), stdout);
        std::fflush(stdout);
    }
    return EXIT_OK;
}

}  // namespace cli
