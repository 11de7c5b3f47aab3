// End to end without a mapper: a 3D product reads with all its bands per pixel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "child.h"
#include "expand3D.h"
#include "readL2scan.h"

// Defined empty so that the test can pass a temporary; there are no fields to fill.
struct input_struct {};

namespace {

const char *const kWorked = L2_FIXTURE_DIR "/expand_worked.nc";

float refl_at(int l, int p, int k) { return 0.5f * float(100 * l + 10 * p + k); }
float rad_at(int l, int p, int b) { return 1000.5f + float(100 * l + 10 * p + b); }

}  // namespace

TEST(ExpandReadPlain, WholeProductsHoldEveryBand) {
    static l2prod_struct rec;
    std::memset(&rec, 0, sizeof rec);
    ASSERT_EQ(openL2(kWorked, "depth,refl,rad", &rec), 0);
    ASSERT_EQ(rec.n_products, 3);
    EXPECT_EQ(rec.values_per_pixel[0], 1);
    EXPECT_EQ(rec.values_per_pixel[1], 4);  // "wavelength_3d"
    EXPECT_EQ(rec.values_per_pixel[2], 6);  // "bands_per_pixel"

    const int line = 1;
    ASSERT_EQ(readL2(&rec, rec.file_index, line, -1, nullptr), 0);
    // Bands vary fastest within a line: band k of pixel p lies at p * 4 + k for refl and p * 6 + b
    // for rad. Pixel 2, band 3 of refl is therefore element 11.
    for (int p = 0; p < 3; ++p) {
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(rec.product_data[1][p * 4 + k], refl_at(line, p, k)) << p << " " << k;
        for (int b = 0; b < 6; ++b)
            EXPECT_EQ(rec.product_data[2][p * 6 + b], rad_at(line, p, b)) << p << " " << b;
    }

    // Such a record cannot be binned as 2D products.
    const l2test::child_result r = l2test::run_in_child([&] {
        std::vector<std::string> names, l2names;
        std::vector<int32_t> flags;
        std::vector<float> mins, maxs;
        // The check needs no mapper set-up: the 4 values per pixel of refl are enough to end the
        // process, hence the child.
        set_prodname_3d_to_tilegrid(input_struct{}, {"refl"}, rec, names, l2names, flags, mins, maxs);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "All products must be 2D. Error for refl\n");

    closeL2(&rec, rec.file_index);
    freeL2(&rec);
}
