// Writes what readL2 leaves in the record for every line of the granules
// (read one after the other in this process), as raw bytes on stdout: per line
// each product's buffer, then latitude, longitude and the flags. The Python
// tests compare the package's reads with it bit for bit.
#include <cstdio>
#include <cstring>
#include <vector>

#include "readL2scan.h"

namespace {

void dump(const char *path) {
    l2prod_struct rec;
    std::memset(&rec, 0, sizeof rec);
    openL2(path, nullptr, &rec);
    std::vector<unsigned char> marks(static_cast<size_t>(rec.n_lines) + 1, 1);
    marks.back() = 0;
    const size_t pixels = static_cast<size_t>(rec.n_pixels);
    for (int32_t r = 0; r < rec.n_lines; ++r) {
        readL2(&rec, rec.file_index, r, -1, marks.data());
        for (int32_t i = 0; i < rec.n_products; ++i) {
            size_t vpp = static_cast<size_t>(rec.values_per_pixel[i] > 0 ? rec.values_per_pixel[i] : 1);
            std::fwrite(rec.product_data[i], sizeof(float), pixels * vpp, stdout);
        }
        std::fwrite(rec.latitude, sizeof(float), pixels, stdout);
        std::fwrite(rec.longitude, sizeof(float), pixels, stdout);
        if (rec.l2_flags) std::fwrite(rec.l2_flags, sizeof(int32_t), pixels, stdout);
    }
    closeL2(&rec, rec.file_index);
    freeL2(&rec);
    free_rowgroup_cache();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: raw_lines GRANULE...\n");
        return 2;
    }
    init_rowgroup_cache();
    for (int f = 1; f < argc; ++f) dump(argv[f]);
    return 0;
}
