// Line reads through the reader, and the progress bar of long runs.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>

#include "cli.h"

namespace cli {

namespace {

// The product of the file behind a record name: itself, or the 3D product of
// a per-wavelength name that the mapper set up.
const product_desc *base_product(const granule_desc &g, const std::string &name) {
    if (const product_desc *p = g.find(name)) return p;
    size_t us = name.rfind('_');
    return us == std::string::npos ? nullptr : g.find(name.substr(0, us));
}

double seconds_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The caches are module-wide; start them empty once per process.
bool caches_started = false;

constexpr double PROGRESS_DELAY_S = 0.5;   // short runs draw nothing
constexpr double PROGRESS_PERIOD_S = 0.1;  // redraws at most this often
constexpr int PROGRESS_WIDTH = 40;

}  // namespace

swath_reader::swath_reader(const granule_desc &g, const std::vector<std::string> &products) : path_(g.path) {
    claim_process(g);
    if (!caches_started) {
        init_rowgroup_cache();
        caches_started = true;
    }
    std::string list = join(products, ",");
    if (!open_checked(g.path, list.c_str(), &rec_)) {
        check_refusal_fits(g.path);
        throw file_error("l2swath: " + g.path + ": " + reader_error());
    }
    marks_.assign(static_cast<size_t>(rec_.n_lines) + 1, 1);
    marks_.back() = 0;  // a run ends at a zero mark
    for (int32_t i = 0; i < rec_.n_products; ++i) {
        std::string name = rec_.product_names[i];
        const product_desc *p = base_product(g, name);
        std::string units = p && p->has_units ? p->units : "";
        std::vector<float> missing = p ? p->missing : std::vector<float>();
        float lo = -std::numeric_limits<float>::infinity(), hi = -lo;
        if (p) valid_range_of(*p, lo, hi);
        int32_t stride = rec_.values_per_pixel[i] > 0 ? rec_.values_per_pixel[i] : 1;
        for (int32_t k = 0; k < stride; ++k) {
            std::string cname = name;
            // A whole 3D product held at one value per pixel (HDF4 gives the reader no
            // band dimensions) is its first slice: say which.
            if (stride == 1 && p && p->name == name && p->rank == 3 && !p->wavelengths.empty())
                cname += "_" + std::to_string(p->wavelengths[0]);
            if (stride > 1)
                cname += p && p->wavelengths.size() == static_cast<size_t>(stride)
                             ? "_" + std::to_string(p->wavelengths[k])
                             : "[" + std::to_string(k) + "]";
            columns_.push_back({i, k, stride, cname, units, missing, lo, hi});
        }
    }
}

swath_reader::~swath_reader() {
    closeL2(&rec_, rec_.file_index);
    freeL2(&rec_);
    // The caches are keyed by row only: the next file must not see these rows.
    free_rowgroup_cache();
}

void swath_reader::mark_lines(int64_t first, int64_t last) {
    for (size_t r = 0; r + 1 < marks_.size(); ++r)
        marks_[r] = static_cast<int64_t>(r) >= first && static_cast<int64_t>(r) < last;
}

void swath_reader::refused() const { throw file_error("l2swath: " + path_ + ": " + reader_error()); }

progress::progress(int64_t total) : total_(total), enabled_(isatty(2) == 1), start_(seconds_now()) {}

progress::~progress() { finish(); }

void progress::advance(int64_t done_units) {
    done_ += done_units;
    if (!enabled_ || total_ <= 0) return;
    double now = seconds_now();
    if (now - start_ < PROGRESS_DELAY_S || now - last_draw_ < PROGRESS_PERIOD_S) return;
    last_draw_ = now;
    int filled = static_cast<int>(PROGRESS_WIDTH * done_ / total_);
    if (filled > PROGRESS_WIDTH) filled = PROGRESS_WIDTH;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(PROGRESS_WIDTH, '.');
    std::fprintf(stderr, "\r[%s] %3d%%", bar.c_str(), static_cast<int>(100 * done_ / total_));
    std::fflush(stderr);
    shown_ = true;
}

void progress::finish() {
    if (!shown_) return;
    std::fprintf(stderr, "\r%*s\r", PROGRESS_WIDTH + 8, "");
    std::fflush(stderr);
    shown_ = false;
}

}  // namespace cli
