// l2swath bin: Level-3 binning of granules into a binned file, and the merge
// of binned files, which splits binning into independent runs and one
// reduction.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "binned_file.h"
#include "cli.h"
#include "dataset_access.h"
#include "expand3D.h"
#include "footprint.h"

// The binner's parameter record, which the expansion passes along unread.
struct input_struct {};

namespace cli {

namespace {

constexpr int64_t UNITS_PER_FILE = 1000;  // progress units of one granule
constexpr int MAX_JOBS = 256;
constexpr int32_t DEFAULT_ROWS = 2160;
constexpr size_t UNITS_BUFFER = 258;  // what getL3units may write
constexpr const char *UNDEFINED_UNITS = "undefined";

// How a worker ends: the granule binned into its partial file, outside the
// time window, or refused with a message of its own.
constexpr int WORKER_BINNED = 0;
constexpr int WORKER_OUTSIDE = 3;
constexpr int WORKER_REPORTED = 4;

[[noreturn]] void fail(const std::string &msg) { throw file_error("l2swath: " + msg); }

// What every granule of a run is binned with.
struct bin_setup {
    std::vector<std::string> products;  // the list every granule is opened with
    std::vector<bool> limited;          // the product's valid range applies
    std::vector<std::string> masks;
    bool area = false;
    bool per_wavelength = false;  // products read through the mapper's slices
    int32_t rows = DEFAULT_ROWS;
    std::string start, end;  // ISO 8601 UTC; empty: open
};

// Checks a granule before it is opened: readable, a swath granule, its
// products and mask flags there. Throws file_error.
granule_desc checked(const std::string &path, const std::vector<std::string> &products, const bin_setup &s) {
    granule_desc g = describe_granule(path);
    resolve_products(g, products);
    check_mask_names(g, s.masks);
    if (s.per_wavelength && g.format != file_format::netcdf4)
        fail("per-wavelength products need netCDF4 granules; " + path + " is HDF4");
    return g;
}

// The reader ends the process on a line whose neighbours are both of other
// detectors when it computes footprints; such a granule is refused first.
void check_area_lines(const l2prod_struct &rec) {
    const std::string path = rec.file_name;
    if (rec.n_lines < 2 || rec.n_pixels < 2)
        fail("cannot bin " + path + " by area: footprints need at least two lines of two pixels");
    auto adjacent = [&](int32_t a, int32_t b) {
        if (!rec.line_detnum) return true;
        const int d = rec.line_detnum[a] - rec.line_detnum[b];
        return d >= -1 && d <= 1;
    };
    for (int32_t r = 0; r < rec.n_lines; ++r) {
        if (r > 0 && adjacent(r - 1, r)) continue;
        if (r + 1 < rec.n_lines && adjacent(r + 1, r)) continue;
        fail("cannot bin " + path + " by area: line " + std::to_string(r) +
             " has no neighbouring line of its own or the next detector");
    }
}

// Units of a product through getL3units, which takes the caller's records
// indexed by file index: this process keeps one record at a time.
std::string units_of(const l2prod_struct &rec, const std::string &name) {
    std::vector<l2prod_struct> records(static_cast<size_t>(rec.file_index) + 1);
    records[rec.file_index] = rec;
    std::vector<char> text(name.begin(), name.end());
    text.push_back('\0');
    char units[UNITS_BUFFER] = {0};
    getL3units(records.data(), rec.file_index, text.data(), units);
    return std::strcmp(units, UNDEFINED_UNITS) == 0 ? "" : units;
}

// Units of a product of a granule's description, as getL3units reads them.
std::string described_units(const granule_desc &g, const std::string &name) {
    const product_desc *p = g.find(name);
    if (!p && name.rfind('_') != std::string::npos) p = g.find(name.substr(0, name.rfind('_')));
    return p && p->has_units ? p->units : "";
}

// Bins granules, one at a time and each read whole, into one binned result.
class granule_binner {
   public:
    granule_binner(const bin_setup &s, l2bin::binned &out)
        : s_(s), out_(out), weights_(out.acc.grid()), lo_(s.products.size()), hi_(s.products.size()) {}

    // Bins a checked granule; false when it lies outside the time window.
    // Throws file_error, before anything of it is added, for a granule that
    // cannot be binned with the others.
    bool add(const granule_desc &g, progress *bar);

   private:
    void prepare(const granule_desc &g, const l2prod_struct &rec);

    const bin_setup &s_;
    l2bin::binned &out_;
    l2bin::area_weights weights_;
    std::vector<float> lo_, hi_;  // values admitted
    bool prepared_ = false;       // units and ranges taken from a granule
    std::optional<granule_desc> control_;
    std::vector<size_t> valid_;
    std::vector<double> values_;
};

void granule_binner::prepare(const granule_desc &g, const l2prod_struct &rec) {
    std::vector<l2bin::product_info> &info = out_.info.products;
    if (prepared_) {
        for (size_t k = 0; k < info.size(); ++k) {
            const std::string u = described_units(g, s_.products[k]);
            if (u != info[k].units)
                fail("cannot bin " + g.path + ": units of " + info[k].name + " differ: \"" + info[k].units +
                     "\" against \"" + u + "\"");
        }
        return;
    }
    std::vector<std::string> names, l2names;
    std::vector<int32_t> flags;
    std::vector<float> mins, maxs;
    set_prodname_3d_to_tilegrid(input_struct{}, s_.products, rec, names, l2names, flags, mins, maxs);
    for (size_t k = 0; k < info.size(); ++k) {
        info[k].units = units_of(rec, s_.products[k]);
        if (s_.limited[k]) {
            info[k].min = mins[k];
            info[k].max = maxs[k];
        } else {
            info[k].min = -FLT_MAX;
            info[k].max = FLT_MAX;
        }
        lo_[k] = info[k].min;
        hi_[k] = info[k].max;
    }
    prepared_ = true;
}

bool granule_binner::add(const granule_desc &g, progress *bar) {
    if (g.control_points) {
        if (control_)
            check_control_points({*control_, g});
        else
            control_ = g;
    }
    swath_reader sr(g, s_.products);
    const l2prod_struct &rec = sr.record();
    const std::string t0 = iso_time(rec.start_year, rec.start_day, rec.start_msec);
    const std::string t1 = iso_time(rec.end_year, rec.end_day, rec.end_msec);
    if ((!s_.start.empty() && t1 < s_.start) || (!s_.end.empty() && t0 >= s_.end)) {
        if (bar) bar->advance(UNITS_PER_FILE);
        return false;
    }
    const auto &cols = sr.columns();
    if (cols.size() != s_.products.size())
        fail("cannot bin " + g.path + ": the reader holds " + std::to_string(cols.size()) +
             " values per pixel for " + std::to_string(s_.products.size()) + " products");
    if (s_.area) check_area_lines(rec);
    prepare(g, rec);

    const uint32_t mask = flag_mask(rec.flag_names, s_.masks);
    const int32_t *flags = mask ? rec.l2_flags : nullptr;
    l2bin::accumulator &acc = out_.acc;
    const l2bin::grid &grid = acc.grid();
    const size_t np = cols.size();
    acc.begin_granule();
    int64_t reported = 0;
    for (int32_t r = 0; r < rec.n_lines; ++r) {
        // A line whose control points failed has no positions to bin by.
        const bool located = sr.read(r);
        int64_t last_bin = l2bin::NO_BIN;
        size_t last_slot = 0;
        for (int32_t p = 0; located && p < rec.n_pixels; ++p) {
            if (flags && (static_cast<uint32_t>(flags[p]) & mask)) continue;
            valid_.clear();
            values_.clear();
            for (size_t k = 0; k < np; ++k) {
                const float v = sr.value(cols[k], p);
                if (v >= lo_[k] && v <= hi_[k]) {  // neither NaN nor infinite, within the range
                    valid_.push_back(k);
                    values_.push_back(v);
                }
            }
            if (valid_.empty()) continue;
            if (!s_.area) {
                const int64_t bin = grid.bin(rec.latitude[p], rec.longitude[p]);
                if (bin == l2bin::NO_BIN) continue;
                // Neighbouring pixels mostly share a bin: one look-up for them.
                if (bin != last_bin) {
                    last_slot = acc.touch(bin);
                    last_bin = bin;
                }
                for (size_t j = 0; j < valid_.size(); ++j) acc.add_to_slot(last_slot, valid_[j], values_[j]);
                continue;
            }
            const l2bin::quad q =
                l2bin::pixel_quad(rec.area_lat1, rec.area_lon1, rec.area_lat2, rec.area_lon2, p);
            for (const l2bin::bin_weight &w : weights_.compute(q)) {
                const size_t slot = acc.touch(w.bin);
                for (size_t j = 0; j < valid_.size(); ++j)
                    acc.add_to_slot(slot, valid_[j], values_[j], w.weight);
            }
        }
        if (bar) {
            const int64_t now = UNITS_PER_FILE * (r + 1) / rec.n_lines;
            bar->advance(now - reported);
            reported = now;
        }
    }
    if (bar) bar->advance(UNITS_PER_FILE - reported);
    out_.info.inputs.push_back(g.path);
    out_.info.add_time(t0, t1);
    return true;
}

// "--start" and "--end": ISO 8601 date-times, kept as the UTC text that the
// granules' times are compared with (the same form sorts as time does).
std::string parse_time(const std::string &option, const std::string &text) {
    int32_t y = 0, d = 0, ms = 0;
    if (text.empty() || isodate2ydmsec(text.c_str(), &y, &d, &ms) != 0)
        throw usage_error(option + " wants an ISO 8601 date and time such as 2024-03-05T10:20:30Z, not \"" +
                          text + "\"");
    return iso_time(y, d, ms);
}

// The text after "=" of a product entry that create_min_max_values would end
// the process on: a range of three or more ":"-separated parts.
bool unparsable_range(const std::string &entry) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) return false;
    size_t a = entry.find_first_not_of('=', eq);
    if (a == std::string::npos) return false;
    const std::string range = entry.substr(a, entry.find('=', a) - a);
    int runs = 0;
    for (size_t k = 0; k < range.size(); ++k)
        if (range[k] == ':' && (k == 0 || range[k - 1] != ':')) ++runs;
    return runs >= 2;
}

// The product entries of -p: bare names, and which of them gave a range.
// The ranges themselves are the expansion's (create_min_max_values); a
// wrong one is a usage error here, before any file is read.
std::vector<std::string> bare_names(const std::vector<std::string> &entries, std::set<std::string> &ranged) {
    for (const std::string &e : entries)
        if (unparsable_range(e))
            throw usage_error("-p: cannot parse the range of \"" + e + "\" (NAME=MIN:MAX)");
    // Entry by entry, so that a bound that is not a number is named.
    std::vector<std::string> names;
    for (const std::string &e : entries) {
        try {
            names.push_back(create_min_max_values({e}).at(0));
        } catch (const std::exception &) {
            throw usage_error("-p: the range of \"" + e + "\" is not two numbers (NAME=MIN:MAX)");
        }
    }
    std::set<std::string> seen;
    for (size_t k = 0; k < names.size(); ++k) {
        if (!seen.insert(names[k]).second)
            throw usage_error("-p: product \"" + names[k] + "\" is given twice");
        if (entries[k].find('=') != std::string::npos) ranged.insert(names[k]);
    }
    return names;
}

// The list every granule is opened with: through the mapper of the first
// granule when it is a netCDF4 one (whole 3D products become their
// per-wavelength names), else the names themselves.
void set_up_products(const granule_desc &first, const std::vector<std::string> &entries,
                     const std::vector<std::string> &names, const std::set<std::string> &ranged,
                     bool valid_range, bin_setup &s) {
    for (const product_request &r : resolve_products(first, names)) {
        const product_desc *p = first.find(r.name);
        const bool whole_3d = r.wavelength == 0 && p && p->rank == 3;
        if (first.format != file_format::netcdf4 && r.wavelength != 0)
            fail("per-wavelength products such as \"" + r.name + "\" need a netCDF4 granule; " + first.path +
                 " is HDF4");
        if (first.format != file_format::netcdf4 && whole_3d)
            fail("3D product \"" + r.name +
                 "\" is binned per wavelength, which needs a netCDF4 first granule; " + first.path +
                 " is HDF4");
        if (whole_3d && r.name.find('_') != std::string::npos)
            fail("3D product \"" + r.name +
                 "\" cannot be binned per wavelength: its name holds an underscore");
        s.per_wavelength = s.per_wavelength || whole_3d || r.wavelength != 0;
    }
    if (first.format == file_format::netcdf4) {
        // With a mapper the reader handles the flags only when asked to.
        set_l2_flags_use("l2_flags");
        std::string list = join(entries, ",");
        try {
            set_mapper(first.path, list, s.products);
        } catch (const std::exception &e) {
            fail(first.path + ": cannot set up the products: " + e.what());
        }
    } else {
        s.products = names;
    }
    std::set<std::string> seen;
    for (const std::string &n : s.products) {
        if (!seen.insert(n).second) throw usage_error("-p: product \"" + n + "\" is given twice");
        // A per-wavelength name of an expanded product has the product's range.
        const size_t us = n.rfind('_');
        const bool own =
            ranged.count(n) || (us != std::string::npos && !std::count(names.begin(), names.end(), n) &&
                                ranged.count(n.substr(0, us)));
        s.limited.push_back(own || valid_range);
    }
}

// The directory beside OUT where workers leave their partial grids.
class work_dir {
   public:
    explicit work_dir(const std::string &out) {
        std::string tmpl = out + ".jobs-XXXXXX";
        if (!mkdtemp(&tmpl[0])) fail("cannot write " + out + ": " + std::strerror(errno));
        path_ = tmpl;
    }
    ~work_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(size_t i, const char *ext) const { return path_ + "/" + std::to_string(i) + ext; }

   private:
    std::string path_;
};

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Describes a worker that did not end on its own terms.
std::string worker_end(int ws) {
    if (WIFSIGNALED(ws))
        return "its worker was killed by signal " + std::to_string(WTERMSIG(ws)) + " (" +
               strsignal(WTERMSIG(ws)) + ")";
    return "its worker ended with status " + std::to_string(WEXITSTATUS(ws));
}

// Bins one granule in a forked worker: messages go to `log`, the partial grid
// to `part`; the exit status says how it went.
[[noreturn]] void run_worker(const std::string &path, const granule_desc *desc, const bin_setup &s,
                             const l2bin::binned_info &info, const std::string &part,
                             const std::string &log) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        dup2(fd, 1);  // the library's messages too
        dup2(fd, 2);
        close(fd);
    }
    int status = WORKER_BINNED;
    try {
        const granule_desc g = desc ? *desc : checked(path, s.products, s);
        l2bin::binned b(s.rows, info);
        granule_binner binner(s, b);
        if (binner.add(g, nullptr))
            l2bin::write_binned(part, b);
        else
            status = WORKER_OUTSIDE;
    } catch (const file_error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = WORKER_REPORTED;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "l2swath: cannot bin %s: %s\n", path.c_str(), e.what());
        status = WORKER_REPORTED;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

// The granules from `first` on, each binned in a worker process of its own
// (up to `jobs` at a time) into a partial grid, merged in input order into
// `total`; each worker's messages are printed in that order too. Returns the
// number of granules that failed.
int bin_in_workers(const std::vector<std::string> &paths, size_t first, const granule_desc &first_desc,
                   const bin_setup &s, const l2bin::binned_info &info, int jobs, const std::string &out,
                   std::optional<l2bin::binned> &total) {
    const work_dir dir(out);
    const size_t n = paths.size();
    progress bar(static_cast<int64_t>(n - first) * UNITS_PER_FILE);
    std::map<pid_t, size_t> running;
    std::vector<int> ended(n, -1);  // wait status of each granule's worker
    size_t next_start = first, next_merge = first;
    int failed = 0;
    while (next_merge < n) {
        while (static_cast<int>(running.size()) < jobs && next_start < n) {
            const size_t i = next_start++;
            std::fflush(stdout);
            std::fflush(stderr);
            const pid_t pid = fork();
            if (pid < 0) fail(std::string("cannot start a worker: ") + std::strerror(errno));
            if (pid == 0)
                run_worker(paths[i], i == first ? &first_desc : nullptr, s, info, dir.file(i, ".nc"),
                           dir.file(i, ".log"));
            running[pid] = i;
        }
        int ws = 0;
        const pid_t pid = waitpid(-1, &ws, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            fail(std::string("waiting for workers: ") + std::strerror(errno));
        }
        auto it = running.find(pid);
        if (it == running.end()) continue;
        ended[it->second] = ws;
        running.erase(it);
        bar.advance(UNITS_PER_FILE);
        for (; next_merge < n && ended[next_merge] != -1; ++next_merge) {
            const size_t i = next_merge;
            const int w = ended[i];
            const std::string log = read_file(dir.file(i, ".log"));
            bar.finish();
            std::fputs(log.c_str(), stderr);
            if (WIFEXITED(w) && WEXITSTATUS(w) == WORKER_OUTSIDE) continue;
            if (!WIFEXITED(w) || WEXITSTATUS(w) != WORKER_BINNED) {
                if (!WIFEXITED(w) || WEXITSTATUS(w) != WORKER_REPORTED)
                    std::fprintf(stderr, "l2swath: cannot bin %s: %s\n", paths[i].c_str(),
                                 worker_end(w).c_str());
                ++failed;
                continue;
            }
            try {
                l2bin::binned part = l2bin::read_binned(dir.file(i, ".nc"));
                if (total)
                    l2bin::merge_binned(*total, part);
                else
                    total.emplace(std::move(part));
            } catch (const l2bin::error &e) {
                std::fprintf(stderr, "l2swath: cannot bin %s: %s\n", paths[i].c_str(), e.what());
                ++failed;
            }
            std::remove(dir.file(i, ".nc").c_str());
        }
    }
    return failed;
}

// Reports a granule that cannot be binned; the others go on.
void report(const file_error &e, progress *bar) {
    if (bar) bar->finish();
    std::fprintf(stderr, "%s\n", e.what());
}

int merge_binned_files(const parsed_args &a) {
    for (const char *opt : {"--products", "--rows", "--mask", "--valid-range", "--area", "--start", "--end",
                            "--jobs", "--threads"})
        if (a.has(opt))
            throw usage_error(std::string("--merge adds up binned files: ") + opt + " does not apply");
    if (a.positional.empty()) throw usage_error("no BINNED files given");
    const std::string *out = a.value("--output");
    if (!out || out->empty()) throw usage_error("no output file given (-o)");
    try {
        l2bin::merge_files(a.positional, *out);
    } catch (const l2bin::error &e) {
        throw file_error(e.what());
    }
    std::printf("%s\n", out->c_str());
    return EXIT_OK;
}

}  // namespace

int cmd_bin(int argc, char **argv) {
    parsed_args a = parse_args(argc, argv,
                               {{nullptr, "--merge", false},
                                {"-o", "--output", true},
                                {"-p", "--products", true},
                                {nullptr, "--rows", true},
                                {nullptr, "--mask", true},
                                {nullptr, "--valid-range", false},
                                {nullptr, "--area", false},
                                {nullptr, "--start", true},
                                {nullptr, "--end", true},
                                {"-j", "--jobs", true},
                                {nullptr, "--threads", true}});
    if (a.has("--merge")) return merge_binned_files(a);

    if (a.positional.empty()) throw usage_error("no FILE given");
    const std::string *out = a.value("--output");
    if (!out || out->empty()) throw usage_error("no output file given (-o)");
    const std::string *plist = a.value("--products");
    std::vector<std::string> entries = plist ? split_names(*plist) : std::vector<std::string>{};
    if (entries.empty()) throw usage_error("no products given (-p)");
    bin_setup s;
    if (const std::string *v = a.value("--rows")) {
        s.rows = static_cast<int32_t>(parse_int("--rows", *v, 2, l2bin::grid::MAX_ROWS));
        if (s.rows % 2 != 0) throw usage_error("--rows wants an even number of rows, not \"" + *v + "\"");
    }
    if (const std::string *v = a.value("--mask")) {
        s.masks = split_names(*v);
        if (s.masks.empty()) throw usage_error("no flags given (--mask)");
    }
    s.area = a.has("--area");
    if (const std::string *v = a.value("--start")) s.start = parse_time("--start", *v);
    if (const std::string *v = a.value("--end")) s.end = parse_time("--end", *v);
    if (!s.start.empty() && !s.end.empty() && !(s.start < s.end))
        throw usage_error("--start must come before --end");
    int jobs = 1;
    if (const std::string *v = a.value("--jobs"))
        jobs = static_cast<int>(parse_int("--jobs", *v, 1, MAX_JOBS));
    const std::vector<std::string> &paths = a.positional;
    apply_decode_threads(a, jobs > 1 ? std::min<size_t>(size_t(jobs), paths.size()) : 1);
    std::set<std::string> given;
    for (const std::string &p : paths)
        if (!given.insert(p).second) throw usage_error(p + " is given twice");
    std::set<std::string> ranged;
    const std::vector<std::string> names = bare_names(entries, ranged);
    // Found out before the work, not after it.
    const size_t slash = out->rfind('/');
    const std::string out_dir = slash == std::string::npos ? "." : slash == 0 ? "/" : out->substr(0, slash);
    if (access(out_dir.c_str(), W_OK) != 0) fail("cannot write " + *out + ": " + std::strerror(errno));

    // The first usable granule sets up the products.
    int failed = 0;
    size_t first = 0;
    std::optional<granule_desc> first_desc;
    for (; first < paths.size() && !first_desc; ++first) {
        try {
            first_desc = checked(paths[first], names, s);
        } catch (const file_error &e) {
            report(e, nullptr);
            ++failed;
        }
    }
    if (!first_desc) fail("nothing binned: no granule could be read");
    --first;
    set_up_products(*first_desc, entries, names, ranged, a.has("--valid-range"), s);
    if (s.area) enableL2PixelArea(1);

    l2bin::binned_info info;
    for (const std::string &p : s.products) info.products.push_back({p, "", 0, 0});
    info.weighting = s.area ? "area" : "centre";
    info.mask = join(s.masks, ",");
    std::optional<l2bin::binned> total;
    if (jobs > 1 && paths.size() - first > 1) {
        failed += bin_in_workers(paths, first, *first_desc, s, info, jobs, *out, total);
    } else {
        total.emplace(s.rows, info);
        granule_binner binner(s, *total);
        progress bar(static_cast<int64_t>(paths.size() - first) * UNITS_PER_FILE);
        for (size_t i = first; i < paths.size(); ++i) {
            try {
                binner.add(i == first ? *first_desc : checked(paths[i], s.products, s), &bar);
            } catch (const file_error &e) {
                report(e, &bar);
                bar.advance(UNITS_PER_FILE);
                ++failed;
            }
        }
    }
    if (!total || total->info.inputs.empty())
        fail(std::string("nothing binned: no granule ") +
             (s.start.empty() && s.end.empty() ? "could be read"
                                               : "that could be read lies within --start and --end"));
    try {
        l2bin::write_binned(*out, *total);
    } catch (const l2bin::error &e) {
        throw file_error(e.what());
    }
    std::printf("%s\n", out->c_str());
    return failed ? EXIT_FILE : EXIT_OK;
}

}  // namespace cli
