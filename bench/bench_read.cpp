// Line reads of the big granule against the limit, in both formats. Each case
// is timed in pairs with the limit (paired.h):
//   limit        every data set readL2 touches, read whole with one call each and decoded
//   all_marks    readL2 of every line, all products, row_marks marking every line
//   all          readL2 of every line without row_marks
//   every4_marks readL2 of every 4th line, row_marks marking those lines
//   every4       readL2 of every 4th line without row_marks
//   .../threads8 the same with 8 decode threads (l2_set_decode_threads)
// Each pass opens, reads, closes and releases; the limit opens and closes too.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "paired.h"
#include "reader_run.h"
#include "support.h"

namespace {

using l2bench::size_class;
using l2sample::format;

void register_format(const char *tag, format fmt) {
    const std::string path = l2bench::granule(fmt, size_class::big);
    const std::string plist = l2bench::product_list(fmt, size_class::big);
    const std::vector<l2bench::limit_item> items = l2bench::reader_items(path, plist);

    const std::function<void()> limit = l2bench::limit_run(fmt, path, items);

    struct reader_case {
        const char *name;
        int step;
        bool marks;
        int32_t threads;
    };
    const reader_case cases[] = {{"all_marks", 1, true, 1},          {"all", 1, false, 1},
                                 {"every4_marks", 4, true, 1},       {"every4", 4, false, 1},
                                 {"all_marks/threads8", 1, true, 8}, {"all/threads8", 1, false, 8}};
    for (const reader_case &rc : cases) {
        auto marks = std::make_shared<std::vector<unsigned char>>();
        std::string name = rc.name;
        name.insert(name.find('/') == std::string::npos ? name.size() : name.find('/'),
                    std::string("/") + tag);
        l2bench::register_pair(
            name,
            [=] {
                l2_set_decode_threads(rc.threads);
                l2bench::reader_pass(path, plist, rc.step, rc.marks, marks.get());
            },
            limit);
    }
}

}  // namespace

int main(int argc, char **argv) {
    l2bench::parse_data_dir(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    init_rowgroup_cache();
    register_format("netcdf", format::netcdf);
    register_format("hdf4", format::hdf4);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
