// End to end with a mapper: every per-wavelength name opens and reads as its
// own 2D product, exactly slice k of the file's variable.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "expand3D.h"
#include "readL2scan.h"

struct input_struct {};

namespace {

const char *const kWorked = L2_FIXTURE_DIR "/expand_worked.nc";

// Geophysical values written into the fixture (see expand_worked.cdl).
float depth_at(int l, int p) { return 10.0f * l + p + 0.25f; }
float refl_at(int l, int p, int k) { return 0.5f * float(100 * l + 10 * p + k); }
float rad_at(int l, int p, int b) { return 1000.5f + float(100 * l + 10 * p + b); }

std::string joined(const std::vector<std::string> &names) {
    std::string s;
    for (const std::string &n : names) s += (s.empty() ? "" : ",") + n;
    return s;
}

}  // namespace

TEST(ExpandReadMapped, SlicesReadAsSingleLayers) {
    std::string list = "depth,refl_443,rad_670,refl";
    std::vector<std::string> requested;
    set_mapper(kWorked, list, requested);
    ASSERT_EQ(requested.size(), 7u);

    static l2prod_struct rec;
    std::memset(&rec, 0, sizeof rec);
    ASSERT_EQ(openL2(kWorked, joined(requested).c_str(), &rec), 0);
    ASSERT_EQ(rec.n_products, 7);
    ASSERT_EQ(rec.n_pixels, 3);

    // What each name must read: (kind, slice).
    struct {
        const char *name;
        char kind;  // d depth, r refl, a rad
        int slice;
    } const expected[] = {
        {"depth", 'd', 0},    {"refl_443", 'r', 1}, {"rad_670", 'a', 4},  {"refl_412", 'r', 0},
        {"refl_443", 'r', 1}, {"refl_490", 'r', 2}, {"refl_555", 'r', 3},
    };
    for (int line = 0; line < 2; ++line) {
        ASSERT_EQ(readL2(&rec, rec.file_index, line, -1, nullptr), 0);
        for (int i = 0; i < 7; ++i) {
            const auto &e = expected[i];
            ASSERT_STREQ(rec.product_names[i], e.name);
            EXPECT_EQ(rec.values_per_pixel[i], 1) << e.name;
            for (int p = 0; p < 3; ++p) {
                const float want = e.kind == 'd'   ? depth_at(line, p)
                                   : e.kind == 'r' ? refl_at(line, p, e.slice)
                                                   : rad_at(line, p, e.slice);
                EXPECT_EQ(rec.product_data[i][p], want) << e.name << " line " << line << " pixel " << p;
            }
        }
    }

    // The binner's naming over the opened record.
    std::vector<std::string> names, l2names;
    std::vector<int32_t> flags;
    std::vector<float> mins, maxs;
    set_prodname_3d_to_tilegrid(input_struct{}, requested, rec, names, l2names, flags, mins, maxs);
    EXPECT_EQ(names, requested);
    EXPECT_EQ(flags, std::vector<int32_t>(7, 0));
    EXPECT_EQ(maxs, std::vector<float>(7, FLT_MAX));

    closeL2(&rec, rec.file_index);
    freeL2(&rec);
}
