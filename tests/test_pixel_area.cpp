// Pixel corners and half-extents: the geometry functions on small hand-made
// lines, and the step that every line read runs with pixel area switched on.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "child.h"
#include "granule.h"
#include "hdf4_builder.h"
#include "nc_builder.h"
#include "readL2scan.h"
#include "reader_peek.h"
#include "test_support.h"

namespace {

constexpr float kSentinel = -12345.0f;

using l2test::bits;

TEST(PixelArea, ClampDeltaLon) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float in, out;
    } cases[] = {{200, 20},  {-300, 60}, {90, 90},   {-90, -90}, {270, 90}, {-270, -90},
                 {271, -89}, {-271, 89}, {100, -80}, {-100, 80}, {0, 0},    {45.5f, 45.5f}};
    for (auto c : cases) {
        float d = c.in;
        float ret = clampDeltaLon(&d);
        EXPECT_EQ(d, c.out) << "in " << c.in;
        EXPECT_EQ(ret, c.out) << "in " << c.in;
    }
    float d = nan;
    EXPECT_TRUE(std::isnan(clampDeltaLon(&d)));
    EXPECT_TRUE(std::isnan(d));
}

// Two lines on a regular grid: line A at latitude 10, line B at 11, pixels
// at longitudes 20, 21, 22. Expected corners lie half a step out.
struct grid_case {
    const char *what;
    bool extrapolate;
    std::vector<float> lat_a, lon_a, lat_b, lon_b;
    std::vector<float> corner_lat, corner_lon;
};

const grid_case kGrid[] = {
    {"interpolated: boundary between A and B",
     false,
     {10, 10, 10},
     {20, 21, 22},
     {11, 11, 11},
     {20, 21, 22},
     {10.5f, 10.5f, 10.5f, 10.5f},
     {19.5f, 20.5f, 21.5f, 22.5f}},
    {"extrapolated: boundary of B away from A",
     true,
     {10, 10, 10},
     {20, 21, 22},
     {11, 11, 11},
     {20, 21, 22},
     {11.5f, 11.5f, 11.5f, 11.5f},
     {19.5f, 20.5f, 21.5f, 22.5f}},
    // Across the date line the halved differences are brought back near zero.
    {"interpolated across the date line",
     false,
     {0, 0, 0},
     {179.5f, -179.5f, -178.5f},
     {1, 1, 1},
     {179.5f, -179.5f, -178.5f},
     {0.5f, 0.5f, 0.5f, 0.5f},
     {179.0f, 180.0f, -179.0f, -178.0f}},
    {"extrapolated across the date line",
     true,
     {0, 0, 0},
     {179.5f, -179.5f, -178.5f},
     {1, 1, 1},
     {179.5f, -179.5f, -178.5f},
     {1.5f, 1.5f, 1.5f, 1.5f},
     {179.0f, 180.0f, -179.0f, -178.0f}},
    // The last corner reuses the differences of the last pixel pair.
    {"uneven spacing, interpolated",
     false,
     {10, 10, 12},
     {20, 21, 23},
     {11, 11, 13},
     {20, 21, 23},
     {10.5f, 10.5f, 11.5f, 13.5f},
     {19.5f, 20.5f, 22.0f, 24.0f}},
    // One pixel: no along-line step, corners on the across-line boundary.
    {"one pixel, interpolated", false, {10}, {20}, {11}, {21}, {10.5f, 10.5f}, {20.5f, 20.5f}},
    {"one pixel, extrapolated", true, {10}, {20}, {11}, {21}, {11.5f, 11.5f}, {21.5f, 21.5f}},
};

TEST(PixelArea, CornersOnHandMadeLines) {
    for (const grid_case &c : kGrid) {
        SCOPED_TRACE(c.what);
        int32_t n = int32_t(c.lat_a.size());
        std::vector<float> clat(n + 2, kSentinel), clon(n + 2, kSentinel);
        auto fn = c.extrapolate ? extrapolatePixelCorners : interpolatePixelCorners;
        fn(c.lat_a.data(), c.lon_a.data(), c.lat_b.data(), c.lon_b.data(), clat.data(), clon.data(), n);
        for (int32_t k = 0; k <= n; ++k) {
            EXPECT_EQ(clat[k], c.corner_lat[k]) << "corner " << k;
            EXPECT_EQ(clon[k], c.corner_lon[k]) << "corner " << k;
        }
        EXPECT_EQ(clat[n + 1], kSentinel);  // n + 1 corners, no more
        EXPECT_EQ(clon[n + 1], kSentinel);
    }
}

TEST(PixelArea, FunctionsWriteNothingForAnEmptyLine) {
    float in[1] = {1};
    float a[2] = {kSentinel, kSentinel}, b[2] = {kSentinel, kSentinel};
    interpolatePixelCorners(in, in, in, in, a, b, 0);
    extrapolatePixelCorners(in, in, in, in, a, b, 0);
    calculatePixelDeltas(in, in, in, in, a, b, 0);
    EXPECT_EQ(a[0], kSentinel);
    EXPECT_EQ(b[0], kSentinel);
}

TEST(PixelArea, DeltasOnHandMadeLines) {
    const struct {
        const char *what;
        std::vector<float> lat, lon, lat_n;
        std::vector<float> dlat, dlon;
    } cases[] = {
        {"regular, last entry repeated",
         {10, 10, 10},
         {20, 21, 23},
         {11, 11, 12},
         {0.5f, 0.5f, 0.5f},
         {0.5f, 1.0f, 1.0f}},
        {"neighbour below", {10, 9}, {0, 3}, {9, 9}, {0.5f, 0.5f}, {1.5f, 1.5f}},
        {"date line: 180 - 179.5", {0, 0}, {179.5f, -179.5f}, {1, 1}, {0.5f, 0.5f}, {0.5f, 0.5f}},
        {"one pixel", {10}, {20}, {11}, {0.5f}, {0.0f}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int32_t n = int32_t(c.lat.size());
        std::vector<float> dlat(n + 1, kSentinel), dlon(n + 1, kSentinel);
        // The neighbour's longitudes are not used: pass values that would show.
        std::vector<float> junk(n, 1e6f);
        calculatePixelDeltas(c.lat.data(), c.lon.data(), c.lat_n.data(), junk.data(), dlat.data(),
                             dlon.data(), n);
        for (int32_t k = 0; k < n; ++k) {
            EXPECT_EQ(dlat[k], c.dlat[k]) << "pixel " << k;
            EXPECT_EQ(dlon[k], c.dlon[k]) << "pixel " << k;
        }
        EXPECT_EQ(dlat[n], kSentinel);
        EXPECT_EQ(dlon[n], kSentinel);
    }
}

// ---- The step of every line read ------------------------------------------

constexpr int kLines = 12;

// Latitudes grow quadratically along the track, so that every choice of
// neighbour gives different corners.
float lat_at(int r, int p, float shift = 0) { return 0.5f * float(r * r) + 0.125f * float(p) + shift; }
float lon_at(int r, int p) { return 10.0f + float(p) + 0.25f * float(r); }

struct line_values {
    std::vector<float> lat, lon;
};

line_values line_of(int r, int pixels, float shift = 0) {
    line_values l;
    for (int p = 0; p < pixels; ++p) {
        l.lat.push_back(lat_at(r, p, shift));
        l.lon.push_back(lon_at(r, p));
    }
    return l;
}

class AreaStep : public testing::Test {
   protected:
    // A netCDF granule of kLines lines, full geolocation, optional detector numbers.
    // `shift` moves every latitude, so that two files give different corners.
    std::string granule(const std::string &name, const std::vector<int> &detnum = {}, int pixels = 4,
                        float shift = 0) {
        const std::string file = dir_ + "/" + name + ".nc";
        l2test::granule g;
        g.lines = kLines;
        g.pixels = size_t(pixels);
        g.time_end = "2024-03-05T10:20:31.000Z";
        g.position = [shift](size_t r, int32_t column, float *lat, float *lon) {
            *lat = lat_at(int(r), column - 1, shift);
            *lon = lon_at(int(r), column - 1);
        };
        g.detnum.assign(detnum.begin(), detnum.end());
        g.nc_hook = [pixels](l2test::nc_builder &b, int, int geo) {
            const std::vector<float> prod(size_t(kLines) * pixels, 1.0f);
            b.var(geo, "p", NC_FLOAT, {"number_of_lines", "pixels_per_line"}, prod.data());
        };
        l2test::write_granule(file, g);
        return file;
    }

    void open(const std::string &file) { openL2(file.c_str(), "p", &l2_); }
    int32_t read(int r, unsigned char *marks = nullptr) { return readL2(&l2_, l2_.file_index, r, -1, marks); }

    // The corner boundaries a step must produce, computed from the stored lines.
    using corner_fn = void (*)(const float *, const float *, const float *, const float *, float *, float *,
                               int32_t);
    static void expect_boundary(const float *lat, const float *lon, corner_fn fn, int a, int b, int n,
                                const char *what, float shift = 0) {
        line_values la = line_of(a, n, shift), lb = line_of(b, n, shift);
        std::vector<float> want_lat(n + 1), want_lon(n + 1);
        fn(la.lat.data(), la.lon.data(), lb.lat.data(), lb.lon.data(), want_lat.data(), want_lon.data(), n);
        for (int k = 0; k <= n; ++k) {
            EXPECT_EQ(bits(lat[k]), bits(want_lat[k])) << what << " corner " << k;
            EXPECT_EQ(bits(lon[k]), bits(want_lon[k])) << what << " corner " << k;
        }
    }
    // area_lat1/lon1 and area_lat2/lon2 against boundaries (fn, A, B).
    void expect_corners(corner_fn fn1, int a1, int b1, corner_fn fn2, int a2, int b2) const {
        expect_boundary(l2_.area_lat1, l2_.area_lon1, fn1, a1, b1, l2_.n_pixels, "boundary 1");
        expect_boundary(l2_.area_lat2, l2_.area_lon2, fn2, a2, b2, l2_.n_pixels, "boundary 2");
    }
    void expect_line(int r) const {
        line_values l = line_of(r, l2_.n_pixels);
        EXPECT_EQ(std::vector<float>(l2_.latitude, l2_.latitude + l2_.n_pixels), l.lat) << "line " << r;
        EXPECT_EQ(std::vector<float>(l2_.longitude, l2_.longitude + l2_.n_pixels), l.lon) << "line " << r;
    }
    void expect_spare(int r) const {
        line_values l = line_of(r, l2_.n_pixels);
        const l2::pixel_area_info &pa = l2test::reader_state().pixelAreaInfo;
        EXPECT_EQ(std::vector<float>(pa.spare_lat, pa.spare_lat + l2_.n_pixels), l.lat) << "spare line " << r;
        EXPECT_EQ(std::vector<float>(pa.spare_lon, pa.spare_lon + l2_.n_pixels), l.lon) << "spare line " << r;
    }

    const l2test::temp_dir tmp_;
    const std::string dir_ = tmp_.path();
    l2prod_struct l2_{};
};

const auto kInterp = interpolatePixelCorners;
const auto kExtrap = extrapolatePixelCorners;

TEST_F(AreaStep, LinesInOrderInCornerMode) {
    for (bool marked : {false, true}) {
        SCOPED_TRACE(marked ? "row marks" : "direct reads");
        enableL2PixelArea(1);
        free_rowgroup_cache();
        l2_ = l2prod_struct{};
        open(granule(marked ? "marked" : "direct"));
        std::vector<unsigned char> marks(kLines + 1, 1);
        marks.back() = 0;
        unsigned char *m = marked ? marks.data() : nullptr;

        // Line 0 has no previous line: line 1 stands in.
        ASSERT_EQ(read(0, m), 0);
        expect_line(0);
        expect_spare(1);
        expect_corners(kExtrap, 1, 0, kInterp, 0, 1);
        EXPECT_EQ(l2_.area_edge_valid, 1);
        EXPECT_EQ(l2test::reader_state().pixelAreaInfo.last_line, 0);

        // Line 1: the boundary after line 0 becomes the one before line 1.
        ASSERT_EQ(read(1, m), 0);
        expect_line(1);
        expect_spare(0);
        expect_corners(kInterp, 0, 1, kExtrap, 0, 1);

        ASSERT_EQ(read(2, m), 0);
        expect_spare(1);
        expect_corners(kExtrap, 0, 1, kExtrap, 1, 2);
        EXPECT_EQ(l2test::reader_state().pixelAreaInfo.last_line, 2);

        // Line 5 after line 2: line 4 is fetched again and both boundaries recomputed.
        ASSERT_EQ(read(5, m), 0);
        expect_line(5);
        expect_spare(4);
        expect_corners(kInterp, 4, 5, kExtrap, 4, 5);
        EXPECT_EQ(l2_.area_edge_valid, 1);

        closeL2(&l2_, l2_.file_index);
        freeL2(&l2_);
    }
}

TEST_F(AreaStep, FirstReadInsideTheFileFetchesThePreviousLine) {
    enableL2PixelArea(1);
    open(granule("g"));
    std::vector<unsigned char> marks(kLines + 1, 0);
    marks[10] = 1;
    ASSERT_EQ(read(10, marks.data()), 0);
    EXPECT_EQ(marks[9], 1);  // marked by the reader
    expect_line(10);
    expect_spare(9);
    expect_corners(kInterp, 9, 10, kExtrap, 9, 10);
    EXPECT_EQ(l2test::reader_state().pixelAreaInfo.last_line, 10);
    closeL2(&l2_, l2_.file_index);
    freeL2(&l2_);
}

TEST_F(AreaStep, DetectorBreakUsesTheNextLine) {
    enableL2PixelArea(1);
    open(granule("g", {5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(read(4), 0);
    ASSERT_EQ(read(5), 0);  // 9 -> 0: line 4 is not a neighbour of line 5
    expect_line(5);
    expect_spare(6);
    expect_corners(kExtrap, 6, 5, kInterp, 5, 6);
    ASSERT_EQ(read(6), 0);  // 0 -> 1: line 5 is
    expect_spare(5);
    expect_corners(kInterp, 5, 6, kExtrap, 5, 6);
    closeL2(&l2_, l2_.file_index);
    freeL2(&l2_);
}

TEST_F(AreaStep, DeltaMode) {
    enableL2PixelArea(2);
    open(granule("g"));
    EXPECT_EQ(l2_.area_lat2, nullptr);
    const int n = l2_.n_pixels;
    const struct { int line, neighbour; } reads[] = {{0, 1}, {1, 0}, {2, 1}, {7, 6}};
    for (auto c : reads) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(read(c.line), 0);
        line_values l = line_of(c.line, n), nb = line_of(c.neighbour, n);
        std::vector<float> dlat(n), dlon(n);
        calculatePixelDeltas(l.lat.data(), l.lon.data(), nb.lat.data(), nb.lon.data(), dlat.data(),
                             dlon.data(), n);
        EXPECT_EQ(std::vector<float>(l2_.area_lat1, l2_.area_lat1 + n), dlat);
        EXPECT_EQ(std::vector<float>(l2_.area_lon1, l2_.area_lon1 + n), dlon);
    }
    closeL2(&l2_, l2_.file_index);
    freeL2(&l2_);
}

TEST_F(AreaStep, NoUsableNeighbourIsFatal) {
    const struct {
        const char *what;
        std::vector<int> detnum;
        int before, line;
        const char *first;
    } cases[] = {
        {"detector breaks on both sides",
         {5, 6, 7, 8, 9, 0, 2, 3, 4, 5, 6, 7},
         4,
         5,
         "the detector number of the next line is not from the next detector."},
        {"last line after a break",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 3},
         10,
         11,
         "the previous line was invalid and there are no more lines to read."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = granule(c.what[0] == 'd' ? "breaks" : "last", c.detnum);
        l2test::child_result r = l2test::run_in_child([&] {
            enableL2PixelArea(1);
            open(file);
            read(c.before);
            read(c.line);
        });
        EXPECT_EQ(r.status, 1);
        std::regex want("ERROR - pixel_area\\.cpp:[0-9]+ - " + std::string(c.first) +
                        "\n        Can not do area weighting on file=" + file +
                        ", line=" + std::to_string(c.line) + "\n");
        EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// Lines of one pixel: defined corners, nothing written past n + 1 values.
TEST_F(AreaStep, OnePixelLines) {
    enableL2PixelArea(1);
    open(granule("narrow", {}, 1));
    for (int r = 0; r < 3; ++r) ASSERT_EQ(read(r), 0);
    expect_corners(kExtrap, 0, 1, kExtrap, 1, 2);
    closeL2(&l2_, l2_.file_index);
    freeL2(&l2_);
}

// A record opened before the mode was switched on gets its arrays at the
// first read; the exchanged line buffers are each released exactly once.
TEST_F(AreaStep, ModeSwitchedOnAfterTheOpenAndBuffersReleasedOnce) {
    const std::string file = granule("g");
    l2prod_struct other{};
    open(file);
    openL2(file.c_str(), "p", &other);
    enableL2PixelArea(1);
    for (int r = 0; r < 4; ++r) {
        ASSERT_EQ(read(r), 0);
        ASSERT_EQ(readL2(&other, other.file_index, r, -1, nullptr), 0);
    }
    ASSERT_NE(l2_.area_lat2, nullptr);
    ASSERT_NE(other.area_lat2, nullptr);
    // Each read follows a read of the other record: it fetches its own
    // previous line again and keeps its own boundary, as a read of its file alone.
    expect_corners(kExtrap, 1, 2, kExtrap, 2, 3);
    const int n = l2_.n_pixels;
    expect_boundary(other.area_lat1, other.area_lon1, kExtrap, 1, 2, n, "other, boundary 1");
    expect_boundary(other.area_lat2, other.area_lon2, kExtrap, 2, 3, n, "other, boundary 2");
    for (l2prod_struct *rec : {&l2_, &other}) {
        closeL2(rec, rec->file_index);
        freeL2(rec);
    }
    enableL2PixelArea(0);  // releases the spare pair
    EXPECT_EQ(l2test::reader_state().pixelAreaInfo.spare_lat, nullptr);
}

// The spare buffers hold the line of the file read last: a line of another
// file is never taken as a neighbour, and a file read again after another one
// goes on with its own previous line and boundary.
TEST_F(AreaStep, AnotherFilesLineIsNoNeighbour) {
    constexpr float kShift = 30.0f;
    enableL2PixelArea(1);
    open(granule("a"));
    const std::string b_file = granule("b", {}, 4, kShift);
    l2prod_struct b{};
    openL2(b_file.c_str(), "p", &b);
    const int n = l2_.n_pixels;
    for (int r = 0; r < 3; ++r) ASSERT_EQ(read(r), 0);
    // Line 3 of b right after line 2 of a: b's own line 2 is the neighbour.
    ASSERT_EQ(readL2(&b, b.file_index, 3, -1, nullptr), 0);
    expect_boundary(b.area_lat1, b.area_lon1, kInterp, 2, 3, n, "b, boundary 1", kShift);
    expect_boundary(b.area_lat2, b.area_lon2, kExtrap, 2, 3, n, "b, boundary 2", kShift);
    // Line 3 of a after b: as if a had been read alone.
    ASSERT_EQ(read(3), 0);
    expect_line(3);
    expect_corners(kExtrap, 1, 2, kExtrap, 2, 3);
    closeL2(&b, b.file_index);
    freeL2(&b);
    closeL2(&l2_, l2_.file_index);
    freeL2(&l2_);
}

// A failed geolocation of the previous line (fetched by the first read at
// line 2) ends the read with 5 before the line itself is read.
TEST_F(AreaStep, FailedPreviousLineEndsTheRead) {
    const std::string file = dir_ + "/cntl.hdf";
    {
        l2test::granule g;
        g.hdf4 = true;
        g.scheme = l2test::geoloc::control_points;
        g.lines = 3;
        g.pixels = 6;
        g.cntl = 5;  // fewer points than pixels
        g.cntl_cols = {1, 2, 3, 4, 5};
        g.position = [](size_t r, int32_t column, float *lat, float *lon) {
            *lat = r == 1 && column <= 2 ? 95.0f : 1.0f;  // line 1 fails
            *lon = 10.0f;
        };
        g.hdf_hook = [](l2test::hdf4_builder &b, int32_t) {
            const std::vector<float> prod(18, 1.0f);
            b.sds("p", HDF_FLOAT32, {3, 6}, prod.data());
        };
        l2test::write_granule(file, g);
    }
    enableL2PixelArea(1);
    openL2(file.c_str(), "p", &l2_);
    ASSERT_EQ(l2_.geoloc_mode, L2_GEOLOC_CONTROL);
    for (int p = 0; p < 6; ++p) l2_.latitude[p] = -7.0f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(read(2), L2_GEOLOC_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), file + " (Latitude failure)\nMore that 10% failure.\n");
    EXPECT_EQ(l2_.latitude[0], -7.0f);  // line 2 was not read
    closeL2(&l2_, l2_.file_index);
    freeL2(&l2_);
}

}  // namespace
