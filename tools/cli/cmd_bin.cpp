// l2swath bin: Level-3 binning of granules into a binned file, and the merge
// of binned files, which splits binning into independent runs and one
// reduction.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "binned_file.h"
#include "cli.h"
#include "dataset_access.h"
#include "expand3D.h"
#include "footprint.h"
#include "supervisor.h"

// The binner's parameter record, which the expansion passes along unread.
struct input_struct {};

namespace cli {

namespace {

constexpr int64_t UNITS_PER_FILE = 1000;  // progress units of one granule
constexpr int32_t DEFAULT_ROWS = 2160;
constexpr size_t UNITS_BUFFER = 258;  // what getL3units may write
constexpr const char *UNDEFINED_UNITS = "undefined";

[[noreturn]] void fail(const std::string &msg) { throw file_error("l2swath: " + msg); }

// What every granule of a run is binned with.
struct bin_setup {
    std::vector<std::string> products;  // the list every granule is opened with
    std::vector<bool> limited;          // the product's valid range applies
    std::vector<bool> own_range;        // given with -p NAME=MIN:MAX
    std::vector<std::string> masks;
    bool area = false;
    bool per_wavelength = false;  // products read through the mapper's slices
    int32_t rows = DEFAULT_ROWS;
    std::string start, end;  // ISO 8601 UTC; empty: open
};

// Checks a granule before it is opened: readable, a swath granule, its
// products and mask flags there. Throws file_error.
void check(const granule_desc &g, const std::vector<std::string> &products, const bin_setup &s) {
    resolve_products(g, products);
    check_mask_names(g, s.masks);
    if (s.per_wavelength && g.format != file_format::netcdf4)
        fail("per-wavelength products need netCDF4 granules; " + g.path + " is HDF4");
}

granule_desc checked(const std::string &path, const std::vector<std::string> &products, const bin_setup &s) {
    granule_desc g = describe_granule(path);
    check(g, products, s);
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

// The product of a granule's description behind a binned name: itself, or
// the 3D product of a per-wavelength name.
const product_desc *described(const granule_desc &g, const std::string &name) {
    const product_desc *p = g.find(name);
    if (!p && name.rfind('_') != std::string::npos) p = g.find(name.substr(0, name.rfind('_')));
    return p;
}

// Units of a product of a granule's description, as getL3units reads them.
std::string described_units(const granule_desc &g, const std::string &name) {
    const product_desc *p = described(g, name);
    return p && p->has_units ? p->units : "";
}

// The ends of a product's range that the granule gives ("valid_min",
// "valid_max" as the reader's values), over the catalogue's; one range for
// the whole run, from the first granule binned.
void file_range(const granule_desc &g, const std::string &name, float &lo, float &hi) {
    const product_desc *p = described(g, name);
    if (!p) return;
    float a, b;
    valid_range_of(*p, a, b);
    if (std::isfinite(a)) lo = a;
    if (std::isfinite(b)) hi = b;
}

// What admits a value of a product, in locals that a loop keeps in registers.
struct admission {
    const float *data;  // the line's values of the product, `stride` apart
    size_t stride;
    float lo, hi;
    const float *missing;
    size_t n_missing;
};

// Bins granules, one at a time and each read whole, into one binned result.
class granule_binner {
   public:
    granule_binner(const bin_setup &s, l2bin::binned &out)
        : s_(s), out_(out), weights_(out.acc.grid()), lo_(s.products.size()), hi_(s.products.size()) {}

    // Bins a checked granule, listed as `name`; false when it lies outside
    // the time window. Throws file_error, before anything of it is added, for
    // a granule that cannot be binned with the others.
    bool add(const granule_desc &g, const std::string &name, progress *bar);

   private:
    void prepare(const granule_desc &g, const l2prod_struct &rec);
    void admit_line(const swath_reader &sr);
    void mark_line(const int32_t *flags, uint32_t mask, int32_t n);
    template <size_t NP>
    void bin_pixels(const l2prod_struct &rec, const l2bin::bin_locator &locate);
    l2bin::accumulator::totals *totals_of(int64_t bin);
    struct reached;
    l2bin::accumulator::totals *reach(reached &r, int64_t bin);
    template <size_t NP>
    void bin_footprints(const l2prod_struct &rec);
    void weigh_observations();

    const bin_setup &s_;
    l2bin::binned &out_;
    l2bin::area_weights weights_;
    std::vector<float> lo_, hi_;  // values admitted
    bool prepared_ = false;       // units and ranges taken from a granule
    std::vector<uint8_t> marks_;  // of a line: products' admitted pixels, then pixels to bin
    std::vector<int64_t> bins_;   // of a line's pixels, centre binning
    std::vector<l2bin::accumulator::totals> scratch_;  // what pixels with nothing to bin add to
    // Bins of the granule reached already, by their low bits, with their
    // totals (which never move): for them the slot look-up and the granule
    // count are done.
    struct reached {
        int64_t bin;
        l2bin::accumulator::totals *totals;
    };
    static constexpr size_t REACHED = 4096;
    std::vector<reached> reached_;
    std::vector<admission> admit_;
};

// What admits each product's values of the line just read.
void granule_binner::admit_line(const swath_reader &sr) {
    const l2prod_struct &rec = sr.record();
    const auto &cols = sr.columns();
    for (size_t k = 0; k < cols.size(); ++k) {
        const swath_reader::column &c = cols[k];
        admit_[k] = {rec.product_data[c.product] + c.slice,
                     static_cast<size_t>(c.stride),
                     lo_[k],
                     hi_[k],
                     c.missing.data(),
                     c.missing.size()};
    }
}

namespace {

// What admits a value: within the range (so not NaN), not infinite (a range
// may be open), not a float fill value; for a whole line, a byte a pixel, in
// loops without branches (contiguous values, the usual case, vectorise).
template <class Stride>
void mark_admitted(const admission &a, Stride stride, int32_t n, uint8_t *__restrict ok) {
    const float *__restrict data = a.data;
    const float lo = a.lo, hi = a.hi;
    for (int32_t p = 0; p < n; ++p) {
        const float v = data[p * stride];
        ok[p] = (v >= lo) & (v <= hi) & (std::fabs(v) <= FLT_MAX);
    }
    for (size_t m = 0; m < a.n_missing; ++m) {
        const float fill = a.missing[m];
        for (int32_t p = 0; p < n; ++p) ok[p] &= data[p * stride] != fill;
    }
}

}  // namespace

// The marks of the line just read: row k of marks_ the pixels whose value of
// product k is admitted, the row after them the pixels with anything to bin.
void granule_binner::mark_line(const int32_t *flags, uint32_t mask, int32_t n) {
    const size_t np = admit_.size();
    uint8_t *any = marks_.data() + np * n;
    std::fill(any, any + n, uint8_t{0});
    for (size_t k = 0; k < np; ++k) {
        uint8_t *ok = marks_.data() + k * n;
        if (admit_[k].stride == 1)
            mark_admitted(admit_[k], std::integral_constant<size_t, 1>(), n, ok);
        else
            mark_admitted(admit_[k], admit_[k].stride, n, ok);
        for (int32_t p = 0; p < n; ++p) any[p] |= ok[p];
    }
    if (flags)
        for (int32_t p = 0; p < n; ++p) any[p] &= (static_cast<uint32_t>(flags[p]) & mask) == 0;
}

namespace {

using totals = l2bin::accumulator::totals;

#if defined(__SSE2__)
alignas(16) const uint64_t KEEP[2][2] = {{0, 0}, {~uint64_t{0}, ~uint64_t{0}}};

// A bin's sum and sum of squares side by side, one addition for both.
struct running {
    __m128d sums;
    int64_t observations;
    void load(const totals &t) {
        sums = _mm_loadu_pd(&t.sum);
        observations = t.observations;
    }
    void store(totals &t) const {
        _mm_storeu_pd(&t.sum, sums);
        t.observations = observations;
    }
    // A value added to sum and sum of squares and, when admitted, one observation.
    void add(float value, uint8_t admitted) {
        const __m128d x = _mm_and_pd(_mm_set1_pd(static_cast<double>(value)),
                                     _mm_load_pd(reinterpret_cast<const double *>(KEEP[admitted])));
        sums = _mm_add_pd(sums, _mm_unpacklo_pd(x, _mm_mul_sd(x, x)));
        observations += admitted;
    }
};
#else
struct running {
    double sum, sum_squares;
    int64_t observations;
    void load(const totals &t) {
        sum = t.sum;
        sum_squares = t.sum_squares;
        observations = t.observations;
    }
    void store(totals &t) const {
        t.sum = sum;
        t.sum_squares = sum_squares;
        t.observations = observations;
    }
    void add(float value, uint8_t admitted) {
        const double x = admitted ? static_cast<double>(value) : 0.0;
        sum += x;
        sum_squares += x * x;
        observations += admitted;
    }
};
#endif

inline void add_value(totals &t, float value, uint8_t admitted) {
    running r;
    r.load(t);
    r.add(value, admitted);
    r.store(t);
}

// A value x of weight w, when admitted: w*x to the sum, w*x*x to the sum of
// squares (side by side), one observation, w to the weight.
inline void add_weighted(totals &t, float value, uint8_t admitted, double w) {
#if defined(__SSE2__)
    const __m128d keep = _mm_load_pd(reinterpret_cast<const double *>(KEEP[admitted]));
    const __m128d x = _mm_and_pd(_mm_set_sd(static_cast<double>(value)), keep);
    const __m128d wk = _mm_and_pd(_mm_set_sd(w), keep);
    const __m128d wx = _mm_mul_sd(wk, x);
    _mm_storeu_pd(&t.sum, _mm_add_pd(_mm_loadu_pd(&t.sum), _mm_unpacklo_pd(wx, _mm_mul_sd(wx, x))));
    t.observations += admitted;
    t.weight += _mm_cvtsd_f64(wk);
#else
    const double x = admitted ? static_cast<double>(value) : 0.0, wk = admitted ? w : 0.0;
    const double wx = wk * x;
    t.sum += wx;
    t.sum_squares += wx * x;
    t.observations += admitted;
    t.weight += wk;
#endif
}

// The same for a value admitted: the same arithmetic without the masks.
inline void add_weighted(totals &t, float value, double w) {
    const double x = static_cast<double>(value), wx = w * x;
#if defined(__SSE2__)
    _mm_storeu_pd(&t.sum, _mm_add_pd(_mm_loadu_pd(&t.sum), _mm_set_pd(wx * x, wx)));
#else
    t.sum += wx;
    t.sum_squares += wx * x;
#endif
    t.observations += 1;
    t.weight += w;
}

// f(n) with n as a constant: the number of products when there are one to
// four and all their values of the line lie side by side, else 0.
template <class F>
void for_products(const std::vector<admission> &admit, F f) {
    bool contiguous = true;
    for (const admission &a : admit) contiguous = contiguous && a.stride == 1;
    switch (contiguous ? admit.size() : 0) {
        case 1:
            return f(std::integral_constant<size_t, 1>());
        case 2:
            return f(std::integral_constant<size_t, 2>());
        case 3:
            return f(std::integral_constant<size_t, 3>());
        case 4:
            return f(std::integral_constant<size_t, 4>());
        default:
            return f(std::integral_constant<size_t, 0>());
    }
}

}  // namespace

// The totals of a pixel's bin: each bin reached counts the granule; a pixel
// with nothing to bin gets a scratch; bins reached before in the granule
// are remembered, since the next lines cross the same bins again.
inline totals *granule_binner::totals_of(int64_t bin) {
    reached &r = reached_[static_cast<size_t>(bin) & (REACHED - 1)];
    return r.bin == bin ? r.totals : reach(r, bin);
}

__attribute__((noinline)) totals *granule_binner::reach(reached &r, int64_t bin) {
    l2bin::accumulator &acc = out_.acc;
    r = {bin, bin == l2bin::NO_BIN ? scratch_.data() : acc.slot_totals(acc.touch(bin))};
    return r.totals;
}

// A marked line binned by pixel centres: first every pixel's bin, then
// pixel by pixel its products' values added to the totals of its bin,
// without a branch on the marks: a value not admitted adds +0.0 to sum and
// sum of squares (they start at +0.0 and so are never -0.0, which +0.0
// would change) and no observation. The weight is left to the end of the
// granule: in centre binning it is the number of observations. A pixel's
// products go to independent totals, so the additions of one pixel need
// not wait for each other when neighbours share a bin.
template <size_t NP>
void granule_binner::bin_pixels(const l2prod_struct &rec, const l2bin::bin_locator &locate) {
    const size_t np = NP ? NP : admit_.size();
    const int32_t n = rec.n_pixels;
    const uint8_t *marks = marks_.data(), *any = marks + np * n;
    int64_t *bins = bins_.data();
    locate.line(rec.latitude, rec.longitude, any, n, bins);
    if (NP) {
        const float *data[NP ? NP : 1];
        const uint8_t *ok[NP ? NP : 1];
        for (size_t k = 0; k < NP; ++k) {
            data[k] = admit_[k].data;
            ok[k] = marks + k * n;
        }
        // Neighbours mostly share a bin: its totals stay in registers while
        // they do, added to in the same order as in memory.
        if (n == 0) return;
        int64_t bin = bins[0];
        totals *t = totals_of(bin);
        running r[NP ? NP : 1];
        for (size_t k = 0; k < NP; ++k) r[k].load(t[k]);
        for (int32_t p = 0; p < n; ++p) {
            if (bins[p] != bin) {
                for (size_t k = 0; k < NP; ++k) r[k].store(t[k]);
                bin = bins[p];
                t = totals_of(bin);
                for (size_t k = 0; k < NP; ++k) r[k].load(t[k]);
            }
            for (size_t k = 0; k < NP; ++k) r[k].add(data[k][p], ok[k][p]);
        }
        for (size_t k = 0; k < NP; ++k) r[k].store(t[k]);
        return;
    }
    for (int32_t p = 0; p < n; ++p) {
        totals *t = totals_of(bins[p]);
        for (size_t k = 0; k < np; ++k)
            add_value(t[k], admit_[k].data[p * admit_[k].stride], marks[k * n + p]);
    }
}

// A marked line binned by footprints: each pixel's admitted values spread
// over the bins its footprint overlaps, with the fraction of each bin it
// covers as their weight; a value not admitted adds +0.0 with weight +0.0
// and no observation, as in centre binning.
template <size_t NP>
void granule_binner::bin_footprints(const l2prod_struct &rec) {
    const size_t np = NP ? NP : admit_.size();
    const int32_t n = rec.n_pixels;
    const uint8_t *marks = marks_.data(), *any = marks + np * n;
    weights_.begin_line(rec.area_lat1, rec.area_lon1, rec.area_lat2, rec.area_lon2, n);
    float x[NP ? NP : 1];
    uint8_t ok[NP ? NP : 1];
    for (int32_t p = 0; p < n; ++p) {
        if (!any[p]) continue;
        if (NP) {
            uint8_t all = 1;
            for (size_t k = 0; k < NP; ++k) {
                x[k] = admit_[k].data[p];
                ok[k] = marks[k * n + p];
                all &= ok[k];
            }
            const std::vector<l2bin::bin_weight> &weights = weights_.compute_pixel(p);
            if (all) {  // mostly: no masks
                for (const l2bin::bin_weight &w : weights) {
                    totals *t = totals_of(w.bin);
                    for (size_t k = 0; k < NP; ++k) add_weighted(t[k], x[k], w.weight);
                }
            } else {
                for (const l2bin::bin_weight &w : weights) {
                    totals *t = totals_of(w.bin);
                    for (size_t k = 0; k < NP; ++k) add_weighted(t[k], x[k], ok[k], w.weight);
                }
            }
            continue;
        }
        for (const l2bin::bin_weight &w : weights_.compute_pixel(p)) {
            totals *t = totals_of(w.bin);
            for (size_t k = 0; k < np; ++k)
                add_weighted(t[k], admit_[k].data[p * admit_[k].stride], marks[k * n + p], w.weight);
        }
    }
}

// Centre binning's weights: one per observation, as the sum of ones they
// would be (exactly, below 2^53 observations).
void granule_binner::weigh_observations() {
    l2bin::accumulator &acc = out_.acc;
    const size_t np = acc.products();
    for (size_t s = 0; s < acc.bins(); ++s) {
        totals *t = acc.slot_totals(s);
        for (size_t k = 0; k < np; ++k) t[k].weight = static_cast<double>(t[k].observations);
    }
}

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
            if (!s_.own_range[k]) file_range(g, s_.products[k], info[k].min, info[k].max);
        } else {
            info[k].min = -FLT_MAX;
            info[k].max = FLT_MAX;
        }
        lo_[k] = info[k].min;
        hi_[k] = info[k].max;
    }
    prepared_ = true;
}

namespace {

bool has_time(int32_t year, int32_t day) { return year >= 1 && day >= 1 && day <= 366; }

}  // namespace

bool granule_binner::add(const granule_desc &g, const std::string &name, progress *bar) {
    swath_reader sr(g, s_.products);
    const l2prod_struct &rec = sr.record();
    // An HDF4 header without its times leaves them zero: such a granule spans
    // no time of the run, and cannot be placed in a window.
    const bool timed = has_time(rec.start_year, rec.start_day) && has_time(rec.end_year, rec.end_day);
    if (!timed && (!s_.start.empty() || !s_.end.empty()))
        fail("cannot bin " + g.path + ": it has no start and end time to compare with --start and --end");
    const std::string t0 = timed ? iso_time(rec.start_year, rec.start_day, rec.start_msec) : "";
    const std::string t1 = timed ? iso_time(rec.end_year, rec.end_day, rec.end_msec) : "";
    if (timed && ((!s_.start.empty() && t1 < s_.start) || (!s_.end.empty() && t0 >= s_.end))) {
        if (bar) bar->advance(UNITS_PER_FILE);
        return false;
    }
    const auto &cols = sr.columns();
    if (cols.size() != s_.products.size())
        fail("cannot bin " + g.path + ": the reader holds " + std::to_string(cols.size()) +
             " values per pixel for " + std::to_string(s_.products.size()) + " products");
    if (s_.area) check_area_lines(rec);
    prepare(g, rec);

    const uint32_t mask = flag_mask(g, rec.flag_names, s_.masks);
    const int32_t *flags = mask ? rec.l2_flags : nullptr;
    l2bin::accumulator &acc = out_.acc;
    const l2bin::bin_locator locate(acc.grid());
    const size_t np = cols.size();
    marks_.resize((np + 1) * static_cast<size_t>(std::max(rec.n_pixels, 0)));
    bins_.resize(static_cast<size_t>(std::max(rec.n_pixels, 0)));
    scratch_.resize(np);
    reached_.assign(REACHED, {l2bin::NO_BIN, scratch_.data()});
    admit_.resize(np);
    acc.begin_granule();
    int64_t reported = 0;
    for (int32_t r = 0; r < rec.n_lines; ++r) {
        // A line whose control points failed has no positions to bin by.
        const bool located = sr.read(r);
        if (located) {
            admit_line(sr);
            mark_line(flags, mask, rec.n_pixels);
            // A loop of its own for one to four contiguous products.
            for_products(admit_, [&](auto products) {
                constexpr size_t NP = decltype(products)::value;
                if (s_.area)
                    bin_footprints<NP>(rec);
                else
                    bin_pixels<NP>(rec, locate);
            });
        }
        if (bar) {
            const int64_t now = UNITS_PER_FILE * (r + 1) / rec.n_lines;
            bar->advance(now - reported);
            reported = now;
        }
    }
    if (bar) bar->advance(UNITS_PER_FILE - reported);
    if (!s_.area) weigh_observations();
    out_.info.inputs.push_back(name);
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
        s.own_range.push_back(own);
    }
}

// The mask flags as the granule spells them (they are matched in any case),
// each once: what the binned file records, so that runs merge however they
// were given.
void spell_masks(const granule_desc &g, std::vector<std::string> &masks) {
    auto lower = [](std::string t) {
        for (char &c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    std::vector<std::string> spelled;
    for (const std::string &m : masks) {
        std::string name = m;
        const auto &flags = g.flag_names;
        if (std::find(flags.begin(), flags.end(), m) == flags.end())
            for (const std::string &f : flags)
                if (lower(f) == lower(m)) {
                    name = f;
                    break;
                }
        if (std::find(spelled.begin(), spelled.end(), name) == spelled.end()) spelled.push_back(name);
    }
    masks = std::move(spelled);
}

// What a worker binds its granules with: the products are set up, through
// the mapper where there is one, from the first granule it reads.
struct worker_setup {
    bool ready = false;
    bin_setup s;
    std::string layout;                 // wavelengths the per-wavelength products were set up from
    std::optional<l2bin::binned> part;  // the granule's partial grid, its memory kept for the next
};

// Bins one granule in a worker into a partial grid of its own, serialised
// into the result room; false: outside the time window.
bool bin_granule(worker_setup &w, const std::string &path, const std::string &name,
                 const std::vector<std::string> &entries, const std::vector<std::string> &names,
                 const std::set<std::string> &ranged, bool valid_range) {
    granule_desc g;
    if (!w.ready) {
        // The first granule is described once: for the set-up, then for its products.
        g = checked(path, names, w.s);
        set_up_products(g, entries, names, ranged, valid_range, w.s);
        spell_masks(g, w.s.masks);
        if (w.s.area) enableL2PixelArea(1);
        w.layout = wavelength_layout(g);
        w.ready = true;
        check(g, w.s.products, w.s);
    } else {
        g = checked(path, w.s.products, w.s);
    }
    if (w.s.per_wavelength && wavelength_layout(g) != w.layout)
        throw fresh_process(
            "l2swath: " + name +
            ": its wavelengths differ from those of the granule the products were set up from");
    l2bin::binned_info info;
    for (const std::string &p : w.s.products) info.products.push_back({p, "", 0, 0});
    info.weighting = w.s.area ? "area" : "centre";
    info.mask = join(w.s.masks, ",");
    if (w.part) {
        w.part->info = std::move(info);
        w.part->acc.clear();
    } else {
        w.part.emplace(w.s.rows, std::move(info));
    }
    granule_binner binner(w.s, *w.part);
    if (!binner.add(g, name, nullptr)) return false;
    l2bin::serialise(*w.part, result_room);
    return true;
}

}  // namespace

granule_result send_binned_file(size_t, const std::string &open_path) {
    try {
        l2bin::serialise(l2bin::read_binned(open_path), result_room);
    } catch (const l2bin::error &e) {
        throw file_error(e.what());
    }
    granule_result r;
    r.in_room = true;
    return r;
}

namespace {

int merge_binned_files(const parsed_args &a) {
    for (const char *opt : {"--products", "--rows", "--mask", "--valid-range", "--area", "--start", "--end",
                            "--jobs", "--threads"})
        if (a.has(opt))
            throw usage_error(std::string("--merge adds up binned files: ") + opt + " does not apply");
    if (a.positional.empty()) throw usage_error("no BINNED files given");
    const std::string *out = a.value("--output");
    if (!out || out->empty()) throw usage_error("no output file given (-o)");
    // The files are read in a worker, as granules are: a netCDF or HDF5 library
    // that crashes or stalls on a damaged file ends the worker, not the merge.
    // The parent merges them in input order and stops at the first that fails.
    const std::vector<std::string> &paths = a.positional;
    const supervisor_options so = supervisor_options_of(a);
    std::optional<l2bin::binned> total;
    const result_sink sink = [&](size_t i, std::string_view payload) {
        std::optional<l2bin::binned> next;
        try {
            l2bin::merge_payload(total ? next : total, payload);
        } catch (const l2bin::error &e) {
            throw file_error("l2swath: cannot read " + paths[i] + ": " + e.what());
        }
        try {
            if (next) l2bin::merge_next(*total, *next, paths, i);
        } catch (const l2bin::error &e) {
            throw file_error(e.what());
        }
    };
    struct stopped {};
    try {
        supervise(paths, so, send_binned_file, sink, [](size_t, const std::string &) { throw stopped(); });
    } catch (const stopped &) {
        return EXIT_FILE;  // its line is printed
    }
    try {
        l2bin::write_binned(*out, *total);
    } catch (const l2bin::error &e) {
        throw file_error(e.what());
    }
    std::printf("%s\n", out->c_str());
    return EXIT_OK;
}

}  // namespace

int cmd_bin(int argc, char **argv) {
    std::vector<option_spec> specs = {{nullptr, "--merge", false}, {"-o", "--output", true},
                                      {"-p", "--products", true},  {nullptr, "--rows", true},
                                      {nullptr, "--mask", true},   {nullptr, "--valid-range", false},
                                      {nullptr, "--area", false},  {nullptr, "--start", true},
                                      {nullptr, "--end", true},    {nullptr, "--threads", true}};
    add_supervisor_options(specs);
    parsed_args a = parse_args(argc, argv, specs);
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
    const std::vector<std::string> &paths = a.positional;
    std::set<std::string> given;
    for (const std::string &p : paths)
        if (!given.insert(p).second) throw usage_error(p + " is given twice");
    refuse_input_as_output(*out, paths);
    std::set<std::string> ranged;
    const std::vector<std::string> names = bare_names(entries, ranged);
    // Found out before the work, not after it.
    const size_t slash = out->rfind('/');
    const std::string out_dir = slash == std::string::npos ? "." : slash == 0 ? "/" : out->substr(0, slash);
    if (access(out_dir.c_str(), W_OK) != 0) fail("cannot write " + *out + ": " + std::strerror(errno));

    // Every worker sets up the products from the first granule it reads, and
    // bins each granule into a partial grid that the parent merges in input order.
    const supervisor_options so = supervisor_options_of(a);
    const size_t workers = std::min<size_t>(static_cast<size_t>(so.jobs), paths.size());
    apply_decode_threads(a, workers);
    // The binned file is written once the workers are done: with the cores they had.
    const auto write_threads =
        static_cast<unsigned>(decode_threads(a, workers) * static_cast<int64_t>(workers));
    const bool valid_range = a.has("--valid-range");
    worker_setup setup;
    setup.s = s;
    const granule_job job = [&](size_t i, const std::string &path) {
        granule_result r;
        if (bin_granule(setup, path, paths[i], entries, names, ranged, valid_range)) r.in_room = true;
        return r;
    };
    size_t failed = 0;
    std::optional<l2bin::binned> total;
    const result_sink sink = [&](size_t i, std::string_view payload) {
        if (payload.empty()) return;
        try {
            l2bin::merge_payload(total, payload);
        } catch (const l2bin::error &e) {
            std::fflush(stdout);
            std::fprintf(stderr, "l2swath: cannot bin %s: %s\n", paths[i].c_str(), e.what());
            ++failed;
        }
    };
    failed += supervise(paths, so, job, sink);
    if (!total || total->info.inputs.empty())
        fail(std::string("nothing binned: no granule ") +
             (s.start.empty() && s.end.empty() ? "could be read"
                                               : "that could be read lies within --start and --end"));
    try {
        l2bin::write_binned(*out, *total, write_threads);
    } catch (const l2bin::error &e) {
        throw file_error(e.what());
    }
    std::printf("%s\n", out->c_str());
    return failed ? EXIT_FILE : EXIT_OK;
}

}  // namespace cli
