// Name translation and the binner's small look-ups, before and after a mapper set-up.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "expand/expand_state.h"
#include "expand3D.h"
#include "readL2scan.h"

namespace {

const std::string kWorked = L2_FIXTURE_DIR "/expand_worked.nc";

// Takes the list by value because set_mapper needs a modifiable string, and drops the expanded
// names, which these tests do not use.
void set_up_worked(std::string list) {
    std::vector<std::string> requested;
    set_mapper(kWorked, list, requested);
}

}  // namespace

// Without a mapper the output pointer becomes the caller's own pointer, null included, and the
// index call leaves start and count as they were.
TEST(ExpandTranslate, PassThroughBeforeSetUp) {
    char name[] = "refl_443";
    char *in = name;
    char *out = nullptr;
    l3_l2_conversion(&in, &out);
    EXPECT_EQ(out, in);

    char *null_name = nullptr;
    // Set to something other than null first, so that the null below proves that the call wrote
    // it.
    out = name;
    l3_l2_conversion(&null_name, &out);
    EXPECT_EQ(out, nullptr);

    int32_t start = 7, count = 9;
    l3_l2_index(&in, &start, &count);
    EXPECT_EQ(start, 7);
    EXPECT_EQ(count, 9);

    EXPECT_EQ(get_set_flag(), 0);
    EXPECT_EQ(get_l2_flag_use(), 1);
    // The result tells whether a selection has been made so far, so this expects a process in
    // which no earlier call passed a non-empty text.
    EXPECT_FALSE(set_l2_flags_use(""));
    EXPECT_EQ(get_l2_flag_use(), 1);
    EXPECT_TRUE(set_l2_flags_use("ATMFAIL"));
    EXPECT_EQ(get_l2_flag_use(), 1);
    for (int32_t wv : {0, 412, 443, -1}) EXPECT_FALSE(found_wv(wv)) << wv;
}

// Once a non-empty text has been given, an empty one no longer turns the result back to false.
TEST(ExpandTranslate, FlagUseIsNeverSwitchedOff) {
    EXPECT_FALSE(set_l2_flags_use(""));
    EXPECT_TRUE(set_l2_flags_use("LAND,CLDICE"));
    EXPECT_TRUE(set_l2_flags_use(""));
    EXPECT_TRUE(l2::expand_view::use_l2_flags());
}

// The set-up is what drops the flags: use is 1 before it and becomes 0 when no selection came
// first. With a selection made beforehand, as in the next test, it stays 1.
TEST(ExpandTranslate, FlagsLeftOutAfterSetUpWithoutSelection) {
    EXPECT_FALSE(set_l2_flags_use(""));
    set_up_worked("depth");
    EXPECT_EQ(get_set_flag(), 1);
    EXPECT_EQ(get_l2_flag_use(), 0);
}

TEST(ExpandTranslate, FlagsUsedAfterSetUpWithSelection) {
    EXPECT_TRUE(set_l2_flags_use("LAND"));
    set_up_worked("depth");
    EXPECT_EQ(get_l2_flag_use(), 1);
}

TEST(ExpandTranslate, TranslatesAfterSetUp) {
    set_up_worked("depth,refl_443,rad_670,refl");
    // start is the position of the wavelength along the variable's third dimension. refl has 412,
    // 443, 490 and 555, so refl_443 starts at 1 and refl_555 at 3. A 2D product such as depth gets
    // 0 and 1.
    struct {
        const char *name;
        const char *var;
        int32_t start;
        int32_t count;
    } const cases[] = {
        {"depth", "depth", 0, 1},   {"refl_443", "refl", 1, 1}, {"rad_670", "rad", 4, 1},
        {"refl_412", "refl", 0, 1}, {"refl_555", "refl", 3, 1},
    };
    for (const auto &c : cases) {
        std::string buf(c.name);
        char *in = buf.data();
        char *out = nullptr;
        l3_l2_conversion(&in, &out);
        ASSERT_NE(out, nullptr) << c.name;
        EXPECT_STREQ(out, c.var) << c.name;
        // The text belongs to the map, not to the caller's name.
        EXPECT_EQ(out, l2::expand_view::l3d_to_l2_prod_map().at(c.name).c_str()) << c.name;
        // 99 is no valid answer in the table, so an output left unwritten is noticed.
        int32_t start = 99, count = 99;
        l3_l2_index(&in, &start, &count);
        EXPECT_EQ(start, c.start) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
    }
    // The wavelengths come from the requested products: the first four from refl and 670 from
    // rad_670.
    for (int32_t wv : {412, 443, 490, 555, 670}) EXPECT_TRUE(found_wv(wv)) << wv;
    for (int32_t wv : {865, 0}) EXPECT_FALSE(found_wv(wv)) << wv;
}

TEST(ExpandTranslate, UnknownAndNullNamesRaiseAfterSetUp) {
    set_up_worked("depth");
    char name[] = "rad";  // a variable of the file, but not requested
    char *in = name;
    char *out = nullptr;
    int32_t start = 0, count = 0;
    EXPECT_THROW(l3_l2_conversion(&in, &out), std::out_of_range);
    EXPECT_THROW(l3_l2_index(&in, &start, &count), std::out_of_range);

    char *null_name = nullptr;
    try {
        l3_l2_conversion(&null_name, &out);
        FAIL() << "no exception";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "l3_l2_conversion: null product name");
    }
    try {
        l3_l2_index(&null_name, &start, &count);
        FAIL() << "no exception";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "l3_l2_index: null product name");
    }
}

// chlor_a stands at 0 and 2 and gives 0. Names must agree in full, so a prefix, another case or a
// trailing blank gives -1, as does null, while an empty name matches the empty entry at 3.
TEST(ExpandTranslate, ProductIndexIsFirstExactMatch) {
    l2prod_struct rec;
    std::memset(&rec, 0, sizeof rec);
    char a[] = "chlor_a", b[] = "Rrs_443", c[] = "chlor_a", d[] = "";
    rec.product_names[0] = a;
    rec.product_names[1] = b;
    rec.product_names[2] = c;
    rec.product_names[3] = d;
    rec.n_products = 4;
    struct {
        const char *name;
        int32_t index;
    } const cases[] = {
        {"chlor_a", 0}, {"Rrs_443", 1},   {"", 3},       {"CHLOR_A", -1},
        {"chlor", -1},  {"Rrs_443 ", -1}, {nullptr, -1},
    };
    for (const auto &k : cases)
        EXPECT_EQ(get_l2prod_index(rec, k.name), k.index) << (k.name ? k.name : "null");

    rec.n_products = 1;  // entries past n_products are not looked at
    EXPECT_EQ(get_l2prod_index(rec, "Rrs_443"), -1);
    rec.n_products = 0;
    EXPECT_EQ(get_l2prod_index(rec, "chlor_a"), -1);
}
