// Cubic spline pair against values worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dataset_access.h"

namespace {

constexpr float kNatural = 1e30f;

struct spline_case {
    const char *what;
    std::vector<float> x, y;
    float yp1, ypn;
    std::vector<float> y2;                    // expected second derivatives
    std::vector<std::pair<float, float>> at;  // (x, expected value)
};

// Natural spline through (0,0) (1,1) (2,0): 4 M1 = -12, so M1 = -3.
// Through (0,0) (1,1) (2,0) (3,1): 4 M1 + M2 = -12, M1 + 4 M2 = 12.
// Clamped with zero end slopes through (0,0) (1,1): the cubic 3x^2 - 2x^3.
const spline_case kCases[] = {
    {"natural, three points",
     {0, 1, 2},
     {0, 1, 0},
     kNatural,
     kNatural,
     {0, -3, 0},
     {{0.5f, 0.6875f}, {1.5f, 0.6875f}, {1.0f, 1.0f}, {0.0f, 0.0f}, {2.0f, 0.0f}}},
    {"natural, four points",
     {0, 1, 2, 3},
     {0, 1, 0, 1},
     kNatural,
     kNatural,
     {0, -4, 4, 0},
     {{0.5f, 0.75f}, {1.5f, 0.5f}, {2.5f, 0.25f}}},
    {"end slopes given",
     {0, 1},
     {0, 1},
     0.0f,
     0.0f,
     {6, -6},
     {{0.25f, 0.15625f}, {0.5f, 0.5f}, {0.75f, 0.84375f}}},
    {"linear data, natural ends",
     {1, 2, 4, 7},
     {3, 5, 9, 15},
     kNatural,
     kNatural,
     {0, 0, 0, 0},
     {{1.5f, 4.0f}, {3.0f, 7.0f}, {6.25f, 13.5f}, {7.0f, 15.0f}}},
    {"linear data, true end slopes",
     {1, 2, 4, 7},
     {3, 5, 9, 15},
     2.0f,
     2.0f,
     {0, 0, 0, 0},
     {{1.5f, 4.0f}, {5.5f, 12.0f}}},
};

TEST(Spline, MatchesHandComputedValues) {
    for (const spline_case &c : kCases) {
        SCOPED_TRACE(c.what);
        int32_t n = int32_t(c.x.size());
        std::vector<float> y2(c.x.size(), 99.0f);
        spline(c.x.data(), c.y.data(), n, c.yp1, c.ypn, y2.data());
        for (size_t k = 0; k < y2.size(); ++k) EXPECT_NEAR(y2[k], c.y2[k], 1e-5) << "y2[" << k << "]";
        for (auto [x, want] : c.at) {
            float got = -1;
            splint(c.x.data(), c.y.data(), y2.data(), n, x, &got);
            EXPECT_NEAR(got, want, 1e-6) << "x = " << x;
        }
    }
}

TEST(Spline, LinearDataIsReproducedExactly) {
    const float x[] = {1, 9, 17, 25, 33};
    const float y[] = {10.5f, 14.5f, 18.5f, 22.5f, 26.5f};
    float y2[5];
    spline(x, y, 5, kNatural, kNatural, y2);
    for (float v : y2) EXPECT_EQ(v, 0.0f);
    for (float p = 1; p <= 33; p += 1) {
        float got;
        splint(x, y, y2, 5, p, &got);
        EXPECT_EQ(got, 10.0f + 0.5f * p) << "pixel " << p;
    }
}

TEST(Spline, DegenerateCounts) {
    const float x[] = {4.0f};
    const float y[] = {7.5f};
    float y2[1] = {42.0f};
    spline(x, y, 1, kNatural, kNatural, y2);
    EXPECT_EQ(y2[0], 0.0f);
    spline(x, y, 0, kNatural, kNatural, y2);  // nothing to write

    float got = 0;
    splint(x, y, y2, 1, 100.0f, &got);
    EXPECT_EQ(got, 7.5f);
    splint(x, y, y2, 0, 1.0f, &got);
    EXPECT_TRUE(std::isnan(got));

    // A repeated abscissa gives no interval: the tabulated value, no crash.
    const float xr[] = {2, 2};
    const float yr[] = {1, 3};
    float y2r[2] = {0, 0};
    splint(xr, yr, y2r, 2, 2.0f, &got);
    EXPECT_TRUE(std::isfinite(got));
}

TEST(Spline, ExtendsEndIntervalsOutsideTheTable) {
    // Natural ends: outside the table the end cubic has zero curvature at the
    // end point, so close to it the value follows the end slope.
    const float x[] = {0, 1, 2};
    const float y[] = {0, 1, 0};
    float y2[3];
    spline(x, y, 3, kNatural, kNatural, y2);
    float got;
    splint(x, y, y2, 3, -1.0f, &got);
    // Interval [0,1]: a = 2, b = -1: 2*0 + -1*1 + ((8-2)*0 + (-1+1)*(-3))/6 = -1.
    EXPECT_NEAR(got, -1.0f, 1e-6);
}

}  // namespace
