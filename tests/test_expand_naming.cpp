// Product naming for the binner over an opened record.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
#include "expand3D.h"

// The binner's parameter record: only passed along.
struct input_struct {};

namespace {

using strings = std::vector<std::string>;

// A record as openL2 leaves it, for the fields the naming reads.
struct record {
    l2prod_struct l2;
    strings names;
    record(const strings &products, const std::vector<int32_t> &vpp) : names(products) {
        // Clearing the whole C struct first leaves every field that the constructor does not set
        // at zero or null.
        std::memset(&l2, 0, sizeof l2);
        std::strcpy(l2.file_name, "/data/granule.nc");
        l2.n_products = static_cast<int32_t>(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            // The pointers lead into this record's own names, so they hold only while the record
            // lives. A copied record would still point at the strings of its source.
            l2.product_names[i] = names[i].data();
            l2.values_per_pixel[i] = vpp[i];
        }
    }
};

// Each vector starts with one recognisable entry, so a call that replaced or cleared the contents
// would show up as clearly as a missing append.
struct outputs {
    strings prodnames{"kept"};
    strings l2_prodnames{"kept"};
    std::vector<int32_t> flags{7};
    std::vector<float> mins{-1};
    std::vector<float> maxs{-2};
    void call(const strings &list, const l2prod_struct &l2) {
        set_prodname_3d_to_tilegrid(input_struct{}, list, l2, prodnames, l2_prodnames, flags, mins, maxs);
    }
};

// Taken by value because set_mapper gets the list as a modifiable string; callers can then pass
// literals.
strings set_up(std::string list) {
    strings requested;
    set_mapper(L2_FIXTURE_DIR "/expand_worked.nc", list, requested);
    return requested;
}

}  // namespace

TEST(ExpandNaming, AppendsOneEntryPerName) {
    const strings list = set_up("refl_443 refl_490,depth=0:50");
    ASSERT_EQ(list, (strings{"refl_443", "refl_490", "depth"}));
    // The record holds the products in the reverse order of the list, so the expected output below
    // proves that the list sets the order.
    const record rec({"depth", "refl_490", "refl_443"}, {1, 1, 1});
    outputs o;
    o.call({}, rec.l2);
    EXPECT_EQ(o.prodnames, strings{"kept"});
    EXPECT_EQ(o.mins.size(), 1u);

    o.call(list, rec.l2);
    o.call(list, rec.l2);  // a second call appends again
    const strings names{"kept", "refl_443", "refl_490", "depth", "refl_443", "refl_490", "depth"};
    EXPECT_EQ(o.prodnames, names);
    EXPECT_EQ(o.l2_prodnames, names);
    EXPECT_EQ(o.flags, (std::vector<int32_t>{7, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(o.mins, (std::vector<float>{-1, 0, 0, 0, 0, 0, 0}));
    // The 50 comes from the suffix "=0:50" given to set_up; names without a suffix get 0 and
    // FLT_MAX.
    EXPECT_EQ(o.maxs, (std::vector<float>{-2, FLT_MAX, FLT_MAX, 50, FLT_MAX, FLT_MAX, 50}));
}

// "Depth" against "depth" shows that case matters. In the last case depth passes with 1 value per
// pixel and refl fails with 4.
TEST(ExpandNaming, NameMissingOrNot2DEndsTheProcess) {
    const strings list = set_up("depth,refl_443");
    struct {
        std::vector<int32_t> vpp;  // of depth, refl
        strings asked;
        const char *out;
        const char *err;
    } const cases[] = {
        {{1, 1},
         {"depth", "rad_670"},
         "-E- Product: rad_670 was not found in the L2 file: /data/granule.nc\n",
         ""},
        {{1, 1}, {"Depth"}, "-E- Product: Depth was not found in the L2 file: /data/granule.nc\n", ""},
        {{1, 4}, {"depth", "refl"}, "", "All products must be 2D. Error for refl\n"},
    };
    for (const auto &c : cases) {
        const record rec({"depth", "refl"}, c.vpp);
        // The failing call exits with status 1, which would take the test runner with it, so it
        // runs in a child process.
        const l2test::child_result r = l2test::run_in_child([&] {
            outputs o;
            o.call(c.asked, rec.l2);
        });
        ASSERT_TRUE(r.exited) << c.asked.back();
        EXPECT_EQ(r.status, 1) << c.asked.back();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Needs a process in which set_up has not run: the other tests here record a range for depth, and
// the look-up would then succeed.
TEST(ExpandNaming, WithoutSetUpThereIsNoRange) {
    const record rec({"depth", "refl"}, {1, 4});
    outputs o;
    EXPECT_THROW(o.call({"depth"}, rec.l2), std::out_of_range);
    // The name and its 0 are appended before the range look-up fails.
    EXPECT_EQ(o.prodnames, (strings{"kept", "depth"}));
    EXPECT_EQ(o.l2_prodnames, (strings{"kept", "depth"}));
    EXPECT_EQ(o.flags, (std::vector<int32_t>{7, 0}));
    EXPECT_EQ(o.mins.size(), 1u);

    // The 2D check comes before the range look-up: refl has no range either, yet the process ends
    // with the 2D message instead of raising out_of_range.
    const l2test::child_result r = l2test::run_in_child([&] {
        outputs o2;
        o2.call({"refl"}, rec.l2);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "All products must be 2D. Error for refl\n");
}
