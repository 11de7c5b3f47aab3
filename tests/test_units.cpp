// Units of a product and composed units of a ratio "a/b".
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hdf4_builder.h"
#include "readL2scan.h"
#include "test_support.h"

namespace {

// The first 150 characters are all "m", so a cut at 127 falls before the " / " and leaves only
// that letter.
const std::string kLongUnits = std::string(150, 'm') + " / " + std::string(47, 's');  // 200 characters

// name_after is what the caller's name buffer must hold after the call: getL3units replaces the
// first "/" by "_" in place.
struct units_case {
    const char *name;
    const char *units;
    const char *name_after;
};

TEST(Units, ProductsAndRatios) {
    l2prod_struct rec{};
    openL2(L2_FIXTURE_DIR "/meta_units.nc", "chl,chl2,bare1,bare2,ratio,rrs,longu", &rec);
    ASSERT_EQ(rec.file_index, 0);  // getL3units indexes the caller's array by file index
    // Units are expected to be cut to 127 characters. This string must outlive cases, which keeps
    // a pointer into it.
    const std::string long_cut = kLongUnits.substr(0, 127);

    // Equal units on both sides cancel to "dimensionless", and two undefined ones stay
    // "undefined". An unknown name counts as an empty text, which is why "absent/other" is
    // dimensionless while "chl/absent" ends in " / ".
    const units_case cases[] = {
        {"chl", "mg m^-3", "chl"},
        {"bare1", "undefined", "bare1"},
        {"absent", "", "absent"},
        {"longu", long_cut.c_str(), "longu"},
        {"chl/chl2", "dimensionless", "chl_chl2"},
        {"bare1/bare2", "undefined", "bare1_bare2"},
        {"ratio/rrs", "1 / sr^-1", "ratio_rrs"},
        {"rrs/ratio", "sr^-1", "rrs_ratio"},
        {"chl/rrs", "mg m^-3 / sr^-1", "chl_rrs"},
        {"bare1/rrs", "undefined / sr^-1", "bare1_rrs"},
        {"absent/other", "dimensionless", "absent_other"},
        {"chl/absent", "mg m^-3 / ", "chl_absent"},
        {"chl/rrs/x", "mg m^-3 / ", "chl_rrs/x"},  // only the first "/" splits
    };
    for (const units_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The name is copied into a writable array because the call changes it; a string literal
        // could not be passed.
        char name[64];
        std::snprintf(name, sizeof name, "%s", c.name);
        char units[258];
        // Filling the whole buffer makes a missing terminator visible, as the comparison would
        // then run on into the "X" characters.
        std::memset(units, 'X', sizeof units);
        EXPECT_EQ(getL3units(&rec, rec.file_index, name, units), 0);
        EXPECT_STREQ(units, c.units);
        EXPECT_STREQ(name, c.name_after);
    }

    // A cut units text in a ratio, and a ratio of a long text with itself.
    char name[] = "longu/chl";
    char units[259];
    // A guard byte just past the 258 that the output may use; it is checked after both calls.
    units[258] = '#';
    getL3units(&rec, rec.file_index, name, units);
    EXPECT_EQ(std::string(units), long_cut + " / mg m^-3");
    char both[] = "longu/longu";
    getL3units(&rec, rec.file_index, both, units);
    EXPECT_STREQ(units, "dimensionless");
    EXPECT_EQ(units[258], '#');
    closeL2(&rec, rec.file_index);
    freeL2(&rec);
}

// The longest possible result: both units are 300 characters and are cut to 127 each. 127 + 3 +
// 127 gives 257 characters, and the terminator makes 258, so the "#" at index 258 must survive.
TEST(Units, LongUnitsOnBothSidesFitTheOutput) {
    const l2test::temp_dir dir;
    const std::string path = dir.file("units.hdf");
    {
        l2test::hdf4_builder b(path);
        const int32_t lines = 2, pixels = 3;
        b.global_att("Number of Scan Lines", HDF_INT32, 1, &lines);
        b.global_att("Pixels per Scan Line", HDF_INT32, 1, &pixels);
        const float v[6] = {};
        b.att_text(b.sds("a", HDF_FLOAT32, {2, 3}, v), "units", std::string(300, 'a'));
        b.att_text(b.sds("b", HDF_FLOAT32, {2, 3}, v), "units", std::string(300, 'b'));
        b.sds("c", HDF_FLOAT32, {2, 3}, v);
        b.sds("longitude", HDF_FLOAT32, {2, 3}, v);
        b.sds("latitude", HDF_FLOAT32, {2, 3}, v);
    }
    l2prod_struct rec{};
    openL2(path.c_str(), "a,b,c", &rec);
    char units[258 + 8];
    std::memset(units, '#', sizeof units);
    char ratio[] = "a/b";
    getL3units(&rec, rec.file_index, ratio, units);
    EXPECT_EQ(std::string(units), std::string(127, 'a') + " / " + std::string(127, 'b'));
    EXPECT_EQ(std::strlen(units), 257u);
    EXPECT_EQ(units[258], '#');
    char bare[] = "c";
    getL3units(&rec, rec.file_index, bare, units);
    EXPECT_STREQ(units, "undefined");  // HDF4 data set without "units"
    closeL2(&rec, rec.file_index);
    freeL2(&rec);
}

// The record is zeroed and was never opened. The call must still return 0, replace the old "junk"
// text and rewrite the name.
TEST(Units, FileIndexWithoutAnOpenFile) {
    l2prod_struct rec{};
    char name[] = "chl/rrs";
    char units[258] = "junk";
    EXPECT_EQ(getL3units(&rec, 0, name, units), 0);
    EXPECT_STREQ(units, "dimensionless");  // neither name is held
    EXPECT_STREQ(name, "chl_rrs");
}

}  // namespace
