// Area weights: footprints clipped against rows and bins in the (longitude,
// sine of latitude) plane, on hand-made footprints and on the corners that
// the reader's pixel-area step gives for a sample granule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "footprint.h"
#include "readL2scan.h"
#include "sample_writer.h"
#include "test_support.h"

namespace {

using l2bin::area_weights;
using l2bin::bin_weight;
using l2bin::grid;
using l2bin::quad;

constexpr double DEG = M_PI / 180.0;

double sind(double deg) { return std::sin(deg * DEG); }

// A footprint of constant latitude and longitude edges, corners anticlockwise.
quad box(double south, double north, double west, double east) {
    return {{south, south, north, north}, {west, east, east, west}};
}

// Area of a footprint in steradians, from its corners unwrapped in longitude.
double steradians_of(const quad &q) {
    double x[4], z[4];
    for (int k = 0; k < 4; ++k) {
        x[k] = q.lon[k];
        if (k > 0)
            while (x[k] - x[k - 1] >= 180) x[k] -= 360;
        if (k > 0)
            while (x[k] - x[k - 1] < -180) x[k] += 360;
        z[k] = sind(q.lat[k]);
    }
    return std::fabs(l2bin::plane_area(x, z, 4)) * DEG;
}

double sum_of(const std::vector<bin_weight> &w) {
    double s = 0;
    for (const bin_weight &b : w) s += b.weight;
    return s;
}

TEST(BinArea, FootprintsOfBinsAndInsideABin) {
    grid g(18);
    area_weights aw(g);
    // Bin 225 is 0..10 N, 0..10 E; 226 the one east of it.
    auto w = aw.compute(box(0, 10, 0, 10));
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].bin, 225);
    EXPECT_NEAR(w[0].weight, 1.0, 1e-12);
    w = aw.compute(box(0, 10, 0, 20));
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].bin, 225);
    EXPECT_EQ(w[1].bin, 226);
    EXPECT_NEAR(w[0].weight, 1.0, 1e-12);
    EXPECT_NEAR(w[1].weight, 1.0, 1e-12);
    // Clockwise corners weigh the same.
    const quad cw = {{0, 10, 10, 0}, {0, 0, 10, 10}};
    EXPECT_NEAR(sum_of(aw.compute(cw)), 1.0, 1e-12);

    // Inside one bin: the fraction is the area ratio in the plane.
    w = aw.compute(box(1, 2, 1, 3));
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].bin, 225);
    EXPECT_NEAR(w[0].weight, 2 * (sind(2) - sind(1)) / (10 * sind(10)), 1e-15);
    EXPECT_NEAR(aw.fraction(), w[0].weight, 1e-15);
    EXPECT_NEAR(aw.steradians(), 2 * DEG * (sind(2) - sind(1)), 1e-15);
}

// Across the date line: the footprint stays whole and splits between the
// first and the last bin of the row (36 bins of 10 degrees at 0..10 N),
// whichever side of 180 its longitudes are written on.
TEST(BinArea, DateLine) {
    grid g(18);
    area_weights aw(g);
    const double half = 0.5 * (sind(1.5) - sind(0.5)) / (10 * sind(10));
    for (double east : {-179.5, 180.5}) {
        const quad q = {{0.5, 0.5, 1.5, 1.5}, {179.5, east, east, 179.5}};
        auto w = aw.compute(q);
        ASSERT_EQ(w.size(), 2u) << east;
        EXPECT_EQ(w[0].bin, 207);
        EXPECT_EQ(w[1].bin, 242);
        EXPECT_NEAR(w[0].weight, half, 1e-14);
        EXPECT_NEAR(w[1].weight, half, 1e-14);
    }
}

// Corners that wind around a pole cover it: four corners at 89.5 N cover the
// cap above 89.5, shared equally by the 3 bins of the last row (80..90 N).
TEST(BinArea, Poles) {
    grid g(18);
    area_weights aw(g);
    const double each = (1 - sind(89.5)) / (1 - sind(80));
    const quad north = {{89.5, 89.5, 89.5, 89.5}, {45, 135, -135, -45}};
    auto w = aw.compute(north);
    ASSERT_EQ(w.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(w[k].bin, 410 + k);
        EXPECT_NEAR(w[k].weight, each, 1e-12);
    }
    EXPECT_NEAR(aw.steradians(), 2 * M_PI * (1 - sind(89.5)), 1e-15);
    // The South Pole, corners the other way round.
    const quad south = {{-89.5, -89.5, -89.5, -89.5}, {45, -45, -135, 135}};
    w = aw.compute(south);
    ASSERT_EQ(w.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(w[k].bin, 1 + k);
        EXPECT_NEAR(w[k].weight, each, 1e-12);
    }
    // A corner past the pole (an extrapolated corner can be) counts as at the pole.
    const quad over = {{89, 89, 90.2, 90.2}, {0, 10, 10, 0}};
    EXPECT_NEAR(aw.compute(over)[0].weight, 10 * (1 - sind(89)) / (120 * (1 - sind(80))), 1e-12);
}

TEST(BinArea, NoFootprint) {
    grid g(18);
    area_weights aw(g);
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    // A latitude beyond a pole counts as at the pole, an infinite one not.
    struct corner {
        bool lat;
        int k;
        double value;
    };
    for (const corner &c : {corner{true, 2, nan}, corner{true, 0, inf}, corner{true, 3, -inf},
                            corner{false, 1, inf}, corner{false, 0, -inf}, corner{false, 3, nan}}) {
        quad q = box(0, 1, 0, 1);
        (c.lat ? q.lat : q.lon)[c.k] = c.value;
        EXPECT_TRUE(aw.compute(q).empty()) << (c.lat ? "lat " : "lon ") << c.k << " " << c.value;
        EXPECT_EQ(aw.fraction(), 0.0);
        EXPECT_TRUE(aw.compute_clipped(q).empty());
    }
    EXPECT_TRUE(aw.compute(box(1, 1, 0, 5)).empty());  // no area
    EXPECT_EQ(aw.steradians(), 0.0);
}

// A sheared mesh of footprints over the date line and several rows: every bin
// that lies inside it is covered exactly once (weights add to 1), none more
// than once, and the overlaps of each footprint add up to its area.
TEST(BinArea, MeshCoversEveryBinOnce) {
    for (int32_t rows : {18, 180}) {
        grid g(rows);
        area_weights aw(g);
        std::map<int64_t, double> total;
        const int ni = 40, nj = 60;
        auto lat = [](int i, int j) { return -3 + 0.7 * i + 0.03 * j; };
        auto lon = [](int i, int j) { return 165 + 0.6 * j + 0.05 * i; };
        for (int i = 0; i < ni; ++i)
            for (int j = 0; j < nj; ++j) {
                const quad q = {{lat(i, j), lat(i, j + 1), lat(i + 1, j + 1), lat(i + 1, j)},
                                {lon(i, j), lon(i, j + 1), lon(i + 1, j + 1), lon(i + 1, j)}};
                const auto &w = aw.compute(q);
                double sr = 0;
                for (const bin_weight &b : w) {
                    total[b.bin] += b.weight;
                    const grid::box bb = g.bounds(b.bin);
                    sr += b.weight * (bb.east - bb.west) * DEG * (sind(bb.north) - sind(bb.south));
                }
                ASSERT_NEAR(sr, steradians_of(q), 1e-10 * steradians_of(q));
                ASSERT_NEAR(aw.steradians(), sr, 1e-12 * sr);
                ASSERT_NEAR(aw.fraction(), sum_of(w), 1e-12);
            }
        // The mesh spans lat -3 + 0.7 i (+ up to 1.8) and lon 165 + 0.6 j
        // (+ up to 2): bins within lat 0..24, lon 168..199 lie inside.
        int inside = 0, inside_east_of_180 = 0;
        for (const auto &t : total) {
            const grid::box b = g.bounds(t.first);
            double west = b.west < 0 ? b.west + 360 : b.west, east = b.east <= 0 ? b.east + 360 : b.east;
            const bool in = b.south >= 0 && b.north <= 24 && west >= 168 && east <= 199;
            if (in) {
                ++inside;
                inside_east_of_180 += b.west < 0;
                EXPECT_NEAR(t.second, 1.0, 1e-9) << rows << " rows, bin " << t.first;
            } else {
                EXPECT_LT(t.second, 1.0 + 1e-9) << rows << " rows, bin " << t.first;
            }
        }
        EXPECT_GE(inside, rows == 18 ? 2 : 200);
        EXPECT_GE(inside_east_of_180, 1);
    }
}

TEST(BinArea, PixelQuadFromCornerArrays) {
    const float lat1[3] = {0, 0.5f, 1}, lon1[3] = {10, 11, 12};
    const float lat2[3] = {2, 2.5f, 3}, lon2[3] = {10.5f, 11.5f, 12.5f};
    const quad q = l2bin::pixel_quad(lat1, lon1, lat2, lon2, 1);
    const double want_lat[4] = {0.5, 1, 3, 2.5}, want_lon[4] = {11, 12, 12.5, 11.5};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(q.lat[k], want_lat[k]);
        EXPECT_EQ(q.lon[k], want_lon[k]);
    }
}

// The reader's corners of a whole granule tile its swath: a line's boundary
// after it is the next line's boundary before it, and neighbouring pixels
// share corners. So every bin that no edge pixel of the swath reaches is
// covered exactly once, and the weights of each pixel add up to its area.
// (A granule with detector breaks, where a line takes its next line as the
// neighbour, has small overlaps there: one detector for every line here.)
TEST(BinArea, ReaderCornersTileTheSwath) {
    const l2test::temp_dir dir;
    const std::string path = dir.file("granule.nc");
    l2sample::options o;
    o.lines = 120;
    o.pixels = 90;
    o.sensor = l2sample::mission::seawifs;
    l2sample::write_sample(path, o);

    enableL2PixelArea(1);
    l2prod_struct l2{};
    ASSERT_EQ(openL2(path.c_str(), "chlor_a", &l2), 0);
    grid g(2160);
    area_weights aw(g);
    std::map<int64_t, double> total;
    std::set<int64_t> edge_bins;
    double swath_sr = 0;
    for (int32_t r = 0; r < l2.n_lines; ++r) {
        ASSERT_EQ(readL2(&l2, l2.file_index, r, -1, nullptr), 0);
        for (int32_t p = 0; p < l2.n_pixels; ++p) {
            const quad q = l2bin::pixel_quad(l2.area_lat1, l2.area_lon1, l2.area_lat2, l2.area_lon2, p);
            const auto &w = aw.compute(q);
            ASSERT_FALSE(w.empty());
            ASSERT_NEAR(aw.steradians(), steradians_of(q), 1e-9 * steradians_of(q)) << r << ", " << p;
            swath_sr += aw.steradians();
            const bool edge = r == 0 || p == 0 || r == l2.n_lines - 1 || p == l2.n_pixels - 1;
            for (const bin_weight &b : w) {
                total[b.bin] += b.weight;
                if (edge) edge_bins.insert(b.bin);
            }
        }
    }
    closeL2(&l2, l2.file_index);
    freeL2(&l2);
    enableL2PixelArea(0);

    int interior = 0;
    for (const auto &t : total) {
        if (edge_bins.count(t.first)) continue;
        ++interior;
        EXPECT_NEAR(t.second, 1.0, 1e-9) << "bin " << t.first;
    }
    EXPECT_GT(interior, 100);
    EXPECT_GT(swath_sr, 0);
}

// Footprints on and beside the grid's own column edges fall into the columns
// that grid::column_of gives their longitudes (an edge belongs to the bin east
// of it, but a footprint that reaches up to it from the west does not cross
// it): the weights' look-up of a column agrees with the grid's to the last bit.
TEST(BinArea, FootprintsAtColumnEdgesFallInTheGridsColumns) {
    for (int32_t rows : {18, 2160}) {
        const grid g(rows);
        area_weights aw(g);
        for (int32_t i = 0; i < rows; i += std::max(1, rows / 40)) {
            const double south = g.south_edge(i), north = g.south_edge(i + 1), h = north - south;
            const int32_t n = g.bins_in_row(i);
            for (int32_t j = 1; j < n; j += std::max(1, n / 50)) {
                const double e = g.west_edge(i, j), w = 0.25 * (e - g.west_edge(i, j - 1));
                const double below = std::nextafter(e, -1000.0), above = std::nextafter(e, 1000.0);
                struct piece {
                    double west, east;
                    std::vector<int32_t> columns;
                };
                for (const piece &c :
                     {piece{e, e + w, {j}}, piece{e - w, e, {j - 1}}, piece{above, e + w, {j}},
                      piece{e - w, below, {j - 1}}, piece{e - w, e + w, {j - 1, j}}}) {
                    const auto &got = aw.compute(box(south + 0.25 * h, south + 0.75 * h, c.west, c.east));
                    ASSERT_EQ(got.size(), c.columns.size()) << rows << " rows, row " << i << ", edge " << j;
                    for (size_t k = 0; k < got.size(); ++k)
                        EXPECT_EQ(got[k].bin, g.first_bin(i) + c.columns[k]) << rows << " rows, row " << i;
                    if (c.columns.size() == 1) {
                        EXPECT_EQ(g.column_of(i, 0.5 * (c.west + c.east)), c.columns[0]);
                    }
                }
            }
        }
    }
    // From one step west of an edge, where one multiplication by the bins per
    // degree already gives the column east of it: the sliver west of the edge
    // (its area here rounds to more than zero) is the column's before it.
    const grid g(18);
    const double e = g.west_edge(2, 7), w = 0.25 * (e - g.west_edge(2, 6));
    area_weights aw(g);
    const auto &got = aw.compute(box(-70, -60, std::nextafter(e, -1000.0), e + w));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bin, g.first_bin(2) + 6);
    EXPECT_EQ(got[1].bin, g.first_bin(2) + 7);
    EXPECT_LT(got[0].weight, 1e-13);
}

// An area_weights that has computed other footprints gives a footprint the
// same weights, to the bit, as a fresh one.
TEST(BinArea, WeightsDoNotDependOnTheFootprintsBefore) {
    for (int32_t rows : {18, 180}) {
        grid g(rows);
        area_weights used(g);
        auto lat = [](int i, int j) { return -89.5 + 4.4 * i + 0.03 * j; };
        auto lon = [](int i, int j) { return 165 + 0.6 * j + 0.05 * i; };
        for (int i = 0; i < 41; ++i)
            for (int j = 0; j < 30; ++j) {
                const quad q = {{lat(i, j), lat(i, j + 1), lat(i + 1, j + 1), lat(i + 1, j)},
                                {lon(i, j), lon(i, j + 1), lon(i + 1, j + 1), lon(i + 1, j)}};
                area_weights fresh(g);
                const std::vector<bin_weight> a = used.compute(q), b = fresh.compute(q);
                ASSERT_EQ(a.size(), b.size()) << rows << " rows, " << i << ", " << j;
                for (size_t k = 0; k < a.size(); ++k) {
                    ASSERT_EQ(a[k].bin, b[k].bin);
                    ASSERT_EQ(std::memcmp(&a[k].weight, &b[k].weight, sizeof(double)), 0);
                }
                ASSERT_EQ(used.steradians(), fresh.steradians());
            }
    }
}

// The short cuts for a footprint inside one bin or across one bin edge
// against clipping every footprint: the same bins and, the area being
// computed the same way, the same weights to the bit. The cases are those
// where a short cut could take a footprint for one inside a bin or across one
// edge: on and just over bin and row edges, bins exactly, the ends of a row at
// -180 and 180, the date line and the poles, corners either way round,
// triangles and arrowheads; each run after a footprint in a bin next to it,
// so that what a look-up keeps from the one before is the wrong row or
// column.
TEST(BinArea, ShortCutAgreesWithClipping) {
    struct footprint {
        const char *what;
        quad q;
        bool round_a_pole = false;  // closed over the pole from the corner it starts at
    };
    const double over = 1e-12;
    // R = 18: bin 225 is 0..10 N, 0..10 E; row 9 has 36 bins of 10 degrees.
    const std::vector<footprint> cases = {
        {"the bin itself", box(0, 10, 0, 10)},
        {"on its west edge", box(1, 2, 0, 3)},
        {"up to its east edge", box(1, 2, 7, 10)},
        {"just over its east edge", box(1, 2, 7, 10 + over)},
        {"just short of its west edge", box(1, 2, -over, 3)},
        {"on its south edge", box(0, 1, 4, 5)},
        {"up to its north edge", box(9, 10, 4, 5)},
        {"just over its north edge", box(9, 10 + over, 4, 5)},
        {"just under its south edge", box(-over, 1, 4, 5)},
        {"a corner on the bin's corner", {{10, 10.5, 11, 10.5}, {10, 10.5, 10, 9.5}}},
        {"across a bin edge", box(1, 2, 9, 11)},
        {"across it up to the next edge", box(1, 2, 9, 20)},
        {"across two bin edges", box(1, 2, 9, 21)},
        {"into the last bin of the row", box(1, 2, 169, 171)},
        {"across a row edge", box(9, 11, 1, 2)},
        {"across both", box(9, 11, 9, 11)},
        {"from -180", box(1, 2, -180, -179)},
        {"up to 180", box(1, 2, 179, 180)},
        {"across the date line", box(1, 2, 179.5, 180.5)},
        {"across it, written the other way", box(1, 2, 179.5, -179.5)},
        {"at a pole", {{89.5, 89.5, 89.5, 89.5}, {45, 135, -135, -45}}, true},
        {"round the other pole", {{-89.5, -89.5, -89.5, -89.5}, {45, -45, -135, 135}}, true},
        {"a corner past the pole", {{89, 89, 90.2, 90.2}, {0, 10, 10, 0}}},
        {"up to the pole", box(85, 90, 0, 10)},
        {"from 180, written as 180", box(1, 2, 180, 181)},
        {"clockwise, inside the bin", {{1, 2, 2, 1}, {1, 1, 3, 3}}},
        {"clockwise, across a bin edge", {{1, 2, 2, 1}, {9, 9, 11, 11}}},
        {"clockwise, across a row edge", {{9, 11, 11, 9}, {1, 1, 2, 2}}},
        {"a triangle across a bin edge", {{1, 1, 3, 3}, {8, 12, 12, 12}}},
        {"an arrowhead across a bin edge four times", {{1, 5, 9, 5}, {14, 6, 14, 8}}},
        {"an arrowhead across a row edge four times", {{12, 8, 12, 9.5}, {1, 4, 7, 4}}},
    };
    const grid g(18);
    for (const footprint &f : cases)
        for (const quad &before : {box(1, 2, 11, 12), box(1, 2, -9, -8), box(11, 12, 1, 2), box(-2, -1, 1, 2),
                                   box(1, 2, 1, 2), box(1, 2, 178, 179)}) {
            area_weights fast(g), clipped(g), reversed(g);
            fast.compute(before);
            reversed.compute(before);
            // The corners the other way round, from the last: the same
            // outline, so the same bits (unless it is closed over a pole).
            const quad r = {{f.q.lat[3], f.q.lat[2], f.q.lat[1], f.q.lat[0]},
                            {f.q.lon[3], f.q.lon[2], f.q.lon[1], f.q.lon[0]}};
            const std::vector<bin_weight> a = fast.compute(f.q), b = clipped.compute_clipped(f.q);
            std::vector<bin_weight> c = reversed.compute(r);
            ASSERT_EQ(a.size(), b.size()) << f.what;
            if (f.round_a_pole) c = b;
            ASSERT_EQ(c.size(), b.size()) << f.what;
            ASSERT_FALSE(a.empty()) << f.what;
            for (size_t k = 0; k < a.size(); ++k) {
                EXPECT_EQ(a[k].bin, b[k].bin) << f.what;
                EXPECT_EQ(a[k].weight, b[k].weight) << f.what;
                EXPECT_EQ(c[k].bin, b[k].bin) << f.what;
                EXPECT_EQ(c[k].weight, b[k].weight) << f.what << ", reversed";
            }
            EXPECT_EQ(fast.fraction(), clipped.fraction()) << f.what;
            EXPECT_EQ(fast.steradians(), clipped.steradians()) << f.what;
        }
    // A bin exactly and a footprint up to the next bin are one bin each.
    area_weights aw(g);
    EXPECT_EQ(aw.compute(box(0, 10, 0, 10)).size(), 1u);
    EXPECT_EQ(aw.compute(box(1, 2, 7, 10)).size(), 1u);
    EXPECT_EQ(aw.compute(box(1, 2, 7, 10 + over)).size(), 2u);
}

// The same over meshes of footprints whose corners land on the edges of the
// grid (steps that divide the bins) and between them, over the date line and
// a pole: every footprint after the one before it in its line.
TEST(BinArea, ShortCutAgreesWithClippingOverMeshes) {
    struct mesh {
        int32_t rows;
        double lat0, lon0, dlat, dlon, shear;
    };
    for (const mesh &m : {mesh{18, -5, 170, 2.5, 2.5, 0}, mesh{18, 80, -30, 1.25, 5, 0.5},
                          mesh{2160, 10, 179.5, 1.0 / 48, 1.0 / 36, 0},
                          mesh{2160, -20, -180, 0.013, 0.021, 0.004}, mesh{2160, 89.8, 0, 0.02, 7.5, 0.01}}) {
        const grid g(m.rows);
        area_weights fast(g), clipped(g);
        int one_bin = 0, several = 0;
        auto lat = [&](int i, int j) { return m.lat0 + m.dlat * i + m.shear * j * m.dlat; };
        auto lon = [&](int i, int j) { return m.lon0 + m.dlon * j + m.shear * i * m.dlon; };
        for (int i = 0; i < 30; ++i)
            for (int j = 0; j < 60; ++j) {
                const quad q = {{lat(i, j), lat(i, j + 1), lat(i + 1, j + 1), lat(i + 1, j)},
                                {lon(i, j), lon(i, j + 1), lon(i + 1, j + 1), lon(i + 1, j)}};
                const std::vector<bin_weight> a = fast.compute(q), b = clipped.compute_clipped(q);
                ASSERT_EQ(a.size(), b.size()) << m.rows << " rows, " << i << ", " << j;
                for (size_t k = 0; k < a.size(); ++k) {
                    ASSERT_EQ(a[k].bin, b[k].bin) << m.rows << " rows, " << i << ", " << j;
                    ASSERT_EQ(a[k].weight, b[k].weight) << m.rows << " rows, " << i << ", " << j;
                }
                (a.size() == 1 ? one_bin : several) += 1;
            }
        EXPECT_GT(one_bin, 0) << m.rows;
        EXPECT_GT(several, 0) << m.rows;
    }
}

// A line's pixels weighed from its corner arrays, the sines of a boundary
// taken over from the line before or computed afresh (four at a time where
// the processor can), weigh as compute does: near the equator (sines of
// nothing but the latitude), at mid and high latitudes, over a pole (corners
// beyond it) and either side of 45 degrees.
class PixelsOfALine : public ::testing::TestWithParam<double> {};

TEST_P(PixelsOfALine, WeighAsTheirQuads) {
    const double start = GetParam();
    const int32_t n = 40;
    auto boundary = [&](double lat0, double step) {
        std::vector<float> lat(n + 1), lon(n + 1);
        for (int32_t p = 0; p <= n; ++p) {
            lat[p] = static_cast<float>(lat0 + 0.004 * p);
            lon[p] = static_cast<float>(179.0 + step * p);  // over the date line
        }
        return std::make_pair(lat, lon);
    };
    // Lines 0 and 1 share a boundary; line 2 starts from another one (as
    // after a line the reader could not locate).
    const auto b0 = boundary(start, 0.05), b1 = boundary(start + 0.01, 0.05),
               b2 = boundary(start + 0.02, 0.05);
    auto b3 = boundary(start + 0.5, 0.06), b4 = boundary(start + 0.51, 0.06);
    // Corners that are not positions: their pixels have no weights either way.
    b3.first[5] = std::numeric_limits<float>::quiet_NaN();
    b4.first[20] = std::numeric_limits<float>::infinity();
    b4.second[30] = -std::numeric_limits<float>::infinity();
    const std::vector<std::pair<decltype(b0) *, decltype(b0) *>> lines = {{&b0, &b1}, {&b1, &b2}, {&b3, &b4}};
    grid g(2160);
    area_weights by_line(g), by_quad(g);
    for (const auto &l : lines) {
        const auto &before = *l.first, &after = *l.second;
        by_line.begin_line(before.first.data(), before.second.data(), after.first.data(), after.second.data(),
                           n);
        for (int32_t p = 0; p < n; ++p) {
            const std::vector<bin_weight> a = by_line.compute_pixel(p);
            const std::vector<bin_weight> b = by_quad.compute(l2bin::pixel_quad(
                before.first.data(), before.second.data(), after.first.data(), after.second.data(), p));
            ASSERT_EQ(a.size(), b.size()) << p;
            for (size_t k = 0; k < a.size(); ++k) {
                ASSERT_EQ(a[k].bin, b[k].bin) << p;
                ASSERT_EQ(a[k].weight, b[k].weight) << p;
            }
            ASSERT_EQ(by_line.steradians(), by_quad.steradians());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BinArea, PixelsOfALine,
                         ::testing::Values(10.0, -0.08, 44.92, -45.05, 60.0, 89.6, -90.1));

}  // namespace
