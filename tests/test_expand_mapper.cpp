// Mapper set-up from the first file: classification, wavelength lists, the
// final requested list, the name maps, and every way the set-up can fail.
#include <gtest/gtest.h>

#include <cfloat>
#include <netcdf>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "child.h"
#include "dataset_access.h"
#include "expand/expand_state.h"
#include "expand3D.h"

namespace {

namespace view = l2::expand_view;
using l2::slice_range;
using l2::value_range;
using strings = std::vector<std::string>;
using name_set = std::unordered_set<std::string>;
using ints = std::vector<int32_t>;

std::string fixture(const char *stem) { return std::string(L2_FIXTURE_DIR "/") + stem + ".nc"; }

strings map_list(const char *stem, std::string list) {
    // The stale entry shows that set_mapper replaces the contents: no expected list contains "left
    // over". Taking list by value lets the tests pass literals where set_mapper gets a variable.
    strings requested{"left over"};
    set_mapper(fixture(stem), list, requested);
    return requested;
}

// One expected entry of the two name maps: the requested name, the file variable that it reads,
// and its slice as a half-open, zero-based range [first, end).
struct mapped {
    const char *name;
    const char *var;
    int32_t first;
    int32_t end;
};

void expect_maps(const std::vector<mapped> &entries) {
    for (const mapped &m : entries) {
        // Checked first and fatally, because at() would throw on a missing name and hide which one
        // it was.
        ASSERT_EQ(view::l3d_to_l2_prod_map().count(m.name), 1u) << m.name;
        EXPECT_EQ(view::l3d_to_l2_prod_map().at(m.name), m.var) << m.name;
        EXPECT_EQ(view::l3d_indexes().at(m.name), slice_range(m.first, m.end)) << m.name;
    }
}

}  // namespace

TEST(ExpandMapper, WorkedExample) {
    // Commas and spaces both separate labels, and a "=min:max" suffix sets a range. The list mixes
    // a 2D product, single wavelengths and the whole product refl.
    const strings requested = map_list("expand_worked", "depth=0:50,refl_443,refl rad_670");

    EXPECT_TRUE(view::ini_3d());
    EXPECT_EQ(view::instrument(), "MODIS");
    EXPECT_EQ(view::platform(), "Aqua");
    EXPECT_EQ(view::sensorID(), instrumentPlatform2SensorId("MODIS", "Aqua"));
    EXPECT_EQ(view::original_l2_products(), (name_set{"depth", "refl", "rad"}));
    EXPECT_EQ(view::wv_3d_products(), name_set{"refl"});
    EXPECT_EQ(view::wv_all_no_3d_products(), name_set{"rad"});
    EXPECT_EQ(view::wavelengths_3d(), (ints{412, 443, 490, 555}));
    EXPECT_EQ(view::wavelengths_all(), (ints{412, 443, 490, 555, 670, 865}));

    // The whole refl is removed and its four names follow at the end. refl_443 therefore appears
    // twice, once as asked for and once from the expansion.
    const strings expected{"depth", "refl_443", "rad_670", "refl_412", "refl_443", "refl_490", "refl_555"};
    EXPECT_EQ(requested, expected);
    expect_maps({{"depth", "depth", 0, 1},
                 {"refl_443", "refl", 1, 2},
                 {"rad_670", "rad", 4, 5},
                 {"refl_412", "refl", 0, 1},
                 {"refl_490", "refl", 2, 3},
                 {"refl_555", "refl", 3, 4}});
    // The maps hold exactly the names of the final list.
    EXPECT_EQ(view::l3d_to_l2_prod_map().size(), 6u);
    // The list has seven entries but refl_443 is repeated, so each map has six keys. The whole
    // name "refl" has no entry, having left the list.
    EXPECT_EQ(view::l3d_indexes().size(), 6u);

    // The requested wavelengths keep order and repeats: 443 from refl_443, then the four of the
    // expansion. requested_wv is the union of both lists, without repeats.
    EXPECT_EQ(view::wv_requested_3d(), (ints{443, 412, 443, 490, 555}));
    EXPECT_EQ(view::wv_requested_all_other_no_3d(), ints{670});
    EXPECT_EQ(view::requested_wv(), (std::unordered_set<int32_t>{412, 443, 490, 555, 670}));

    // depth from its suffix; the others are unknown to the catalogue; refl's names take refl's range.
    const value_range widest(0.0f, FLT_MAX);
    EXPECT_EQ(view::min_max_values().at("depth"), value_range(0.0f, 50.0f));
    for (const char *name : {"refl", "refl_443", "rad_670", "refl_412", "refl_490", "refl_555"})
        EXPECT_EQ(view::min_max_values().at(name), widest) << name;
}

TEST(ExpandMapper, RangesOfAnExpandedProductComeFromIt) {
    const strings requested = map_list("expand_worked", "refl_443=1:2 refl=3:4");
    EXPECT_EQ(requested, (strings{"refl_443", "refl_412", "refl_443", "refl_490", "refl_555"}));
    // The expansion copies refl's range over the one given for refl_443.
    for (const char *name : {"refl", "refl_443", "refl_412", "refl_555"})
        EXPECT_EQ(view::min_max_values().at(name), value_range(3.0f, 4.0f)) << name;
}

TEST(ExpandMapper, FailuresEndTheProcess) {
    // A label that is no variable is split at underscores, and anything but two pieces is a wrong
    // label, with the pieces printed. With two pieces the product must exist, the suffix must
    // parse as an integer, and that wavelength must be in the product's list. A bare "stoi" is the
    // text of the caught exception.
    struct {
        const char *fixture;
        const char *list;
        const char *err;
        const char *out;
    } const cases[] = {
        {"expand_worked", ",depth", "Wrong product label : \n", "0 \n"},
        {"expand_worked", "depth,", "Wrong product label : \n", "0 \n"},
        {"expand_worked", "abc", "Wrong product label : abc\n", "0 abc\n"},
        {"expand_worked", "refl__443", "Wrong product label : refl__443\n", "0 refl\n1 \n2 443\n"},
        {"expand_edges", "x_y_443", "Wrong product label : x_y_443\n", "0 x\n1 y\n2 443\n"},
        {"expand_worked", "depth abc_443", "Product not found : abc_443\n", ""},
        {"expand_worked", "_443", "Product not found : _443\n", ""},
        {"expand_worked", "refl_670", "Error : WAVELENGTH NOT FOUND: product refl_670, wv (nm) =  670\n", ""},
        {"expand_worked", "rad_-5", "Error : WAVELENGTH NOT FOUND: product rad_-5, wv (nm) =  -5\n", ""},
        {"expand_worked", "refl_abc", "stoi\n", ""},
        {"expand_worked", "refl_", "stoi\n", ""},
        {"expand_worked", "rad_99999999999", "stoi\n", ""},
        {"expand_worked", "depth=1:2:3", "Can't parse the product depth=1:2:3\n", ""},
    };
    for (const auto &c : cases) {
        // These failures exit with status 1, unlike the exceptions in the next test, so each one
        // needs a process of its own.
        const l2test::child_result r = l2test::run_in_child([&c] { map_list(c.fixture, c.list); });
        ASSERT_TRUE(r.exited) << c.list;
        EXPECT_EQ(r.status, 1) << c.list;
        EXPECT_EQ(r.err, c.err) << c.list;
        EXPECT_EQ(r.out, c.out) << c.list;
    }
}

TEST(ExpandMapper, FileAndRangeErrorsReachTheCaller) {
    // A missing file, attribute or group is the netCDF interface's error.
    for (const char *stem : {"no_such_file", "expand_noplatform", "expand_nogeo", "expand_noband"})
        EXPECT_THROW(map_list(stem, "depth"), netCDF::exceptions::NcException) << stem;
    // A range that is no number passes out of set_mapper as an exception, whereas a range with too
    // many parts ends the process.
    EXPECT_THROW(map_list("expand_worked", "depth=abc"), std::invalid_argument);
    // EXPECT_THROW cannot check the text, so the exception is caught by hand. 1e60 is beyond the
    // float maximum of about 3.4e38, and "stof" names the conversion that failed.
    try {
        map_list("expand_worked", "depth=1e60");
        FAIL() << "no exception";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "stof");
    }
    EXPECT_TRUE(view::ini_3d());  // set whatever happened later
}

TEST(ExpandMapper, NamesAndShapesOfTheEdgeFile) {
    // Repeated separators inside the list, such as ",," or a comma and a space, give no empty
    // label. A leading or trailing comma does, and ends the process.
    const strings requested =
        map_list("expand_edges",
                 "x_y, refl_443,,refl_555 refl_0443,refl_443nm depth_700 front_412 lt_865 lt_+670 refl_555");
    EXPECT_LT(view::sensorID(), 0);  // unknown instrument
    EXPECT_EQ(view::original_l2_products(),
              (name_set{"refl", "refl_443", "x_y", "depth", "front", "lt", "cube"}));
    EXPECT_EQ(view::wv_3d_products(), (name_set{"refl", "front"}));
    EXPECT_EQ(view::wv_all_no_3d_products(), name_set{"lt"});

    EXPECT_EQ(requested, (strings{"x_y", "refl_443", "refl_555", "refl_0443", "refl_443nm", "depth_700",
                                  "front_412", "lt_865", "lt_+670", "refl_555"}));
    // The suffix is read as an integer, so "0443" and "443nm" both mean 443 and "+670" means 670,
    // while the name stays as typed. An exact variable name is matched first, which is why
    // refl_443 does not become a slice of refl.
    expect_maps({{"x_y", "x_y", 0, 1},
                 {"refl_443", "refl_443", 0, 1},  // a variable of its own
                 {"refl_555", "refl", 1, 2},      // 555 is listed twice: first position
                 {"refl_0443", "refl", 2, 3},
                 {"refl_443nm", "refl", 2, 3},
                 {"depth_700", "depth", -1, 0},  // a 2D variable
                 {"front_412", "front", 0, 1},
                 {"lt_865", "lt", 2, 3},
                 {"lt_+670", "lt", 1, 2}});
    // refl_443 adds nothing here, being a variable of its own. The entries come from refl_555,
    // refl_0443, refl_443nm, front_412 and the repeated refl_555.
    EXPECT_EQ(view::wv_requested_3d(), (ints{555, 443, 443, 412, 555}));
    EXPECT_EQ(view::wv_requested_all_other_no_3d(), (ints{865, 670}));
    EXPECT_EQ(view::requested_wv(), (std::unordered_set<int32_t>{412, 443, 555, 670, 865}));
    // depth_700 was accepted without a wavelength check because depth is 2D, and 700 was not
    // recorded as requested.
    EXPECT_FALSE(found_wv(700));
}

TEST(ExpandMapper, WholeProductNamedTwice) {
    const strings requested = map_list("expand_worked", "refl,depth,refl");
    // Both mentions are expanded, giving eight names, but only the first "refl" is erased. The one
    // left keeps its map entry with slice 0 to 1.
    EXPECT_EQ(requested, (strings{"depth", "refl", "refl_412", "refl_443", "refl_490", "refl_555", "refl_412",
                                  "refl_443", "refl_490", "refl_555"}));
    expect_maps({{"refl", "refl", 0, 1}, {"refl_412", "refl", 0, 1}, {"refl_555", "refl", 3, 4}});
    EXPECT_EQ(view::wv_requested_3d(), (ints{412, 443, 490, 555, 412, 443, 490, 555}));
}

TEST(ExpandMapper, WholeProductWithoutWavelengthsLeavesTheList) {
    // Classification goes by the shape of the variable, so refl and rad still count as wavelength
    // products. With no wavelengths to generate names from, they simply vanish from the list.
    const strings requested = map_list("expand_nowave", "refl depth rad");
    EXPECT_EQ(requested, strings{"depth"});
    EXPECT_TRUE(view::wavelengths_3d().empty());
    EXPECT_TRUE(view::wavelengths_all().empty());
    EXPECT_EQ(view::wv_3d_products(), name_set{"refl"});
    EXPECT_EQ(view::wv_all_no_3d_products(), name_set{"rad"});
}

// The mapper state outlives a call: the product sets and requested wavelengths grow, while
// instrument and sensor are replaced. Tests that compare whole sets therefore need to start from
// an empty state.
TEST(ExpandMapper, SecondSetUpAddsToTheState) {
    map_list("expand_edges", "refl_555");
    map_list("expand_nowave", "depth,rad_670");  // rad's slices come from the first file's "wavelength"
    EXPECT_EQ(view::instrument(), "MODIS");
    EXPECT_EQ(view::sensorID(), instrumentPlatform2SensorId("MODIS", "Aqua"));
    // This file has no wavelength variables: the lists of the first stay.
    EXPECT_EQ(view::wavelengths_3d(), (ints{412, 555, 443, 555}));
    EXPECT_EQ(view::wavelengths_all(), (ints{410, 670, 865}));
    EXPECT_EQ(view::wv_3d_products(), (name_set{"refl", "front"}));
    EXPECT_EQ(view::wv_all_no_3d_products(), (name_set{"lt", "rad"}));
    // rad_670 takes index 1 from the kept list 410, 670, 865, although the second file has no such
    // list. refl_555 is still mapped from the first call.
    expect_maps({{"refl_555", "refl", 1, 2}, {"depth", "depth", 0, 1}, {"rad_670", "rad", 1, 2}});
    EXPECT_EQ(view::requested_wv(), (std::unordered_set<int32_t>{555, 670}));
}
