// One pass of the reader over a granule, as a binner makes it: open, read
// the chosen lines with every product, close, release, invalidate the caches.
#ifndef L2SWATH_BENCH_READER_RUN_H
#define L2SWATH_BENCH_READER_RUN_H

#include <benchmark/benchmark.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "readL2scan.h"

namespace l2bench {

// Reads lines 0, step, 2 step, ... of `path`. With use_marks, row_marks marks
// exactly those lines (and ends with a zero byte past the last line).
inline void reader_pass(const std::string &path, const std::string &plist, int step, bool use_marks,
                        std::vector<unsigned char> *marks) {
    static l2prod_struct rec;
    std::memset(&rec, 0, sizeof rec);
    openL2(path.c_str(), plist.c_str(), &rec);
    unsigned char *m = nullptr;
    if (use_marks) {
        marks->assign(static_cast<size_t>(rec.n_lines) + 1, 0);
        for (int32_t r = 0; r < rec.n_lines; r += step) (*marks)[static_cast<size_t>(r)] = 1;
        m = marks->data();
    }
    for (int32_t r = 0; r < rec.n_lines; r += step) {
        if (readL2(&rec, rec.file_index, r, -1, m) != 0) throw std::runtime_error("readL2 failed on " + path);
        benchmark::DoNotOptimize(rec.product_data[0][0]);
    }
    benchmark::ClobberMemory();
    closeL2(&rec, rec.file_index);
    freeL2(&rec);
    free_rowgroup_cache();
}

}  // namespace l2bench

#endif
