// Replacement of whole 3D products in a requested list by per-wavelength names.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "expand/expand_state.h"
#include "expand3D.h"

namespace {

using strings = std::vector<std::string>;
using l2::value_range;

// refl runs over "wavelength_3d" (412 443 490 555), rad over the bands (412 443 490 555 670 865).
void set_up(const char *stem) {
    // Only depth is requested, so the set-up leaves refl and rad without ranges. Each test then
    // hands its own list to expand_l2_requested.
    std::string list = "depth";
    strings requested;
    set_mapper(std::string(L2_FIXTURE_DIR "/") + stem + ".nc", list, requested);
}

}  // namespace

TEST(ExpandList, ReplacesWholeProducts) {
    set_up("expand_worked");
    // Needed before any expansion: each generated name copies the range of its whole product, and
    // a missing one raises, as the next test shows.
    create_min_max_values({"refl=1:2", "rad=3:4"});
    const strings refl{"refl_412", "refl_443", "refl_490", "refl_555"};
    const strings rad{"rad_412", "rad_443", "rad_490", "rad_555", "rad_670", "rad_865"};
    auto join = [](std::initializer_list<strings> parts) {
        strings all;
        for (const strings &p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // Expansion erases the whole name and appends its wavelength names at the end, in the order in
    // which the products were met. With refl named twice, both are expanded but one "refl" stays
    // behind.
    struct {
        strings in;
        strings out;
    } const cases[] = {
        {{}, {}},
        {{"depth", "x", "refl_443", "rad_670"}, {"depth", "x", "refl_443", "rad_670"}},  // no whole product
        {{"depth", "refl", "x"}, join({{"depth", "x"}, refl})},
        {{"refl", "depth", "refl"}, join({{"depth", "refl"}, refl, refl})},  // only the first one leaves
        {{"rad", "a", "refl", "b"}, join({{"a", "b"}, rad, refl})},
        {{"refl", "rad"}, join({refl, rad})},
    };
    for (const auto &c : cases) {
        strings list = c.in;
        expand_l2_requested(list);
        EXPECT_EQ(list, c.out);
    }
    const auto &ranges = l2::expand_view::min_max_values();
    for (const std::string &name : refl) EXPECT_EQ(ranges.at(name), value_range(1.0f, 2.0f)) << name;
    for (const std::string &name : rad) EXPECT_EQ(ranges.at(name), value_range(3.0f, 4.0f)) << name;
}

TEST(ExpandList, WholeProductWithoutRangeRaises) {
    set_up("expand_worked");  // ranges only for "depth"
    strings list{"depth", "refl"};
    // The list holds a whole product that has wavelengths, so its range is looked up and the
    // missing key raises.
    EXPECT_THROW(expand_l2_requested(list), std::out_of_range);
}

TEST(ExpandList, EmptyWavelengthListRemovesTheProduct) {
    set_up("expand_nowave");
    strings list{"a", "refl", "b", "rad"};
    // Neither refl nor rad has a range here, yet nothing is thrown, because the lookup happens
    // only when there are names to generate.
    expand_l2_requested(list);  // no range needed: there is nothing to generate
    EXPECT_EQ(list, (strings{"a", "b"}));
}
