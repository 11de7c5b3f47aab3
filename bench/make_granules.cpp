// Writes the benchmark granules that are missing and prints their paths:
//   l2_bench_granules [--data-dir=DIR]
#include <cstdio>
#include <exception>

#include "support.h"

int main(int argc, char **argv) {
    l2bench::parse_data_dir(&argc, argv);
    using l2bench::size_class;
    using l2sample::format;
    try {
        for (format f : {format::netcdf, format::hdf4})
            for (size_class s : {size_class::big, size_class::small})
                std::printf("%s\n", l2bench::granule(f, s).c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "l2_bench_granules: %s\n", e.what());
        return 1;
    }
    return 0;
}
