// One per-wavelength slice of the 3D product ("Rrs_<nm>") after set_mapper,
// read line by line with and without row_marks, timed in pairs with the
// limit (paired.h): that
// slice and the other data sets readL2 touches, each read with one
// nc_get_vara, the slice decoded. A process of its own, because
// the mapper set-up changes process-wide state.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "expand3D.h"
#include "paired.h"
#include "reader_run.h"
#include "support.h"

namespace {

using l2bench::size_class;
using l2sample::format;

constexpr int kSlice = 2;  // the third wavelength

void register_all() {
    const std::string path = l2bench::granule(format::netcdf, size_class::big);
    const l2sample::scene sc(l2bench::granule_options(format::netcdf, size_class::big));
    const std::string name = "Rrs_" + std::to_string(sc.wave3d_wavelengths().at(kSlice));

    std::string list = name;
    std::vector<std::string> requested;
    set_mapper(path, list, requested);
    std::string plist;
    for (const std::string &r : requested) plist += (plist.empty() ? "" : ",") + r;

    const std::vector<l2bench::limit_item> items = l2bench::reader_items(path, plist);

    auto kept = std::make_shared<l2bench::limit_buffers>();
    auto limit = [=] {
        l2bench::limit_netcdf(path, items, kept.get());
        benchmark::DoNotOptimize(kept->decoded[0].data());
    };
    auto marks = std::make_shared<std::vector<unsigned char>>();
    l2bench::register_pair(
        "slice_marks/netcdf", [=] { l2bench::reader_pass(path, plist, 1, true, marks.get()); }, limit);
    l2bench::register_pair(
        "slice/netcdf", [=] { l2bench::reader_pass(path, plist, 1, false, marks.get()); }, limit);
}

}  // namespace

int main(int argc, char **argv) {
    l2bench::parse_data_dir(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    init_rowgroup_cache();
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
