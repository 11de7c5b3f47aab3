// The equal-area grid: bin numbers worked out by hand from the definition,
// and the edges, poles, date line and bad positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "grid.h"

namespace {

using l2bin::grid;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// R = 18: rows of 10 degrees with centres -85, -75, ..., 85. Row counts
// round(36 cos(phi)) from the south: 36 cos 85 = 3.138 -> 3, 36 cos 75 = 9.318
// -> 9, 36 cos 65 = 15.21 -> 15, 36 cos 55 = 20.65 -> 21, 36 cos 45 = 25.46 ->
// 25, 36 cos 35 = 29.49 -> 29, 36 cos 25 = 32.63 -> 33, 36 cos 15 = 34.77 ->
// 35, 36 cos 5 = 35.86 -> 36, then the same northwards. First bins of the
// rows: 1, 4, 13, 28, 49, 74, 103, 136, 171, 207, 243, 278, 311, 340, 365,
// 386, 401, 410; 412 bins in all.
TEST(BinGrid, RowsOf18) {
    grid g(18);
    const int32_t counts[18] = {3, 9, 15, 21, 25, 29, 33, 35, 36, 36, 35, 33, 29, 25, 21, 15, 9, 3};
    const int64_t firsts[18] = {1,   4,   13,  28,  49,  74,  103, 136, 171,
                                207, 243, 278, 311, 340, 365, 386, 401, 410};
    for (int32_t i = 0; i < 18; ++i) {
        EXPECT_EQ(g.bins_in_row(i), counts[i]) << "row " << i;
        EXPECT_EQ(g.first_bin(i), firsts[i]) << "row " << i;
    }
    EXPECT_EQ(g.total_bins(), 412);
}

struct known_bin {
    double lat, lon;
    int64_t bin;
    const char *why;
};

TEST(BinGrid, KnownBinsOf18) {
    grid g(18);
    const known_bin cases[] = {
        // Row 9 (0..10 N) has 36 bins of 10 degrees: lon 0 is column 18.
        {0, 0, 207 + 18, "equator, Greenwich: row edge goes north"},
        {-0.0, 0, 207 + 18, "negative zero is the equator"},
        {-1e-12, 0, 171 + 18, "just south of the equator: row 8"},
        {5, 5, 207 + 18, "centre of that bin"},
        {-90, -180, 1, "South Pole, date line: the first bin"},
        // Row 0 has 3 bins of 120 degrees.
        {-90, 0, 2, "South Pole, lon 0: column 1 of 3"},
        {-85, 179.999, 3, "last bin of row 0"},
        // Row 1 (-80..-70) has 9 bins of 40 degrees: lon 0 is column 4.
        {-80, 0, 4 + 4, "row edge -80 belongs to row 1"},
        {std::nextafter(-80.0, -90.0), 0, 2, "just south of -80: row 0"},
        // Row 13 (40..50 N): 25 bins of 14.4 degrees; (100 + 180) / 14.4 = 19.4.
        {45, 100, 340 + 19, "mid-latitude"},
        // Row 17 (80..90 N): 3 bins of 120 degrees.
        {90, 0, 410 + 1, "North Pole belongs to the last row"},
        {90, 179.999, 412, "the last bin"},
        {90, 180, 410, "lon 180 is lon -180"},
        {10, -180, 243, "row 10 starts at 10 N"},
        {std::nextafter(10.0, 0.0), std::nextafter(180.0, 0.0), 242, "last bin of row 9"},
        {0, 540, 207, "540 is -180"},
        {0, -540, 207, "-540 is -180"},
        {0, 355, 207 + 17, "355 is -5: (-5 + 180) / 10 = 17.5"},
        {0, -185, 207 + 35, "-185 is 175: the last bin of the row"},
    };
    for (const auto &c : cases) EXPECT_EQ(g.bin(c.lat, c.lon), c.bin) << c.why;
}

// R = 2160: rows of 1/12 degree. Near a pole, 2R cos(phi_i) = 4320 sin((2i+1)
// pi / 8640) ~ (2i+1) pi / 2 for small i: 1.571 x 1, 3, 5, 7, 9 = 3.14, 9.42,
// 15.71, 21.99, 28.27 -> 3, 9, 16, 22, 28 bins; rows start at 1, 4, 13, 29,
// 51, and row 5 at 79. At the equator 4320 cos(1/24 deg) = 4320 (1 -
// 2.6e-7) -> 4320. The rows are symmetric about the equator, so row 1080 (0
// to 1/12 N) starts half-way through the grid, at total/2 + 1. The total,
// 5940422, is the definition summed over the 2160 rows by a separate script
// (the unrounded counts add up to 2R / sin(pi / 2R) = 5940426.9; the counts
// round each row by less than 1/2).
TEST(BinGrid, KnownBinsOf2160) {
    grid g(2160);
    const int64_t total = 5940422;
    ASSERT_EQ(g.total_bins(), total);
    const int32_t counts[5] = {3, 9, 16, 22, 28};
    const int64_t firsts[6] = {1, 4, 13, 29, 51, 79};
    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(g.bins_in_row(i), counts[i]);
        EXPECT_EQ(g.bins_in_row(2159 - i), counts[i]);
        EXPECT_EQ(g.first_bin(i), firsts[i]);
        EXPECT_EQ(g.first_bin(2159 - i), total + 1 - firsts[i + 1] + 1);
    }
    EXPECT_EQ(g.bins_in_row(1079), 4320);
    EXPECT_EQ(g.bins_in_row(1080), 4320);
    const int64_t equator = total / 2 + 1;
    EXPECT_EQ(g.first_bin(1080), equator);

    const known_bin cases[] = {
        {-90, -180, 1, "first bin"},
        {-90, 0, 2, "row 0, column 1 of 3"},
        {-89.95, 60, 3, "(-89.95 + 90) * 12 = 0.6: row 0; 240 / 120 = column 2"},
        {-89.9, -180, 4, "1.2: row 1"},
        {-89.85, 0, 4 + 4, "1.8: row 1; 180 / 40 = column 4"},
        {0, 0, equator + 2160, "equator, Greenwich"},
        {0, -180, equator, "equator, date line"},
        {-1e-9, 179.99999, equator - 1, "just south of the equator at the date line"},
        {0.05, 0.05, equator + 2160, "0.05 * 12 = 0.6: still row 1080; 180.05 / (1/12) = 2160.6"},
        {90, 179.999, total, "the last bin"},
        {90, -180, total - 2, "North Pole, date line"},
        {90, 180, total - 2, "lon 180 is lon -180"},
    };
    for (const auto &c : cases) EXPECT_EQ(g.bin(c.lat, c.lon), c.bin) << c.why;
}

// Every row edge and every bin edge that the bounds report maps to the bin
// north (east) of it, and the next double below it to the bin south (west).
TEST(BinGrid, EdgesAreHalfOpen) {
    for (int32_t rows : {18, 2160, 4320}) {
        grid g(rows);
        for (int32_t i = 0; i < rows; ++i) {
            const double south = g.south_edge(i);
            ASSERT_EQ(g.row_of(south), i) << rows << " rows, row " << i;
            if (i > 0) {
                ASSERT_EQ(g.row_of(std::nextafter(south, -90.0)), i - 1) << rows << " rows, row " << i;
            }
        }
        EXPECT_EQ(g.row_of(90), rows - 1);
        EXPECT_EQ(g.south_edge(rows), 90.0);
        EXPECT_EQ(g.south_edge(rows / 2), 0.0);
        for (int32_t i : {0, 1, rows / 3, rows / 2, rows - 1}) {
            const int32_t n = g.bins_in_row(i);
            EXPECT_EQ(g.west_edge(i, 0), -180.0);
            EXPECT_EQ(g.west_edge(i, n), 180.0);
            for (int32_t j = 0; j < n; ++j) {
                const double west = g.west_edge(i, j);
                ASSERT_EQ(g.column_of(i, west), j) << rows << " rows, row " << i << ", column " << j;
                ASSERT_EQ(g.column_of(i, std::nextafter(west, -1000.0)), j > 0 ? j - 1 : n - 1)
                    << rows << " rows, row " << i << ", column " << j;
            }
        }
    }
}

// Centre and bounds invert the look-up for every bin of a coarse grid and a
// sample of a fine one.
TEST(BinGrid, CentreAndBoundsInvertTheLookUp) {
    for (int32_t rows : {18, 4320}) {
        grid g(rows);
        const int64_t step = rows == 18 ? 1 : 9973;
        for (int64_t b = 1; b <= g.total_bins(); b += step) {
            const grid::position c = g.centre(b);
            const grid::box box = g.bounds(b);
            ASSERT_EQ(g.bin(c.lat, c.lon), b);
            ASSERT_EQ(g.bin(box.south, box.west), b);
            ASSERT_LT(box.south, c.lat);
            ASSERT_LT(c.lat, box.north);
            ASSERT_LT(box.west, c.lon);
            ASSERT_LT(c.lon, box.east);
            ASSERT_EQ(g.row_of_bin(b), g.row_of(c.lat));
        }
        EXPECT_EQ(g.row_of_bin(g.total_bins()), rows - 1);
    }
    grid g(18);
    const grid::box b = g.bounds(225);
    EXPECT_EQ(b.south, 0.0);
    EXPECT_EQ(b.north, 10.0);
    EXPECT_EQ(b.west, 0.0);
    EXPECT_EQ(b.east, 10.0);
    EXPECT_DOUBLE_EQ(g.centre(1).lat, -85.0);
    EXPECT_DOUBLE_EQ(g.centre(1).lon, -120.0);
    EXPECT_DOUBLE_EQ(g.centre(412).lon, 120.0);
}

TEST(BinGrid, BadPositionsAndNumbers) {
    grid g(18);
    const double bad[][2] = {{NaN, 0},  {0, NaN},        {INF, 0}, {0, INF},
                             {0, -INF}, {90.0000001, 0}, {-91, 0}, {std::nextafter(-90.0, -91.0), 0}};
    for (const auto &p : bad) EXPECT_EQ(g.bin(p[0], p[1]), l2bin::NO_BIN) << p[0] << ", " << p[1];
    EXPECT_EQ(g.row_of(NaN), -1);
    EXPECT_EQ(g.column_of(0, NaN), -1);
    for (int64_t b : {int64_t{0}, int64_t{-1}, int64_t{413}}) {
        EXPECT_EQ(g.row_of_bin(b), -1);
        EXPECT_THROW(g.centre(b), l2bin::error);
        EXPECT_THROW(g.bounds(b), l2bin::error);
    }
    for (int32_t rows : {0, 3, -2, grid::MAX_ROWS + 2}) EXPECT_THROW(grid{rows}, l2bin::error) << rows;
    EXPECT_EQ(grid::normalize_lon(180.0), -180.0);
    EXPECT_EQ(grid::normalize_lon(-180.0), -180.0);
    EXPECT_EQ(grid::normalize_lon(359.5), -0.5);
    EXPECT_EQ(grid::normalize_lon(-359.5), 0.5);
    EXPECT_EQ(grid::normalize_lon(720.25), 0.25);
}

// A 4320-row grid has about 23.8 million bins: more than 32-bit numbers of
// some other grids hold, so numbers are 64-bit throughout.
TEST(BinGrid, FineGridSize) {
    grid g(4320);
    EXPECT_NEAR(static_cast<double>(g.total_bins()), 4.0 * 4320 * 4320 / M_PI, 4320 / 2.0);
    EXPECT_EQ(g.bin(90, 179.9999), g.total_bins());
}

// The locator gives the look-up's bin, at edges, poles, the date line and
// for bad positions, in any order, on coarse grids and the finest.
TEST(BinGrid, LocatorAgreesWithTheLookUp) {
    for (int32_t rows : {18, 2160, grid::MAX_ROWS}) {
        grid g(rows);
        std::vector<grid::position> seq;
        for (int32_t i : {0, 1, rows / 2 - 1, rows / 2, rows - 2, rows - 1}) {
            const double south = g.south_edge(i), below = std::nextafter(south, -90.0);
            const int32_t n = g.bins_in_row(i);
            for (int32_t j : {0, 1, n / 2, n - 1}) {
                const double west = g.west_edge(i, j), before = std::nextafter(west, -1000.0);
                for (double lat : {south, below, 0.5 * (south + g.south_edge(i + 1))})
                    for (double lon : {west, before, west + 360.0, 0.5 * (west + g.west_edge(i, j + 1))})
                        seq.push_back({lat, lon});
                seq.push_back({south, NaN});
                seq.push_back({NaN, west});
                seq.push_back({south, INF});
            }
        }
        for (double lon : {-180.0, 180.0, 179.9999, -540.0}) {
            seq.push_back({90.0, lon});
            seq.push_back({-90.0, lon});
            seq.push_back({std::nextafter(90.0, 0.0), lon});
        }
        seq.push_back({std::nextafter(90.0, 91.0), 0});
        for (int pass = 0; pass < 2; ++pass) {
            l2bin::bin_locator locate(g);
            for (const grid::position &p : seq)
                ASSERT_EQ(locate.bin(p.lat, p.lon), g.bin(p.lat, p.lon))
                    << rows << " rows: " << p.lat << ", " << p.lon;
            std::reverse(seq.begin(), seq.end());
        }
    }
}

// Positions a few units in the last place, and a few millionths of a bin,
// either side of row and bin edges: where the locator's estimate and the
// grid's edges round differently, and where it hands over to the look-up.
TEST(BinGrid, LocatorAgreesNearEdges) {
    std::mt19937_64 random(7);
    for (int32_t rows : {2160, 4320, grid::MAX_ROWS}) {
        grid g(rows);
        const l2bin::bin_locator locate(g);
        std::uniform_int_distribution<int32_t> pick_row(0, rows - 1);
        int64_t tried = 0;
        for (int n = 0; n < 2000; ++n) {
            const int32_t i = pick_row(random);
            const int32_t j = std::uniform_int_distribution<int32_t>(0, g.bins_in_row(i) - 1)(random);
            const double height = g.row_height(), width = 360.0 / g.bins_in_row(i);
            const double south = g.south_edge(i), west = g.west_edge(i, j);
            std::vector<double> lats = {south + 0.5 * height}, lons = {west + 0.5 * width};
            for (double d : {1e-7, 1e-6, 2e-6, 1e-5}) {
                lats.insert(lats.end(), {south + d * height, south - d * height});
                lons.insert(lons.end(), {west + d * width, west - d * width});
            }
            double up = south, down = south, east = west, back = west;
            for (int k = 0; k < 3; ++k) {
                lats.insert(lats.end(), {up = std::nextafter(up, 91.0), down = std::nextafter(down, -91.0)});
                lons.insert(lons.end(),
                            {east = std::nextafter(east, 200.0), back = std::nextafter(back, -200.0)});
            }
            for (double lat : lats)
                for (double lon : lons) {
                    ASSERT_EQ(locate.bin(lat, lon), g.bin(lat, lon))
                        << rows << " rows: " << std::hexfloat << lat << ", " << lon;
                    ++tried;
                }
        }
        EXPECT_GT(tried, 2000 * 100);
    }
}

// A line of positions at once, four to a vector where the processor can and
// one by one otherwise: bin() of every position, NO_BIN where it is not to
// be used, whatever mix of fast, edge, bad and unused positions a group of
// four holds and whatever the line's length.
TEST(BinGrid, LocatorLineAgreesWithBin) {
    std::mt19937_64 random(11);
    for (int32_t rows : {18, 2160, 4320, grid::MAX_ROWS}) {
        const grid g(rows);
        std::vector<float> lat, lon;
        std::uniform_real_distribution<float> any_lat(-90.0f, 90.0f), any_lon(-180.0f, 180.0f);
        for (int n = 0; n < 4000; ++n) {
            lat.push_back(any_lat(random));
            lon.push_back(any_lon(random));
        }
        // Float positions on and beside row and bin edges.
        for (int n = 0; n < 500; ++n) {
            const int32_t i = std::uniform_int_distribution<int32_t>(0, rows - 1)(random);
            const int32_t j = std::uniform_int_distribution<int32_t>(0, g.bins_in_row(i) - 1)(random);
            const float south = static_cast<float>(g.south_edge(i)),
                        west = static_cast<float>(g.west_edge(i, j));
            for (float la : {south, std::nextafter(south, 91.0f), std::nextafter(south, -91.0f)})
                for (float lo : {west, std::nextafter(west, 200.0f), std::nextafter(west, -200.0f)}) {
                    lat.push_back(la);
                    lon.push_back(lo);
                }
        }
        const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             90.0f,
                             -90.0f,
                             180.0f,
                             -180.0f,
                             90.5f,
                             -1000.0f,
                             540.0f,
                             1e30f};
        for (float b : bad)
            for (float good : {0.0f, 45.5f}) {
                lat.insert(lat.end(), {b, good});
                lon.insert(lon.end(), {good, b});
            }
        // Shuffled, so that groups of four mix all of them.
        std::vector<size_t> order(lat.size());
        for (size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::shuffle(order.begin(), order.end(), random);
        std::vector<float> la(order.size()), lo(order.size());
        std::vector<uint8_t> use(order.size());
        for (size_t k = 0; k < order.size(); ++k) {
            la[k] = lat[order[k]];
            lo[k] = lon[order[k]];
            use[k] = random() % 8 != 0;
        }
        for (size_t k = 0; k < 64; ++k) use[k] = 0;  // whole groups unused
        for (bool wide : {true, false}) {
            const l2bin::bin_locator locate(g, wide);
            for (int32_t n : {static_cast<int32_t>(la.size()), 7, 3, 0}) {
                std::vector<int64_t> bins(static_cast<size_t>(n) + 1, -7);
                locate.line(la.data(), lo.data(), use.data(), n, bins.data());
                for (int32_t k = 0; k < n; ++k)
                    ASSERT_EQ(bins[k], use[k] ? g.bin(la[k], lo[k]) : l2bin::NO_BIN)
                        << rows << " rows, " << (wide ? "wide" : "narrow") << ": " << std::hexfloat << la[k]
                        << ", " << lo[k];
                EXPECT_EQ(bins[n], -7) << "written past the line";
            }
        }
    }
}

}  // namespace
