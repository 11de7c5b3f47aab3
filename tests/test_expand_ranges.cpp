// Valid ranges of the product list: suffix parsing, catalogue defaults, errors.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
#include "expand/expand_state.h"
#include "expand3D.h"

namespace {

using l2::value_range;
using strings = std::vector<std::string>;

// Raises out_of_range for a name without a recorded range, so a missing entry fails the test
// instead of giving a default.
const value_range &range_of(const std::string &name) { return l2::expand_view::min_max_values().at(name); }

}  // namespace

// An empty bound after a colon keeps the default, and doubled separators count as one, so "1::5"
// is 1 to 5. Anything from a second "=" piece on is ignored. Bounds are not ordered: "5:1" stays 5
// to 1. Numbers follow std::stof, which skips leading blanks, stops at "junk" and reads 0x10 as
// 16.
TEST(ExpandRanges, SuffixForms) {
    // "depth" is unknown to the catalogue: defaults (0, FLT_MAX); chlor_a is known for every sensor.
    struct {
        const char *entry;
        const char *name;
        float min;
        float max;
    } const cases[] = {
        {"depth", "depth", 0.0f, FLT_MAX},
        {"depth=1", "depth", 1.0f, FLT_MAX},
        {"depth=:5", "depth", 0.0f, 5.0f},
        {"depth=1:", "depth", 1.0f, FLT_MAX},
        {"depth=:", "depth", 0.0f, FLT_MAX},
        {"depth=1::5", "depth", 1.0f, 5.0f},
        {"depth==1", "depth", 1.0f, FLT_MAX},
        {"depth=1=2", "depth", 1.0f, FLT_MAX},
        {"depth=5:1", "depth", 5.0f, 1.0f},
        {"depth= 2.5e1junk:0x10", "depth", 25.0f, 16.0f},
        {"depth=-inf:inf", "depth", -INFINITY, INFINITY},
        {"=3", "", 3.0f, FLT_MAX},
        {"", "", 0.0f, FLT_MAX},
        {"refl_443", "refl_443", 0.0f, FLT_MAX},
        {"chlor_a", "chlor_a", 0.001f, 100.0f},
        {"chlor_a=:5", "chlor_a", 0.001f, 5.0f},
        {"chlor_a=0.01", "chlor_a", 0.01f, 100.0f},
        {"Rrs_443", "Rrs_443", -0.01f, 0.1f},
    };
    // The cases share one range table and mostly one name. After "depth=1", the entry "depth=:5"
    // must give a minimum of 0 again, so no bound may carry over from the case before.
    for (const auto &c : cases) {
        const strings names = create_min_max_values({c.entry});
        ASSERT_EQ(names, strings{c.name}) << c.entry;
        EXPECT_EQ(range_of(c.name), value_range(c.min, c.max)) << c.entry;
    }
}

TEST(ExpandRanges, OneNamePerEntryAndLastDuplicateWins) {
    const strings names = create_min_max_values({"a=1", "b", "a=2:3", "c=:10", "b"});
    EXPECT_EQ(names, (strings{"a", "b", "a", "c", "b"}));
    EXPECT_EQ(range_of("a"), value_range(2.0f, 3.0f));
    EXPECT_EQ(range_of("b"), value_range(0.0f, FLT_MAX));
    EXPECT_EQ(range_of("c"), value_range(0.0f, 10.0f));
    // Five entries hold three distinct names. The returned list keeps the duplicates, while the
    // table has one range for each name.
    EXPECT_EQ(l2::expand_view::min_max_values().size(), 3u);
    EXPECT_TRUE(create_min_max_values({}).empty());
}

// std::stof raises invalid_argument when no number can be read and out_of_range when the value
// does not fit a float, as with 1e60. "depth=" fails because its empty bound is converted, whereas
// "depth=:" is accepted.
TEST(ExpandRanges, BadBoundsRaiseStof) {
    struct {
        const char *entry;
        bool out_of_range;  // else invalid argument
    } const cases[] = {
        {"depth=abc", false},   {"depth=", false},        {"depth=:abc", false}, {"depth=1e60", true},
        {"depth=:-1e60", true}, {"depth=abc:1e60", true},  // the maximum is converted first
    };
    for (const auto &c : cases) {
        try {
            create_min_max_values({c.entry});
            ADD_FAILURE() << c.entry << ": no exception";
        } catch (const std::out_of_range &e) {
            EXPECT_TRUE(c.out_of_range) << c.entry;
            EXPECT_STREQ(e.what(), "stof") << c.entry;
        } catch (const std::invalid_argument &e) {
            EXPECT_FALSE(c.out_of_range) << c.entry;
            EXPECT_STREQ(e.what(), "stof") << c.entry;
        }
    }
}

// Entries are handled in order and nothing is rolled back: x keeps its range, and y after the bad
// entry is not reached.
TEST(ExpandRanges, EntriesBeforeAFailureStayRecorded) {
    EXPECT_THROW(create_min_max_values({"x=3", "depth=abc", "y=4"}), std::invalid_argument);
    EXPECT_EQ(range_of("x"), value_range(3.0f, FLT_MAX));
    EXPECT_EQ(l2::expand_view::min_max_values().count("y"), 0u);
}

// A third piece is an error even when it is empty: "1:2:" ends the process although "1:" is
// accepted.
TEST(ExpandRanges, TooManyBoundsEndTheProcess) {
    for (const char *entry : {"depth=1:2:3", "depth=:1:2", "depth=1:2:"}) {
        const l2test::child_result r = l2test::run_in_child([entry] {
            create_min_max_values({"x=3", entry});
        });
        ASSERT_TRUE(r.exited) << entry;
        EXPECT_EQ(r.status, 1) << entry;
        // The message quotes the whole entry with its suffix, not just the name.
        EXPECT_EQ(r.err, std::string("Can't parse the product ") + entry + "\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(ExpandRanges, DefaultsFollowTheSetUpSensor) {
    // Without a set-up the sensor is 0: only the sensor-independent rows apply.
    EXPECT_EQ(l2::expand_view::sensorID(), 0);
    create_min_max_values({"sst4"});
    EXPECT_EQ(range_of("sst4"), value_range(0.0f, FLT_MAX));

    std::string list = "depth";
    strings requested;
    set_mapper(L2_FIXTURE_DIR "/expand_worked.nc", list, requested);  // MODIS on Aqua
    ASSERT_GE(l2::expand_view::sensorID(), 0);
    // The ranges are recorded again because the defaults are looked up when this call runs. sst4
    // now gets -2 to 45 instead of 0 to FLT_MAX, while chlor_a has the same range as without a
    // sensor.
    create_min_max_values({"sst4", "chlor_a"});
    EXPECT_EQ(range_of("sst4"), value_range(-2.0f, 45.0f));
    EXPECT_EQ(range_of("chlor_a"), value_range(0.001f, 100.0f));
}
