// Per-file cost: openL2 + closeL2 + freeL2 of the small granule against a bare
// nc_open, the same inquiries and nc_close; and the resident memory that the
// first open (which creates the registries) and later opens add.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "child_probe.h"
#include "paired.h"
#include "readL2scan.h"
#include "support.h"

namespace {

using l2bench::probe_values;
using l2bench::size_class;
using l2sample::format;

// Opens per repetition: every open takes a new file index, of which a process
// has L2_MAX_FILES.
constexpr int kOpensPerRun = 400;
constexpr int kLaterOpens = 200;

// The binner's way: its product list given (here every product of the file).
void open_close_free(const std::string &path, const std::string &plist) {
    static l2prod_struct rec;
    std::memset(&rec, 0, sizeof rec);
    openL2(path.c_str(), plist.c_str(), &rec);
    closeL2(&rec, rec.file_index);
    freeL2(&rec);
}

void register_all() {
    const std::string nc = l2bench::granule(format::netcdf, size_class::small);
    const std::string h4 = l2bench::granule(format::hdf4, size_class::small);
    const std::string nc_list = l2bench::product_list(format::netcdf, size_class::small);
    const std::string h4_list = l2bench::product_list(format::hdf4, size_class::small);

    // Pairs of one open each, so that the two sides alternate call by call.
    l2bench::register_pair(
        "open_close_free/netcdf", [=] { open_close_free(nc, nc_list); },
        [=] { l2bench::bare_open_netcdf(nc); }, kOpensPerRun)
        ->Unit(benchmark::kMicrosecond);

    // For context: the HDF4 granule has no bare baseline here.
    benchmark::RegisterBenchmark("open_close_free/hdf4",
                                 [=](benchmark::State &st) {
                                     for (auto _ : st) open_close_free(h4, h4_list);
                                 })
        ->Iterations(kOpensPerRun)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);

    // Resident memory, in a fresh child: after a bare open has loaded what
    // the netCDF and HDF5 libraries keep, then after the first openL2 cycle,
    // then after kLaterOpens more.
    benchmark::RegisterBenchmark("resident/netcdf",
                                 [=](benchmark::State &st) {
                                     probe_values v{};
                                     for (auto _ : st) {
                                         v = l2bench::run_probe([&](probe_values *out) {
                                             l2bench::bare_open_netcdf(nc);
                                             (*out)[0] = double(l2bench::current_rss_kib());
                                             open_close_free(nc, nc_list);
                                             (*out)[1] = double(l2bench::current_rss_kib());
                                             for (int k = 0; k < kLaterOpens; ++k)
                                                 open_close_free(nc, nc_list);
                                             (*out)[2] = double(l2bench::current_rss_kib());
                                         });
                                     }
                                     st.counters["first_open_KiB"] = v[1] - v[0];
                                     st.counters["per_later_open_KiB"] = (v[2] - v[1]) / kLaterOpens;
                                 })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv) {
    l2bench::parse_data_dir(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
