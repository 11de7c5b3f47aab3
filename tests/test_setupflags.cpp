// setupflags: flag-use text and flag-name list to the two masks.
#include <gtest/gtest.h>

#include <string>

#include "readL2scan.h"

namespace {

// A name found bare in the use text sets its bit in `plain`, and one written with a leading ~ sets
// it in `marked`.
struct masks {
    uint32_t plain;
    uint32_t marked;
    int32_t status;
};

masks run(const std::string &names, const std::string &use) {
    // No case expects these starting values, so an output that setupflags leaves unwritten shows
    // up as a mismatch.
    masks m{0xdeadbeef, 0xdeadbeef, 99};
    setupflags(names.c_str(), use.c_str(), &m.plain, &m.marked, &m.status);
    return m;
}

// "F0,F1,...": n names that are not substrings of each other ("F1" is in "F10").
std::string numbered(int n) {
    std::string s;
    // The closing underscore keeps N1_ from being found inside N10_. This matters because names
    // match as substrings, as ND does in LAND.
    for (int k = 0; k < n; ++k) s += (k ? ",N" : "N") + std::to_string(k) + "_";
    return s;
}

std::string all_named(int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += "N" + std::to_string(k) + "_ ";
    return s;
}

struct flag_case {
    const char *what;
    std::string names;
    std::string use;
    uint32_t plain;
    uint32_t marked;
    int32_t status;
};

TEST(Setupflags, CasesOfNamesAndUseText) {
    // Bits follow the order of the non-empty names. For "A,B,C" with "C,~A", C is the third name
    // and gives plain 1 << 2 = 4, while A is the first and gives marked 1. A 33rd name gets no bit
    // but keeps status 0; from the 34th on the status is -1.
    const flag_case cases[] = {
        {"plain C, marked A", "A,B,C", "C,~A", 4, 1, 0},
        {"tail of the only word", "ND", "LAND", 1, 0, 0},
        {"name at the very start", "ATMFAIL,LAND", "ATMFAIL", 1, 0, 0},
        {"double comma takes no position", "A,,B", "B", 2, 0, 0},
        {"leading and trailing commas", ",A,B,", "A ~B", 1, 2, 0},
        {"first occurrence decides (marked first)", "A,B", "~A A", 0, 1, 0},
        {"first occurrence decides (plain first)", "A,B", "A ~A", 1, 0, 0},
        {"case-sensitive", "LAND", "land", 0, 0, 0},
        {"name not in use text", "A,B", "C", 0, 0, 0},
        {"empty use text", "A,B", "", 0, 0, 0},
        {"empty name list", "", "A", 0, 0, 0},
        {"only commas", ",,,", "A", 0, 0, 0},
        {"32 names, all bits", numbered(32), all_named(32), 0xffffffffu, 0, 0},
        {"33 names: no bit for the 33rd", numbered(33), all_named(33), 0xffffffffu, 0, 0},
        {"33rd only: no bit at all", numbered(33), "~N32_ N32_", 0, 0, 0},
        {"34 names: status -1, first 32 bits kept", numbered(34), all_named(34), 0xffffffffu, 0, -1},
        {"more than 34 names", numbered(40), "~N0_", 0, 1, -1},
    };
    for (const flag_case &c : cases) {
        SCOPED_TRACE(c.what);
        const masks m = run(c.names, c.use);
        EXPECT_EQ(m.plain, c.plain);
        EXPECT_EQ(m.marked, c.marked);
        EXPECT_EQ(m.status, c.status);
    }
}

TEST(Setupflags, LeavesCallersTextsAlone) {
    // The list is a writable array, so a split made in place would show in the comparison below. C
    // is the third non-empty name, hence the mask 4.
    char names[] = "A,B,,C";
    const char use[] = "~C";
    uint32_t plain = 0, marked = 0;
    int32_t status = 0;
    setupflags(names, use, &plain, &marked, &status);
    EXPECT_STREQ(names, "A,B,,C");
    EXPECT_EQ(marked, 4u);
}

}  // namespace
