// Granules of the benchmarks and resident-memory probes.
#include "support.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "dataset_access.h"
#include "readL2scan.h"
#include "reader/conversion.h"

namespace l2bench {

namespace {

std::string dir_ = L2_BENCH_DATA_DIR;

// Bumped whenever granule_options changes, so that stale files are not reused.
constexpr int kGranuleVersion = 1;

// Tests readability only, not content, so a stale file under the same name would pass; the version
// in the name guards against that.
bool exists(const std::string &path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

void set_data_dir(const std::string &dir) { dir_ = dir; }
const std::string &data_dir() { return dir_; }

// Compacts argv in place: kept arguments move down to out, which never passes i, so nothing unread
// is overwritten. From {prog, --data-dir=/x, -v}, argc becomes 2 and -v lands in slot 1.
void parse_data_dir(int *argc, char **argv) {
    const std::string flag = "--data-dir=";
    int out = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], flag.c_str(), flag.size()) == 0)
            set_data_dir(argv[i] + flag.size());
        else
            argv[out++] = argv[i];
    }
    *argc = out;
    // Keeps argv[argc] null, as main guarantees; out is at most the old argc, so the slot exists.
    argv[out] = nullptr;
}

l2sample::options granule_options(l2sample::format fmt, size_class size) {
    l2sample::options o;
    o.fmt = fmt;
    o.geo = l2sample::geolocation::full;
    o.sensor = l2sample::mission::modis_aqua;
    // Kd_490, sst, aot_869 and nine more make twelve 16-bit scaled products.
    o.extra_int16_products = 9;
    o.n_wave3d = 10;  // "Rrs", the one 3D product
    o.n_bands = 0;    // no "Lt"
    o.n_tilts = 1;
    o.chunked = true;
    o.chunk_lines = 256;
    o.deflate = 4;
    o.shuffle = true;
    if (size == size_class::big) {
        o.lines = 2030;
        o.pixels = 1354;
    } else {
        o.lines = 100;
        o.pixels = 100;
    }
    return o;
}

// The directory is read on each call, so set_data_dir must run before the first. Names look like
// big_v1.nc or small_v1.hdf.
std::string granule(l2sample::format fmt, size_class size) {
    const bool nc = fmt == l2sample::format::netcdf;
    const std::string name = std::string(size == size_class::big ? "big" : "small") + "_v" +
                             std::to_string(kGranuleVersion) + (nc ? ".nc" : ".hdf");
    const std::string path = dir_ + "/" + name;
    if (exists(path)) return path;
    // Written under a temporary name so that a run cut short leaves nothing
    // that looks complete.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    // The process id keeps concurrent runs from writing one file, and a rename within one
    // directory replaces the target in a single step.
    l2sample::write_sample(tmp, granule_options(fmt, size));
    if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename " + tmp);
    return path;
}

// Names come from a scene built with the same options, so the granule need not exist on disk.
std::vector<std::string> product_names(l2sample::format fmt, size_class size) {
    const l2sample::scene sc(granule_options(fmt, size));
    std::vector<std::string> names;
    for (const l2sample::product &p : sc.products()) names.push_back(p.name);
    return names;
}

std::string product_list(l2sample::format fmt, size_class size) {
    std::string list;
    for (const std::string &n : product_names(fmt, size)) list += (list.empty() ? "" : ",") + n;
    return list;
}

std::vector<limit_item> reader_items(const std::string &path, const std::string &plist) {
    // Static and cleared on every call, so calls must not overlap.
    static l2prod_struct rec;
    std::memset(&rec, 0, sizeof rec);
    openL2(path.c_str(), plist.c_str(), &rec);
    std::vector<limit_item> items;
    for (int32_t i = 0; i < rec.n_products; ++i) {
        char *name = rec.product_names[i];
        char *var = nullptr;
        // Both pointers go by address and may be redirected; l3_l2_index then gets the name as
        // left here.
        l3_l2_conversion(&name, &var);
        int32_t start = 0, count = 1;
        l3_l2_index(&name, &start, &count);
        // The depth comes from the open record, not from count. The variable name becomes a
        // std::string, so the items outlive freeL2.
        items.push_back({var, start, rec.values_per_pixel[i]});
    }
    closeL2(&rec, rec.file_index);
    freeL2(&rec);
    return items;
}

long peak_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Looks for the VmRSS key at the start of each line, skipping the rest of the others; gives -1
// when the file or the key is missing.
long current_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long v = 0;
            in >> v;
            return v;
        }
        in.ignore(4096, '\n');
    }
    return -1;
}

// Leaves slope and intercept alone. Both int32 conversions share one kind, so decode can tell them
// apart only by p->bad. For kind::other decode writes nothing.
void set_kind(int32_t fmt, int32_t ds_type, decode_params *p) {
    switch (l2::conversion_of(fmt, ds_type)) {
        case l2::CONV_FLOAT32:
            p->k = kind::float32;
            break;
        case l2::CONV_INT32:
        case l2::CONV_INT32_NOBAD:
            p->k = kind::int32;
            break;
        case l2::CONV_INT16:
            p->k = kind::int16;
            break;
        case l2::CONV_UINT8:
            p->k = kind::uint8;
            break;
        case l2::CONV_INT8:
            p->k = kind::int8;
            break;
        default:
            p->k = kind::other;
    }
    p->bad = l2::default_bad_scaled(fmt, ds_type);
}

std::function<void()> limit_run(l2sample::format fmt, const std::string &path,
                                const std::vector<limit_item> &items) {
    // The closure copies path and items, but copies of the closure share these buffers through the
    // pointer, so they must not run at once.
    auto kept = std::make_shared<limit_buffers>();
    return [=] {
        if (fmt == l2sample::format::netcdf)
            limit_netcdf(path, items, kept.get());
        else
            limit_hdf4(path, items, kept.get());
        // Needs at least one item, as decoded[0] is taken.
        benchmark::DoNotOptimize(kept->decoded[0].data());
    };
}

}  // namespace l2bench
