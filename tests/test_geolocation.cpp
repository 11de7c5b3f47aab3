// Geolocation of a line: control points through the spline (validity bounds,
// the 10 % rule, longitude unwrapping), orbit navigation, and no scheme.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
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

const float kNaNf = std::numeric_limits<float>::quiet_NaN();

using l2test::bits;

// Gives each test its own temporary directory and one zeroed record, which is closed after the
// test if it was opened.
class Geolocation : public testing::Test {
   protected:
    void TearDown() override {
        // n_lines is still 0 when the test did not open l2_ in this process, for example when it
        // used a child or a local record; there is nothing to close then.
        if (l2_.n_lines != 0) {
            closeL2(&l2_, l2_.file_index);
            freeL2(&l2_);
        }
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    const l2test::temp_dir tmp_;
    // Must stay below tmp_: members are initialised in the order of declaration, and this one
    // reads tmp_.
    const std::string dir_ = tmp_.path();
    l2prod_struct l2_{};
};

// ---- Control points -------------------------------------------------------

// Ten control points at columns 1, 3, ..., 19 of a 19-pixel line.
constexpr int kPoints = 10, kPixels = 19;
// Turns the 0-based control point into its 1-based pixel column: point 0 is column 1 and point 9
// is column 19, the last pixel.
float column(int k) { return float(1 + 2 * k); }

struct cp_line {
    std::vector<float> lat, lon;  // kPoints values each
};

// Samples a straight line at the control columns. A spline through such points gives back the
// line, so the expected value at any pixel is offset + slope * pixel number.
std::vector<float> linear(float slope, float offset = 0) {
    std::vector<float> v;
    for (int k = 0; k < kPoints; ++k) v.push_back(offset + slope * column(k));
    return v;
}

std::vector<float> with(std::vector<float> v, std::initializer_list<std::pair<int, float>> changes) {
    for (auto [k, x] : changes) v[size_t(k)] = x;
    return v;
}

// 174 + column, wrapped into -180..180: 175, 177, 179, -179, -177, ...
std::vector<float> across_date_line() {
    std::vector<float> v = linear(1.0f, 174.0f);
    for (float &x : v)
        if (x > 180.0f) x -= 360.0f;
    return v;
}

const std::vector<cp_line> kControlLines = {
    /* 0 */ {with(linear(0.5f), {{4, 91.5f}}), linear(0.25f)},  // one latitude of ten invalid
    /* 1 */ {with(linear(0.0f, 10.0f), {{0, 91.0f}, {9, -91.0f}}), linear(0.25f, -3.0f)},  // on the bounds
    /* 2 */ {with(linear(0.5f), {{2, 91.5f}, {7, -92.0f}}), linear(0.25f)},     // two latitudes invalid
    /* 3 */ {linear(-0.5f), with(linear(0.25f), {{1, 181.5f}, {8, -190.0f}})},  // two longitudes invalid
    /* 4 */ {linear(0.5f), across_date_line()},
    /* 5 */ {linear(0.5f), with(linear(0.25f), {{3, -200.0f}})},  // one longitude of ten invalid
    /* 6 */ {with(linear(0.5f), {{5, kNaNf}}), linear(0.25f)},    // a NaN is valid
};

std::string write_control_points(const std::string &file, int32_t n_points) {
    l2test::granule g;
    g.hdf4 = true;
    g.scheme = l2test::geoloc::control_points;
    g.lines = kControlLines.size();
    g.pixels = kPixels;
    // Only the stated number of points follows the argument. The latitude and longitude arrays
    // keep kPoints columns, so 0 gives a file that differs in its count alone.
    g.cntl = size_t(n_points);
    g.ll_dims = {g.lines, size_t(kPoints)};
    g.cntl_cols.clear();
    for (int k = 0; k < kPoints; ++k) g.cntl_cols.push_back(int32_t(column(k)));
    g.position = [](size_t r, int32_t col, float *lat, float *lon) {
        // Reverses column(): column 7 gives (7 - 1) / 2 = point 3.
        const size_t k = size_t(col - 1) / 2;
        *lat = kControlLines[r].lat[k];
        *lon = kControlLines[r].lon[k];
    };
    g.hdf_hook = [](l2test::hdf4_builder &b, int32_t) {
        const int32_t lines = int32_t(kControlLines.size());
        const std::vector<float> prod(size_t(lines) * kPixels, 1.0f);
        b.sds("p", HDF_FLOAT32, {lines, kPixels}, prod.data());
    };
    l2test::write_granule(file, g);
    return file;
}

// Expected pixel values: a function of the 1-based pixel number, or the
// values the record held before the read.
struct expect_values {
    bool unchanged;
    float slope, offset;
    bool wrap;
};
constexpr expect_values kUnchanged = {true, 0, 0, false};

// Brings a longitude back into -180 to 180, so 193 becomes -167; exactly 180 and -180 stay as they
// are.
float wrapped(float v) {
    while (v > 180.0f) v -= 360.0f;
    while (v < -180.0f) v += 360.0f;
    return v;
}

TEST_F(Geolocation, ControlPointLines) {
    const struct {
        int line;
        int32_t result;
        const char *err;  // format: %s is the file name
        expect_values lat, lon;
    } cases[] = {
        {0, 0, "", {false, 0.5f, 0, false}, {false, 0.25f, 0, false}},
        {2, 5, "%s (Latitude failure)\nMore that 10%% failure.\n", kUnchanged, kUnchanged},
        {3, 5, "%s (Longitude failure)\nMore that 10%% failure.\n", {false, -0.5f, 0, false}, kUnchanged},
        // Unwrapped to 175 .. 193 before the fit, wrapped back after it.
        {4, 0, "", {false, 0.5f, 0, false}, {false, 1.0f, 174.0f, true}},
        {5, 0, "", {false, 0.5f, 0, false}, {false, 0.25f, 0, false}},
    };
    const std::string file = write_control_points(path("cntl.hdf"), kPoints);
    openL2(file.c_str(), "p", &l2_);
    ASSERT_EQ(l2_.geoloc_mode, L2_GEOLOC_CONTROL);
    for (auto c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(readL2(&l2_, l2_.file_index, 1, -1, nullptr), 0);  // known values before
        std::vector<float> lat0(l2_.latitude, l2_.latitude + kPixels),
            lon0(l2_.longitude, l2_.longitude + kPixels);

        testing::internal::CaptureStderr();
        int32_t result = readL2(&l2_, l2_.file_index, c.line, -1, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        char want[512];
        std::snprintf(want, sizeof want, c.err, file.c_str());
        EXPECT_EQ(err, want);
        for (int p = 0; p < kPixels; ++p) {
            // Pixel numbers are 1-based, like the control columns. The slopes are powers of two
            // and the offsets whole numbers, so the expected values carry no rounding and can be
            // compared exactly.
            float x = float(p + 1);
            float lat = c.lat.unchanged ? lat0[p] : c.lat.offset + c.lat.slope * x;
            float lon = c.lon.unchanged ? lon0[p] : c.lon.offset + c.lon.slope * x;
            if (c.lon.wrap) lon = wrapped(lon);
            EXPECT_EQ(l2_.latitude[p], lat) << "pixel " << p;
            EXPECT_EQ(l2_.longitude[p], lon) << "pixel " << p;
        }
    }
}

TEST_F(Geolocation, ControlPointBoundsAndNaNAreValid) {
    openL2(write_control_points(path("cntl.hdf"), kPoints).c_str(), "p", &l2_);
    testing::internal::CaptureStderr();
    EXPECT_EQ(readL2(&l2_, l2_.file_index, 1, -1, nullptr), 0);
    EXPECT_EQ(l2_.latitude[0], 91.0f);  // the spline passes through its nodes
    EXPECT_EQ(l2_.latitude[kPixels - 1], -91.0f);
    EXPECT_EQ(readL2(&l2_, l2_.file_index, 6, -1, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Only point 5, at column 11, is NaN, yet pixel 1 is affected too, because the spline's
    // coefficients depend on one another.
    EXPECT_TRUE(std::isnan(l2_.latitude[0]));  // a NaN node spreads through the fit
}

TEST_F(Geolocation, ControlPointsThroughRowMarksMatchDirectReads) {
    openL2(write_control_points(path("cntl.hdf"), kPoints).c_str(), "p", &l2_);
    // One mark for each line, all set, and a closing 0 after the last.
    std::vector<unsigned char> marks(kControlLines.size() + 1, 1);
    marks.back() = 0;
    for (int line : {0, 1, 4, 5}) {
        SCOPED_TRACE(line);
        readL2(&l2_, l2_.file_index, line, -1, nullptr);
        std::vector<float> lat(l2_.latitude, l2_.latitude + kPixels),
            lon(l2_.longitude, l2_.longitude + kPixels);
        readL2(&l2_, l2_.file_index, line, -1, marks.data());
        EXPECT_EQ(std::vector<float>(l2_.latitude, l2_.latitude + kPixels), lat);
        EXPECT_EQ(std::vector<float>(l2_.longitude, l2_.longitude + kPixels), lon);
    }
}

// A control-point file without control points has no geolocation to give.
TEST_F(Geolocation, NoControlPointsEndTheOpen) {
    const std::string file = write_control_points(path("none.hdf"), 0);
    // The open runs in the child only, so l2_ stays zeroed here and TearDown has nothing to close.
    const l2test::child_result r = l2test::run_in_child([&] { openL2(file.c_str(), "p", &l2_); });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    const std::string tail = " - openL2 - " + file + " has 0 control points.\n";
    // Only the start and the end of the message are compared; what stands between the source
    // file's name and the text is left open.
    EXPECT_EQ(r.out.rfind("-E- geoloc_setup.cpp:", 0), 0u) << r.out;
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// ---- Orbit navigation --------------------------------------------------------

constexpr int kNavLines = 4, kNavPixels = 9;
// The line's pixels have the numbers 3, 5, ..., 19, so pixel index p is number 3 + 2 * p.
constexpr int32_t kStart = 3, kStep = 2;

// Rows of line r: a spacecraft over the equator moving north, 705 km up.
struct nav_line {
    float orb[3], mat[9], ell[6], sun[3];
};

nav_line nav_rows(int r) {
    // Each line moves one degree east, starting at 20. The radius is in kilometres: 6378.137 + 705
    // = 7083.137.
    const double lon = (20.0 + r) * 3.14159265358979323846 / 180.0, radius = 6378.137 + 705.0;
    nav_line n{};
    n.orb[0] = float(radius * std::cos(lon));
    n.orb[1] = float(radius * std::sin(lon));
    // Three perpendicular unit vectors at the spacecraft. Nadir points to the Earth's centre, so
    // it is the position vector reversed and scaled to length 1.
    const double north[3] = {0, 0, 1}, east[3] = {-std::sin(lon), std::cos(lon), 0},
                 nadir[3] = {-std::cos(lon), -std::sin(lon), 0};
    for (int i = 0; i < 3; ++i) {
        // Each vector fills a column of the row-major matrix: north takes elements 0, 3 and 6,
        // east 1, 4 and 7, nadir 2, 5 and 8.
        n.mat[i * 3 + 0] = float(north[i]);
        n.mat[i * 3 + 1] = float(east[i]);
        n.mat[i * 3 + 2] = float(nadir[i]);
        // The sun stands straight above the spacecraft, opposite to nadir.
        n.sun[i] = float(-nadir[i]);
    }
    n.ell[0] = 11.0f;  // pixel number 11 (pixel 4) looks straight down
    n.ell[1] = 0.75f;  // degrees per pixel
    return n;
}

// Joins one field of all lines into a single array, line after line: 3 values for each of 4 lines
// give 12. field returns a pointer into the local n, so the values are copied before n goes out of
// scope.
template <typename F>
std::vector<float> gather(F field, size_t count) {
    std::vector<float> out;
    for (int r = 0; r < kNavLines; ++r) {
        nav_line n = nav_rows(r);
        const float *v = field(n);
        out.insert(out.end(), v, v + count);
    }
    return out;
}

void write_navigation(const std::string &file, bool nc) {
    l2test::granule g;
    g.hdf4 = !nc;
    g.scheme = l2test::geoloc::navigation;
    g.lines = kNavLines;
    g.pixels = kNavPixels;
    g.pixel_start = kStart;
    g.pixel_step = kStep;
    g.time_end = "2024-03-05T10:20:31.000Z";
    g.nav_values = {{"orb_vec", gather([](nav_line &n) { return n.orb; }, 3)},
                    {"sen_mat", gather([](nav_line &n) { return n.mat; }, 9)},
                    {"scan_ell", gather([](nav_line &n) { return n.ell; }, 6)},
                    {"sun_ref", gather([](nav_line &n) { return n.sun; }, 3)}};
    const std::vector<float> prod(size_t(kNavLines) * kNavPixels, 2.0f);
    g.nc_hook = [prod](l2test::nc_builder &b, int, int geo) {
        b.var(geo, "p", NC_FLOAT, {"number_of_lines", "pixels_per_line"}, prod.data());
    };
    g.hdf_hook = [prod](l2test::hdf4_builder &b, int32_t) {
        b.sds("p", HDF_FLOAT32, {kNavLines, kNavPixels}, prod.data());
    };
    l2test::write_granule(file, g);
}

// Runs the navigation routine directly on the same rows and expects the reader to give the same
// result bit for bit, for both formats and with or without row marks.
TEST_F(Geolocation, NavigationMatchesTheNavigationRoutine) {
    for (bool nc : {true, false}) {
        const std::string file = path(nc ? "nav.nc" : "nav.hdf");
        write_navigation(file, nc);
        // A local record, because two files are opened in turn. It is closed at the end of each
        // round, and the fixture's record stays unused.
        l2prod_struct l2{};
        openL2(file.c_str(), "p", &l2);
        ASSERT_EQ(l2.geoloc_mode, L2_GEOLOC_NAVIGATION);
        unsigned char marks[kNavLines + 1] = {1, 1, 1, 1, 0};
        for (unsigned char *row_marks : {static_cast<unsigned char *>(nullptr), marks}) {
            for (int r = 0; r < kNavLines; ++r) {
                SCOPED_TRACE(testing::Message() << (nc ? "netCDF" : "HDF4") << " line " << r
                                                << (row_marks ? " with row marks" : ""));
                ASSERT_EQ(readL2(&l2, l2.file_index, r, -1, row_marks), 0);
                nav_line n = nav_rows(r);
                int32_t spix = kStart, ipix = kStep, npix = kNavPixels;
                // One buffer takes all four angle outputs, which overwrite each other; only
                // latitude and longitude are compared.
                std::vector<float> lat(kNavPixels), lon(kNavPixels), angles(kNavPixels);
                geonav_(n.orb, n.mat, n.ell, n.sun, &spix, &ipix, &npix, lat.data(), lon.data(),
                        angles.data(), angles.data(), angles.data(), angles.data());
                for (int p = 0; p < kNavPixels; ++p) {
                    EXPECT_EQ(bits(l2.latitude[p]), bits(lat[p])) << "pixel " << p;
                    EXPECT_EQ(bits(l2.longitude[p]), bits(lon[p])) << "pixel " << p;
                }
                // An absolute check beside the comparison with the routine: the nadir pixel must
                // lie on the equator below the spacecraft, at 20 + r degrees east.
                EXPECT_NEAR(l2.latitude[4], 0.0, 1e-4);  // pixel number 3 + 4 * 2 = 11 at nadir
                EXPECT_NEAR(l2.longitude[4], 20.0 + r, 1e-4);
                EXPECT_EQ(l2.nav_rows[0][0], n.orb[0]);
                EXPECT_EQ(l2test::reader_state().cache_longitude.first_row, -1);  // never through the caches
            }
        }
        closeL2(&l2, l2.file_index);
        freeL2(&l2);
    }
}

TEST_F(Geolocation, UnknownSchemeLeavesTheLineAlone) {
    openL2(write_control_points(path("cntl.hdf"), kPoints).c_str(), "p", &l2_);
    const int32_t mode = l2_.geoloc_mode;
    // Set after a normal open, so the arrays exist and only the choice of scheme is changed.
    l2_.geoloc_mode = 3;
    for (int p = 0; p < kPixels; ++p) l2_.latitude[p] = l2_.longitude[p] = -7.0f;
    int32_t start[3] = {0, 0, 0}, edges[3] = {1, kPixels, 1};
    // Calls the geolocation step directly, for one line of kPixels pixels. An unknown scheme
    // counts as success, so the result is 0 and the arrays keep their -7.
    EXPECT_EQ(readlonlat(&l2_, l2_.file_index, start, edges, nullptr), 0);
    for (int p = 0; p < kPixels; ++p) {
        EXPECT_EQ(l2_.latitude[p], -7.0f);
        EXPECT_EQ(l2_.longitude[p], -7.0f);
    }
    l2_.geoloc_mode = mode;  // so that freeL2 releases the control-point arrays
}

}  // namespace
