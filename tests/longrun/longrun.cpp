// Long run: opens, reads every line, reads metadata and units, closes and frees
// N small granules in one process, the way a binner walks its inputs, and checks
// that resident memory stays flat.
//
// Two phases share the N granules:
//  1. fresh records, one new file index each (the binner's way). Each new index
//     takes one row of every reader registry (fixed tables sized for 10000
//     files), so resident memory may grow by up to one row set per file; more
//     than that is a leak.
//  2. records opened again under their own index, so no new registry row is
//     touched: after warm-up resident memory must grow by less than 1 MB more
//     than the same number of bare nc_open/nc_close calls make it grow. netCDF-C
//     4.9 with HDF5 1.10 keeps about 2.5 to 4 KiB per opened file after nc_close
//     (freed only at exit, so no leak checker reports it); the control loop
//     measures that share so the check sees the library's own growth.
// Four kinds of granule rotate (netCDF4 and HDF4; full arrays, control points,
// navigation), pixel corners are on, and every other granule is read through
// row marks. Prints the memory curve; exits 1 when a check fails.
//
// Usage: l2_longrun [N [--no-memory-check]]   (N default 2000; the option is
// for runs under valgrind, where resident memory is the tool's)
#include <netcdf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "readL2scan.h"
#include "sample_writer.h"

namespace {

constexpr long kKiB = 1024;
constexpr long kFlatLimit = 1024 * kKiB;  // growth allowed after warm-up, phase 2
// Bytes of one file index's row over all registries (handles are 16 bytes; the
// per-product rows hold 1000 entries), rounded up to whole pages per registry.
constexpr long kRegistryRowAllowance = 64 * kKiB;

long resident_bytes() {
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

// One granule's full cycle on record `rec` of the array `recs` (indexed by file index).
void cycle(l2prod_struct *recs, l2prod_struct &rec, const std::string &path, bool with_marks) {
    openL2(path.c_str(), nullptr, &rec);
    const int32_t f = rec.file_index;
    std::vector<unsigned char> marks(size_t(rec.n_lines > 0 ? rec.n_lines : 0) + 1, 1);
    marks.back() = 0;
    init_rowgroup_cache();
    for (int32_t r = 0; r < rec.n_lines; ++r) readL2(&rec, f, r, -1, with_marks ? marks.data() : nullptr);
    free_rowgroup_cache();
    granule_meta_struct meta;
    std::memset(&meta, 0, sizeof meta);
    readL2meta(&meta, f);
    freeL2meta(&meta);
    char units[258];
    for (int32_t i = 0; i < rec.n_products; ++i) {
        std::string name = rec.product_names[i];
        std::vector<char> buf(name.begin(), name.end());
        buf.push_back('\0');
        getL3units(recs, f, buf.data(), units);
    }
    closeL2(&rec, f);
    freeL2(&rec);
}

}  // namespace

int main(int argc, char **argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    const bool check_memory = !(argc > 2 && std::strcmp(argv[2], "--no-memory-check") == 0);
    if (n < 8) {
        std::fprintf(stderr, "l2_longrun: N must be at least 8\n");
        return 2;
    }
    char templ[] = "/tmp/l2longrunXXXXXX";
    if (!mkdtemp(templ)) return 2;
    const std::string dir = templ;

    struct kind {
        const char *stem;
        l2sample::format fmt;
        l2sample::geolocation geo;
        int pixels;
    };
    const kind kinds[] = {{"full.nc", l2sample::format::netcdf, l2sample::geolocation::full, 30},
                          {"control.nc", l2sample::format::netcdf, l2sample::geolocation::control, 33},
                          {"full.hdf", l2sample::format::hdf4, l2sample::geolocation::full, 31},
                          {"nav.hdf", l2sample::format::hdf4, l2sample::geolocation::navigation, 30}};
    const int n_kinds = int(sizeof kinds / sizeof kinds[0]);
    std::vector<std::string> paths;
    for (const kind &k : kinds) {
        l2sample::options o;
        o.fmt = k.fmt;
        o.geo = k.geo;
        o.lines = 20;
        o.pixels = k.pixels;
        o.n_wave3d = 3;
        o.n_bands = 2;
        o.chunk_lines = 8;
        o.control_step = 8;
        paths.push_back(dir + "/" + k.stem);
        l2sample::write_sample(paths.back(), o);
    }

    enableL2PixelArea(1);
    const int fresh = n / 2, again = n - fresh;
    const int warm = fresh / 10 > 4 ? fresh / 10 : 4;
    bool ok = true;

    // Phase 1: a fresh record per granule. The records live in one array, as a
    // binner keeps them, so getL3units can index them by file index.
    std::vector<l2prod_struct> recs(static_cast<size_t>(fresh));
    std::memset(recs.data(), 0, recs.size() * sizeof(l2prod_struct));
    long rss_warm = 0;
    std::printf("phase 1: fresh records\n granules  resident_KiB\n");
    for (int k = 0; k < fresh; ++k) {
        cycle(recs.data(), recs[size_t(k)], paths[size_t(k % n_kinds)], k % 2 == 1);
        if (k + 1 == warm) rss_warm = resident_bytes();
        if ((k + 1) % (fresh / 10 > 0 ? fresh / 10 : 1) == 0 || k + 1 == fresh)
            std::printf(" %8d  %12ld\n", k + 1, resident_bytes() / kKiB);
    }
    const long grow1 = resident_bytes() - rss_warm;
    const long allowed1 = kFlatLimit + long(fresh - warm) * kRegistryRowAllowance;
    std::printf("phase 1: growth after warm-up %ld KiB over %d new file indices (allowed %ld KiB)\n",
                grow1 / kKiB, fresh - warm, allowed1 / kKiB);
    if (grow1 >= allowed1) ok = false;

    // Control: the bare netCDF opens that phase 2 will make (one per netCDF
    // granule: the open reuses the one its product list made).
    int nc_opens = 0;
    for (int k = 0; k < again; ++k) nc_opens += kinds[k % n_kinds].fmt == l2sample::format::netcdf;
    const long rss_c0 = resident_bytes();
    for (int k = 0; k < nc_opens; ++k) {
        int ncid = -1;
        if (nc_open(paths[size_t(k % 2)].c_str(), NC_NOWRITE, &ncid) == NC_NOERR) nc_close(ncid);
    }
    const long control = resident_bytes() - rss_c0;
    std::printf("control: %d bare nc_open/nc_close grew resident memory by %ld KiB\n", nc_opens,
                control / kKiB);

    // Phase 2: the first n_kinds records again, each under its own index and file.
    long rss_warm2 = 0;
    std::printf("phase 2: records opened again\n granules  resident_KiB\n");
    for (int k = 0; k < again; ++k) {
        const int r = k % n_kinds;
        cycle(recs.data(), recs[size_t(r)], paths[size_t(r)], k % 2 == 0);
        if (k + 1 == warm) rss_warm2 = resident_bytes();
        if ((k + 1) % (again / 10 > 0 ? again / 10 : 1) == 0 || k + 1 == again)
            std::printf(" %8d  %12ld\n", k + 1, resident_bytes() / kKiB);
    }
    const long grow2 = resident_bytes() - rss_warm2;
    std::printf("phase 2: growth after warm-up %ld KiB, %ld KiB beyond the control (allowed %ld KiB)\n",
                grow2 / kKiB, (grow2 - control) / kKiB, kFlatLimit / kKiB);
    if (grow2 - control >= kFlatLimit) ok = false;

    freeL2(nullptr);
    for (const std::string &p : paths) unlink(p.c_str());
    rmdir(dir.c_str());
    if (sanitized() || !check_memory) {
        // Sanitizer quarantine keeps freed memory resident: the curve means nothing there.
        std::printf("memory checks not applied (sanitizer or valgrind run)\n");
        return 0;
    }
    std::printf("%s\n", ok ? "long run: ok" : "long run: resident memory grew");
    return ok ? 0 : 1;
}
