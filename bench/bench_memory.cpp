// Peak resident memory of a pass over the big granule with row_marks marking
// every line (all products), against the bytes of the row-group buffers that
// such a pass needs, and of a pass without row_marks (each at 1 and 8 decode
// threads);
// the limit's peak for context. Each measurement runs in a
// child of its own, so that its peak is not another measurement's.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "child_probe.h"
#include "reader/reader_state.h"
#include "reader_run.h"
#include "support.h"

namespace {

using l2bench::probe_values;
using l2bench::size_class;
using l2sample::format;

constexpr double kMiB = 1024.0 * 1024.0;

// Bytes held by every row-group buffer, fixed and per product.
double rowgroup_bytes() {
    // Call this in the process that ran the pass: the context belongs to the process, so buffers
    // filled in a probe child can't be seen from the parent.
    const l2::reader_context &rc = l2::reader_view::context();
    const rowgroup_cache *fixed[] = {&rc.cache_l2_flags, &rc.cache_eng_qual, &rc.cache_s_flags,
                                     &rc.cache_nflag,    &rc.cache_pixnum,   &rc.cache_longitude,
                                     &rc.cache_latitude};
    // Sums capacity, the size each buffer was given, not how much of it the last row group filled.
    // It is a double because it goes back to the parent in a probe_values slot.
    double total = 0;
    for (const rowgroup_cache *c : fixed) total += c->capacity;
    for (int32_t i = 0; i < rc.cache_nprod; ++i) total += rc.cache_l2_data[i]->capacity;
    return total;
}

// Registers five benchmarks for one format: two settings of row marks times two thread counts,
// plus the limit. The paths and items are worked out here, in the parent, so finding them adds
// nothing to a child's pass.
void register_format(const char *tag, format fmt) {
    const std::string path = l2bench::granule(fmt, size_class::big);
    const std::string plist = l2bench::product_list(fmt, size_class::big);
    const std::vector<l2bench::limit_item> items = l2bench::reader_items(path, plist);

    // One pass with row marks (against the row-group buffers) and one
    // without, each at 1 and 8 decode threads.
    for (const bool use_marks : {true, false})
        for (const int32_t threads : {1, 8}) {
            // One thread gets no suffix, so the names run like memory_all_marks/netcdf and
            // memory_all_marks/netcdf/threads8.
            const std::string name = std::string(use_marks ? "memory_all_marks/" : "memory_no_marks/") + tag +
                                     (threads > 1 ? "/threads8" : "");
            // Captures by value, since the benchmark runs after register_format has returned. The
            // inner lambda may capture by reference because run_probe is done with it before it
            // returns.
            benchmark::RegisterBenchmark(name.c_str(),
                                         [=](benchmark::State &st) {
                                             probe_values v{};
                                             for (auto _ : st) {
                                                 v = l2bench::run_probe([&](probe_values *out) {
                                                     (*out)[0] = double(l2bench::current_rss_kib()) * 1024;
                                                     // Set inside the child, as is the row-group set-up
                                                     // below, so neither carries over into the next case.
                                                     l2_set_decode_threads(threads);
                                                     if (use_marks) init_rowgroup_cache();
                                                     std::vector<unsigned char> marks;
                                                     // A step of 1 reads every line. The peak is taken
                                                     // after the pass and is a high-water mark, so it
                                                     // also covers memory the pass has already released.
                                                     l2bench::reader_pass(path, plist, 1, use_marks, &marks);
                                                     (*out)[1] = double(l2bench::peak_rss_kib()) * 1024;
                                                     (*out)[2] = rowgroup_bytes();
                                                     (*out)[3] =
                                                         double(l2::reader_view::context().databufSize);
                                                 });
                                             }
                                             // What the child already held before the pass, which
                                             // is also contained in the peak.
                                             st.counters["base_MiB"] = v[0] / kMiB;
                                             st.counters["peak_MiB"] = v[1] / kMiB;
                                             // The child fills slots 2 and 3 in either case, but
                                             // they describe row-group buffers, so a pass without
                                             // marks leaves them out and never divides by v[2].
                                             if (!use_marks) return;
                                             st.counters["rowgroup_MiB"] = v[2] / kMiB;
                                             st.counters["databuf_KiB"] = v[3] / 1024;
                                             st.counters["peak_per_rowgroup"] = v[1] / v[2];
                                             // Leaves out what the child started with. With a base
                                             // of 40 MiB, a peak of 200 and buffers of 100,
                                             // peak_per_rowgroup is 2.0 and this is 1.6.
                                             st.counters["growth_per_rowgroup"] = (v[1] - v[0]) / v[2];
                                         })
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }

    benchmark::RegisterBenchmark((std::string("memory_limit/") + tag).c_str(),
                                 [=](benchmark::State &st) {
                                     probe_values v{};
                                     for (auto _ : st) {
                                         v = l2bench::run_probe([&](probe_values *out) {
                                             (*out)[0] = double(l2bench::current_rss_kib()) * 1024;
                                             // Fresh buffers in each child, so their whole growth
                                             // falls within the measured peak.
                                             l2bench::limit_buffers buf;
                                             if (fmt == format::netcdf)
                                                 l2bench::limit_netcdf(path, items, &buf);
                                             else
                                                 l2bench::limit_hdf4(path, items, &buf);
                                             (*out)[1] = double(l2bench::peak_rss_kib()) * 1024;
                                             (*out)[2] = double(buf.bytes_read);
                                         });
                                     }
                                     st.counters["base_MiB"] = v[0] / kMiB;
                                     st.counters["peak_MiB"] = v[1] / kMiB;
                                     // Slot 2 means something else here than in the reader cases:
                                     // the bytes read. For HDF4 these are counted as values times
                                     // the size of their type, after inflating, so the figure is
                                     // larger than what a compressed file holds.
                                     st.counters["stored_MiB"] = v[2] / kMiB;
                                 })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv) {
    // Comes first because register_format already asks for granules in the data directory.
    l2bench::parse_data_dir(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_format("netcdf", format::netcdf);
    register_format("hdf4", format::hdf4);
    // Registration only records the cases; the children are forked from here on.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
