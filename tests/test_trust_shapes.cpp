// Data sets that the line reads use are checked before use: their shapes at
// open and again at reopen, the control-point columns, the data sets that back
// the line and pixel counts; and a line read that fails ends the process
// instead of leaving the previous values (or another file's) in the record.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "child.h"
#include "granule.h"
#include "open_granules.h"
#include "readL2scan.h"
#include "reader_peek.h"
#include "sample_writer.h"

using namespace opentest;

namespace {

// ---- Granules ---------------------------------------------------------------

// Positions that a spline through the control points reproduces exactly.
float lat_at(int line, int col) { return 10.0f + float(line) + 0.25f * float(col); }
float lon_at(int line, int col) { return -50.0f + 0.5f * float(col) - float(line); }

using l2test::granule;

// The granule of these tests: 4 lines of 5 pixels at lat_at/lon_at, full
// geolocation (control points: three, at columns 1, 3, 5), a 16-bit
// "chlor_a" and no flags; each test adds what it is about.
granule base(bool hdf4) {
    granule g;
    g.hdf4 = hdf4;
    g.pixels = 5;
    // These columns only matter once control() has switched the scheme; the last one equals the
    // pixel count, so the points span the whole line.
    g.cntl_cols = {1, 3, 5};
    g.position = [](size_t r, int32_t column, float *lat, float *lon) {
        *lat = lat_at(int(r), column);
        *lon = lon_at(int(r), column);
    };
    // The default flags are left out so that a test can add its own l2_flags without defining the
    // name twice.
    g.skip = {"l2_flags"};
    return g;
}

void control(granule &g) { g.scheme = l2test::geoloc::control_points; }
// Decides whether a test may ask for "chlor_a" in the product list; a granule that skips it is
// opened with an empty list.
bool has_product(const granule &g) { return !g.skip.count("chlor_a"); }

// Carries a type code for each library, so that one entry describes the same data set in netCDF4
// and in HDF4.
struct extra {
    const char *name;
    nc_type nc;
    int32_t hdf;
    std::vector<int> dims;
};

// Adds to the granule's hooks.
void also(granule &g, const std::function<void(l2test::nc_builder &, int geo)> &nc,
          const std::function<void(l2test::hdf4_builder &)> &hdf) {
    // The earlier hooks are copied into the new ones and run first, so repeated calls add up
    // instead of the last one winning. Everything is captured by value because the hooks run
    // later, inside write_granule, when this call has returned.
    const auto nc_before = g.nc_hook;
    const auto hdf_before = g.hdf_hook;
    g.nc_hook = [=](l2test::nc_builder &b, int root, int geo) {
        if (nc_before) nc_before(b, root, geo);
        nc(b, geo);
    };
    g.hdf_hook = [=](l2test::hdf4_builder &b, int32_t prod) {
        if (hdf_before) hdf_before(b, prod);
        hdf(b);
    };
}

// A data set of `dims` (lines first) added to either format, zero-filled.
void add_extra_too(granule &g, const extra &e) {
    const int lines = int(g.lines), pixels = int(g.pixels);
    also(
        g,
        [e, lines, pixels](l2test::nc_builder &b, int geo) {
            std::vector<std::string> names;
            for (size_t k = 0; k < e.dims.size(); ++k) {
                // A size that agrees with the granule reuses its shared dimension; any other size
                // gets a dimension of its own, named after the data set and its position. For
                // l2_flags of {3, 5} in a 4 x 5 granule, this creates l2_flags_0 of size 3 and
                // reuses pixels_per_line. The data set's name in the new dimension keeps several
                // extras in one file from clashing.
                if (k == 0 && e.dims[k] == lines) {
                    names.push_back("number_of_lines");
                } else if (k == 1 && e.dims[k] == pixels) {
                    names.push_back("pixels_per_line");
                } else {
                    names.push_back(std::string(e.name) + "_" + std::to_string(k));
                    b.dim(names.back(), size_t(e.dims[k]));
                }
            }
            const int v = b.var(geo, e.name, e.nc, names);
            // Only the netCDF branch attaches flag names to l2_flags; the HDF4 branch writes the
            // bare data set.
            if (std::string(e.name) == "l2_flags") b.att_text(geo, v, "flag_meanings", "ATMFAIL LAND");
        },
        [e](l2test::hdf4_builder &b) {
            b.sds(e.name, e.hdf, std::vector<int32_t>(e.dims.begin(), e.dims.end()));
        });
}

// ---- Outcomes ------------------------------------------------------------------

struct fatal_text {
    // The exit status is 1 in the cases that fail while opening or reopening, and 255 in those
    // where a line read fails.
    int status;
    const char *source;  // file of the "-E- file:line - " prefix
    std::string text;    // after the prefix; %s is the granule's path
};

void expect_fatal(const l2test::child_result &r, const fatal_text &want, const std::string &path) {
    // A child killed by a signal has no exit status to compare, so the check stops here and shows
    // the signal with the error output. The assertion leaves only this helper; the calling loop
    // goes on with its next case.
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.status, want.status) << r.out << r.err;
    std::string text = want.text;
    // Only the first %s is replaced, so an expected text can name the path once. A text without it
    // is compared as it stands.
    if (const size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, path);
    expect_located(r.out, want.source, text);
}

// Opens the granule (and reads its lines) in a child.
l2test::child_result open_and_read(const std::string &path, const char *plist = "") {
    // The open is expected to end its process, so it runs in a child and the test itself survives.
    // Reading every line afterwards also lets this helper serve the granules that must be
    // accepted: for those, the child has to get through the whole loop and exit with 0.
    return l2test::run_in_child([&] {
        l2prod_struct *l2 = fresh_record();
        open_l2(path.c_str(), plist, l2);
        for (int32_t r = 0; r < l2->n_lines; ++r) readL2(l2, l2->file_index, r, -1, nullptr);
    });
}

// `setup` receives a fresh base granule for each format and may change anything in it, including
// the format.
struct open_case {
    const char *name;
    std::function<void(granule &)> setup;
    fatal_text want;
};

// Every case in both formats unless its setup chooses one.
void run_open_cases(const std::vector<open_case> &cases) {
    for (const open_case &c : cases)
        for (int fmt = 0; fmt < 2; ++fmt) {
            granule g = base(fmt == 1);
            c.setup(g);
            // A setup that forces HDF4 turns the netCDF4 round into a second HDF4 one. That round
            // is dropped here, so such a case runs once, when fmt is 1.
            if (g.hdf4 != (fmt == 1)) continue;
            SCOPED_TRACE(std::string(c.name) + (g.hdf4 ? " (HDF4)" : " (netCDF4)"));
            temp_dir dir;
            const std::string path = dir.file(g.hdf4 ? "g.hdf" : "g.nc");
            l2test::write_granule(path, g);
            // The product list follows the granule: asking for a skipped "chlor_a" could bring up
            // a different failure from the one the case is about.
            expect_fatal(open_and_read(path, has_product(g) ? "chlor_a" : ""), c.want, path);
        }
}

}  // namespace

// ---- Shapes at open -----------------------------------------------------------------

TEST(TrustShapes, LineDataOfAnotherShapeEndsTheOpen) {
    // Both lambdas hold the extra by value, since the returned setup runs long after `with` has
    // returned. The expected sizes come from the base granule's 4 lines and 5 pixels, or from a
    // fixed width such as the 4 of eng_qual and the 8 of nflag.
    const auto with = [](extra e) { return [e](granule &g) { add_extra_too(g, e); }; };
    run_open_cases({
        {"l2_flags with fewer lines",
         with({"l2_flags", NC_INT, HDF_INT32, {3, 5}}),
         {1, "checks.cpp", "openL2 - l2_flags in %s is not 4 x 5 (lines x pixels).\n"}},
        {"l2_flags narrower",
         with({"l2_flags", NC_INT, HDF_INT32, {4, 3}}),
         {1, "checks.cpp", "openL2 - l2_flags in %s is not 4 x 5 (lines x pixels).\n"}},
        {"eng_qual narrower",
         with({"eng_qual", NC_BYTE, HDF_INT8, {4, 3}}),
         {1, "checks.cpp", "openL2 - eng_qual in %s is not 4 x 4 (lines x 4).\n"}},
        {"s_flags with fewer lines",
         with({"s_flags", NC_BYTE, HDF_INT8, {2, 4}}),
         {1, "checks.cpp", "openL2 - s_flags in %s is not 4 x 4 (lines x 4).\n"}},
        {"nflag of one dimension",
         with({"nflag", NC_INT, HDF_INT32, {4}}),
         {1, "checks.cpp", "openL2 - nflag in %s is not 4 x 8 (lines x 8).\n"}},
        {"pixnum narrower",
         with({"pixnum", NC_INT, HDF_INT32, {4, 2}}),
         {1, "checks.cpp", "openL2 - pixnum in %s is not 4 x 5 (lines x pixels).\n"}},
    });
}

TEST(TrustShapes, LatitudeIsCheckedLikeLongitude) {
    // The expected width depends on the scheme: 5 pixels for full geolocation, 3 points for
    // control points. A shape of {4, 2} is therefore refused in both, with different texts. A
    // latitude that is absent altogether is reported by geoloc_setup.cpp and not by the shape
    // check.
    run_open_cases({
        {"full latitude with fewer lines",
         [](granule &g) {
             g.lat_dims = {3, 5};
         },
         {1, "checks.cpp", "openL2 - latitude in %s is not 4 x 5 (lines x pixels).\n"}},
        {"full latitude narrower",
         [](granule &g) {
             g.lat_dims = {4, 2};
         },
         {1, "checks.cpp", "openL2 - latitude in %s is not 4 x 5 (lines x pixels).\n"}},
        {"no latitude",
         [](granule &g) { g.skip.insert("latitude"); },
         {1, "geoloc_setup.cpp", "openL2 - %s has no latitude for its 4 scan lines.\n"}},
        {"control-point latitude at fewer points",
         [](granule &g) {
             control(g);
             g.lat_dims = {4, 2};
         },
         {1, "checks.cpp", "openL2 - latitude in %s is not 4 x 3 (lines x control points).\n"}},
        {"control-point latitude with fewer lines",
         [](granule &g) {
             control(g);
             g.lat_dims = {1, 3};
         },
         {1, "checks.cpp", "openL2 - latitude in %s is not 4 x 3 (lines x control points).\n"}},
    });
}

namespace {

// An HDF4 navigation granule whose data set `bad` has the shape `dims` and the type `type`.
void hdf_navigation(const std::string &path, const std::string &bad, const std::vector<int32_t> &dims,
                    int32_t type = HDF_FLOAT32) {
    l2test::granule g;
    g.hdf4 = true;
    g.pixels = 5;
    g.scheme = l2test::geoloc::navigation;
    // An empty `bad` leaves all navigation data sets as they are, which gives the valid granule
    // that the reopen test starts from.
    if (!bad.empty()) {
        g.nav_dims[bad] = std::vector<size_t>(dims.begin(), dims.end());
        g.nav_types[bad] = type;
    }
    l2test::write_granule(path, g);
}

}  // namespace

TEST(TrustShapes, NavigationOfAnotherShapeEndsTheOpen) {
    struct nav_case {
        const char *bad;
        std::vector<int32_t> dims;
        const char *text;
    };
    // Each entry spoils one data set and leaves the others valid, so the message must name that
    // one. The sen_mat entry holds the same 9 values per line as 3 x 3 does, 36 in all, and is
    // still refused: the number of dimensions counts, not just the number of values.
    const nav_case cases[] = {
        {"orb_vec", {4, 2}, "openL2 - orb_vec in %s is not 4 x 3 (lines x 3).\n"},
        {"sen_mat", {4, 9}, "openL2 - sen_mat in %s is not 4 x 3 x 3 (lines x 3 x 3).\n"},
        {"scan_ell", {4, 3}, "openL2 - scan_ell in %s is not 4 x 6 (lines x 6).\n"},
        {"sun_ref", {3, 3}, "openL2 - sun_ref in %s is not 4 x 3 (lines x 3).\n"},
    };
    for (const nav_case &c : cases) {
        SCOPED_TRACE(c.bad);
        temp_dir dir;
        const std::string path = dir.file("nav.hdf");
        hdf_navigation(path, c.bad, c.dims);
        expect_fatal(open_and_read(path, "chlor_a"), {1, "checks.cpp", c.text}, path);
    }
}

// ---- Control points -------------------------------------------------------------------

TEST(TrustShapes, ControlPointColumnsMustBeUsable) {
    const auto cols = [](std::vector<int32_t> v) {
        return [v](granule &g) {
            control(g);
            // Only the columns change here; the granule's count of control points stays at 3. Two
            // or four columns therefore contradict the count, and they are refused before any
            // value is looked at.
            g.cntl_cols = v;
        };
    };
    // The text goes on with the index of the first offending column, counted from 0, and its
    // value. For {1, 3, 3}, index 2 fails because 3 does not exceed the 3 before it. For {0, 3,
    // 5}, index 0 fails because columns start at 1, and for {1, 3, 6}, index 2 fails because the
    // line has 5 pixels.
    const char *order = "openL2 - cntl_pt_cols in %s is not strictly increasing within 1..5: ";
    run_open_cases({
        {"no columns",
         [](granule &g) {
             control(g);
             g.skip.insert("cntl_pt_cols");
         },
         {1, "geoloc_setup.cpp", "openL2 - %s has no cntl_pt_cols.\n"}},
        {"fewer columns than points",
         cols({1, 3}),
         {1, "geoloc_setup.cpp",
          "openL2 - cntl_pt_cols in %s does not hold one column per control point (3).\n"}},
        {"more columns than points",
         cols({1, 3, 4, 5}),
         {1, "geoloc_setup.cpp",
          "openL2 - cntl_pt_cols in %s does not hold one column per control point (3).\n"}},
        {"a column twice", cols({1, 3, 3}), {1, "geoloc_setup.cpp", std::string(order) + "column 2 is 3.\n"}},
        {"decreasing", cols({1, 5, 4}), {1, "geoloc_setup.cpp", std::string(order) + "column 2 is 4.\n"}},
        {"column 0", cols({0, 3, 5}), {1, "geoloc_setup.cpp", std::string(order) + "column 0 is 0.\n"}},
        {"column past the line",
         cols({1, 3, 6}),
         {1, "geoloc_setup.cpp", std::string(order) + "column 2 is 6.\n"}},
        {"all zero", cols({0, 0, 0}), {1, "geoloc_setup.cpp", std::string(order) + "column 0 is 0.\n"}},
        {"HDF4 without a count",
         [](granule &g) {
             // The count is a global attribute in HDF4 only, so the case fixes the format and runs
             // once.
             g.hdf4 = true;
             control(g);
             g.skip.insert("Number of Pixel Control Points");
         },
         {1, "geoloc_setup.cpp", "openL2 - %s has no \"Number of Pixel Control Points\".\n"}},
        {"no control points",
         [](granule &g) {
             control(g);
             // The count has to be cleared by itself, because it does not follow from the columns.
             // The column data set is skipped as well, and the message must still be about the
             // count, which shows that the count is checked before the columns are looked for.
             g.cntl = 0;
             if (g.hdf4) g.ll_dims = {4, 1};  // HDF4 has no empty fixed dimension: one column stored
             g.skip.insert("cntl_pt_cols");
         },
         {1, "geoloc_setup.cpp", "openL2 - %s has 0 control points.\n"}},
    });
}

TEST(TrustShapes, ControlPointColumnsAtTheNetcdfRoot) {
    temp_dir dir;
    const std::string path = dir.file("root_cols.nc");
    granule g = base(false);
    control(g);
    // The other control-point tests leave the columns at the builder's usual place; here the
    // reader has to find them in the root group.
    g.cntl_cols_at_root = true;
    l2test::write_granule(path, g);
    l2prod_struct *l2 = fresh_record();
    ASSERT_EQ(open_l2(path.c_str(), "chlor_a", l2), 0);
    EXPECT_EQ(std::vector<float>(l2->cntl_cols, l2->cntl_cols + 3), (std::vector<float>{1, 3, 5}));
    ASSERT_EQ(readL2(l2, l2->file_index, 2, -1, nullptr), 0);
    // The record's pixels count from 0 and the control columns from 1, hence p + 1. Columns 2 and
    // 4 lie between control points, so they test the interpolation; 1, 3 and 5 test the points
    // themselves.
    for (int p = 0; p < 5; ++p) {
        EXPECT_NEAR(l2->latitude[p], lat_at(2, p + 1), 1e-4) << p;
        EXPECT_NEAR(l2->longitude[p], lon_at(2, p + 1), 1e-4) << p;
    }
    // Once the open has copied the columns into l2->cntl_cols, the slot keeps no identifier for
    // their data set; -1 stands for none.
    EXPECT_EQ(l2test::slot_of(l2->file_index)->ds_id_ll[l2::LL_CNTL_COLS].sid, -1);
    close_l2(l2, l2->file_index);
}

// A file's spline runs over its own control points, whatever the module-wide
// count says (a count-less file opened later used to leave it at the last one).
TEST(TrustShapes, ControlPointsAreCountedPerFile) {
    temp_dir dir;
    const std::string path = dir.file("cntl.hdf");
    granule g = base(true);
    control(g);
    l2test::write_granule(path, g);
    l2prod_struct *l2 = fresh_record();
    ASSERT_EQ(open_l2(path.c_str(), "chlor_a", l2), 0);
    const int32_t f = l2->file_index;
    // Sets the shared count to a wrong value on purpose. A read that used it would spline over one
    // point instead of this file's three, and the latitudes below would not match.
    l2::reader_testing::context().n_cntl_pnts = 1;
    ASSERT_EQ(readL2(l2, f, 1, -1, nullptr), 0);
    for (int p = 0; p < 5; ++p) EXPECT_NEAR(l2->latitude[p], lat_at(1, p + 1), 1e-4) << p;
    // This test runs in the test process itself, so the shared count is put back to the file's own
    // 3 before the close and before later tests.
    l2::reader_testing::context().n_cntl_pnts = 3;
    close_l2(l2, f);
}

TEST(TrustShapes, ControlPointCountsStillMustMatch) {
    temp_dir dir;
    granule three = base(false), four = base(false);
    control(three);
    control(four);
    // The count and the columns are separate settings, and both must change for a consistent
    // granule of four points. Each file is then valid alone, and only opening the two together
    // fails.
    four.cntl = 4;
    four.cntl_cols = {1, 2, 3, 5};
    const std::string a = dir.file("three.nc"), b = dir.file("four.nc");
    l2test::write_granule(a, three);
    l2test::write_granule(b, four);
    // Taken before the child starts, because the child's opens do not change the counters of this
    // process. The message numbers files from 1, one above the file index. With no files open,
    // `second` is 1: the first granule is reported as file 1 and the second as file 2.
    const int32_t second = l2test::reader_state().n_files_open + 1;  // the file index of b
    const auto r = l2test::run_in_child([&] {
        open_l2(a.c_str(), "chlor_a", fresh_record());
        open_l2(b.c_str(), "chlor_a", fresh_record());
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    char want[160];
    std::snprintf(want, sizeof want,
                  "L2 file #:%4d has 3 control points.\nL2 file #:%4d has 4 control points.\nThese must be "
                  "identical.\n",
                  second, second + 1);
    // The whole output is compared, since this message has no prefix with file and line, and
    // nothing else may be printed.
    EXPECT_EQ(r.out, want);
}

// ---- Line and pixel counts that data sets back ------------------------------------------

TEST(TrustShapes, CountsMustBeBackedByDataSets) {
    const char *unbacked = "openL2 - no data set of %s backs its %d pixels per line.\n";
    // With control points, latitude and longitude are lines x control points and say nothing about
    // the pixel count. The base granule has no flags either, so without "chlor_a" no data set has
    // the pixel count as a dimension.
    const auto no_products = [](granule &g) {
        control(g);
        g.skip.insert("chlor_a");
    };
    std::string wide = unbacked;
    // The pixel count is filled in here, while %s stays for expect_fatal, which alone knows the
    // path of the granule.
    wide.replace(wide.find("%d"), 2, "30000000");
    std::string narrow = unbacked;
    narrow.replace(narrow.find("%d"), 2, "5");
    run_open_cases({
        {"30 million pixels, one control point, no products",
         [](granule &g) {
             g.hdf4 = true;
             control(g);
             g.skip.insert("chlor_a");
             // With one control point, the geolocation stays at 4 x 1 however wide the line claims
             // to be, so the file is tiny while its attribute announces 30 million pixels.
             g.pixels = 30000000;
             g.cntl = 1;
             g.cntl_cols = {1};
         },
         {1, "checks.cpp", wide}},
        {"control points, no products", no_products, {1, "checks.cpp", narrow}},
        {"2147483647 lines of control points",
         [](granule &g) {
             g.hdf4 = true;
             control(g);
             // The regular attribute is skipped so that the hook can write its own value under the
             // same name. The data sets keep their 4 lines, so the announced 2147483647 must fail
             // against the shape of longitude.
             g.skip.insert("Number of Scan Lines");
             g.hdf_hook = [](l2test::hdf4_builder &b, int32_t) {
                 const int32_t lines = INT32_MAX;
                 b.global_att("Number of Scan Lines", HDF_INT32, 1, &lines);
             };
         },
         {1, "checks.cpp", "openL2 - longitude in %s is not 2147483647 x 3 (lines x control points).\n"}},
    });

    // Backed by other data sets of lines x pixels: the open goes through.
    const extra backers[] = {{"l2_flags", NC_INT, HDF_INT32, {4, 5}},
                             {"pixnum", NC_INT, HDF_INT32, {4, 5}},
                             {"sst", NC_FLOAT, HDF_FLOAT32, {4, 5}}};
    for (int fmt = 0; fmt < 2; ++fmt)
        for (const extra &e : backers) {
            // One data set of 4 x 5 is enough, and it need not be a requested product: "sst"
            // counts although the product list is empty.
            SCOPED_TRACE(std::string(e.name) + (fmt ? " (HDF4)" : " (netCDF4)"));
            granule g = base(fmt == 1);
            no_products(g);
            add_extra_too(g, e);
            temp_dir dir;
            const std::string path = dir.file(g.hdf4 ? "g.hdf" : "g.nc");
            l2test::write_granule(path, g);
            const auto r = open_and_read(path, "");
            EXPECT_TRUE(r.exited);
            // Status 0 covers the reads of all four lines too, not just the open.
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
}

// ---- Failed line reads --------------------------------------------------------------------

namespace {

constexpr int32_t kBogusSid = 0x3FFF0001;  // no data set of either library has this identifier

std::string everything(const temp_dir &dir, bool hdf4, bool control) {
    granule g = base(hdf4);
    // The parameter hides the function of the same name, so the call needs the leading ::.
    if (control) ::control(g);
    const extra line_data[] = {{"l2_flags", NC_INT, HDF_INT32, {4, 5}},
                               {"eng_qual", NC_BYTE, HDF_INT8, {4, 4}},
                               {"s_flags", NC_BYTE, HDF_INT8, {4, 4}},
                               {"nflag", NC_INT, HDF_INT32, {4, 8}},
                               {"pixnum", NC_INT, HDF_INT32, {4, 5}}};
    // All extras have the shapes that the open expects, so it succeeds and a later failure can
    // only come from the line read.
    for (const extra &e : line_data) add_extra_too(g, e);
    const std::string path = dir.file(hdf4 ? "all.hdf" : "all.nc");
    l2test::write_granule(path, g);
    return path;
}

std::string sample_navigation(const temp_dir &dir, const std::string &name, bool hdf4, uint32_t seed) {
    l2sample::options o;
    o.fmt = hdf4 ? l2sample::format::hdf4 : l2sample::format::netcdf;
    o.geo = l2sample::geolocation::navigation;
    o.lines = 4;
    o.pixels = 9;
    o.n_wave3d = 0;
    o.n_bands = 0;
    o.seed = seed;
    const std::string path = dir.file(name);
    l2sample::write_sample(path, o);
    return path;
}

}  // namespace

TEST(TrustShapes, AFailedLineReadEndsTheProcess) {
    struct read_case {
        const char *data_set;
        const char *source;
        // Returns a reference into the reader's own slot, so that assigning to `sid` changes what
        // the next read uses. It takes the file index because that is known only after the open in
        // the child.
        std::function<ds_handle &(int32_t f)> handle;
        // Chooses the granule with control points, where latitude and longitude are read at the
        // control columns and then interpolated. The other cases use full geolocation.
        bool control = false;
    };
    const read_case cases[] = {
        {"l2_flags", "read_line.cpp",
         [](int32_t f) -> ds_handle & { return l2test::writable_slot(f).ds_id_l2_flags; }},
        {"eng_qual", "read_line.cpp",
         [](int32_t f) -> ds_handle & { return l2test::writable_slot(f).ds_id_eng_qual; }},
        {"s_flags", "read_line.cpp",
         [](int32_t f) -> ds_handle & { return l2test::writable_slot(f).ds_id_s_flags; }},
        {"nflag", "read_line.cpp",
         [](int32_t f) -> ds_handle & { return l2test::writable_slot(f).ds_id_nflag; }},
        {"pixnum", "read_line.cpp",
         [](int32_t f) -> ds_handle & { return l2test::writable_slot(f).ds_id_pixnum; }},
        {"longitude", "geolocation.cpp",
         [](int32_t f) -> ds_handle & { return l2test::writable_slot(f).ds_id_ll[l2::LL_LON]; }},
        {"latitude", "geolocation.cpp",
         [](int32_t f) -> ds_handle & { return l2test::writable_slot(f).ds_id_ll[l2::LL_LAT]; }},
        {"longitude", "geolocation.cpp",
         [](int32_t f) -> ds_handle & { return l2test::writable_slot(f).ds_id_ll[l2::LL_LON]; }, true},
        {"latitude", "geolocation.cpp",
         [](int32_t f) -> ds_handle & { return l2test::writable_slot(f).ds_id_ll[l2::LL_LAT]; }, true},
    };
    for (int fmt = 0; fmt < 2; ++fmt)
        for (const read_case &c : cases)
            for (bool marks : {false, true}) {
                SCOPED_TRACE(std::string(c.data_set) + (c.control ? " of control points" : "") +
                             (fmt ? " (HDF4)" : " (netCDF4)") + (marks ? " with row marks" : ""));
                temp_dir dir;
                const std::string path = everything(dir, fmt == 1, c.control);
                const auto r = l2test::run_in_child([&] {
                    l2prod_struct *l2 = fresh_record();
                    open_l2(path.c_str(), "chlor_a", l2);
                    const int32_t f = l2->file_index;
                    std::vector<unsigned char> row_marks(5, 1);
                    row_marks[4] = 0;
                    readL2(l2, f, 1, -1, marks ? row_marks.data() : nullptr);
                    free_rowgroup_cache();
                    c.handle(f).sid = kBogusSid;
                    // The same failing read is tried with row marks and with a null pointer, and
                    // both ways must end with the same message.
                    readL2(l2, f, 2, -1, marks ? row_marks.data() : nullptr);
                });
                expect_fatal(
                    r,
                    {255, c.source,
                     std::string("readL2 - could not read \"") + c.data_set + "\" of line 2 in %s.\n"},
                    path);
            }
}

// The navigation rows live in one module-wide table: a granule whose rows
// cannot be read must not be geolocated with the rows of the one read before.
TEST(TrustShapes, AFailedNavigationReadEndsTheProcess) {
    for (int fmt = 0; fmt < 2; ++fmt)
        for (int k = 0; k < 4; ++k)
            for (bool absent : {false, true}) {
                SCOPED_TRACE(std::to_string(k) + (fmt ? " (HDF4)" : " (netCDF4)") +
                             (absent ? " absent" : ""));
                temp_dir dir;
                // The two granules differ only in file name and seed. The messages below must name
                // the second one, whose read fails.
                const std::string good = sample_navigation(dir, fmt ? "a.hdf" : "a.nc", fmt == 1, 1),
                                  bad = sample_navigation(dir, fmt ? "b.hdf" : "b.nc", fmt == 1, 2);
                const auto r = l2test::run_in_child([&] {
                    l2prod_struct *a = fresh_record(), *b = fresh_record();
                    open_l2(good.c_str(), "", a);
                    open_l2(bad.c_str(), "", b);
                    // Fills the shared navigation table with rows of the first granule, so that a
                    // failed read of the second would find plausible values there. Swapping the
                    // two reads would remove what this test is about.
                    readL2(a, a->file_index, 0, -1, nullptr);
                    // An absent data set (-1) and one that cannot be read must end the same way.
                    // Only one of the four is spoiled in each round; the other three stay
                    // readable.
                    l2test::writable_slot(b->file_index).ds_id_geonav[k].sid = absent ? -1 : kBogusSid;
                    readL2(b, b->file_index, 1, -1, nullptr);
                });
                // The order must match the index into ds_id_geonav, since k selects both the
                // spoiled handle and the name expected in the message.
                const char *names[4] = {"orb_vec", "sen_mat", "scan_ell", "sun_ref"};
                expect_fatal(r,
                             {255, "geolocation.cpp",
                              std::string("readL2 - could not read \"") + names[k] + "\" of line 1 in %s.\n"},
                             bad);
            }
}

// ---- Reopen of a replaced file --------------------------------------------------------------

namespace {

// The granule opened first: full geolocation, 32-bit flags, a 16-bit product,
// engineering bytes; `replace`, when given, takes the place of the data set of its name.
granule reopen_base(bool hdf4, const extra *replace = nullptr) {
    granule g = base(hdf4);
    const extra first[] = {{"l2_flags", NC_INT, HDF_INT32, {4, 5}}, {"eng_qual", NC_BYTE, HDF_INT8, {4, 4}}};
    for (const extra &b : first) {
        // The replacement takes the place of the entry with its name, so the name is defined once
        // in the file. Only l2_flags and eng_qual can be replaced this way; a replacement with
        // another name would be ignored, which is why the product cases use skip and
        // add_extra_too.
        const extra e = (replace != nullptr && std::string(replace->name) == b.name) ? *replace : b;
        add_extra_too(g, e);
    }
    return g;
}

// Opens `path`, reads a line, closes, lets `replace` write another file there,
// reopens and reads the line again.
l2test::child_result reopen_replaced(const std::string &path, const std::function<void()> &replace) {
    return l2test::run_in_child([&] {
        l2prod_struct *l2 = fresh_record();
        open_l2(path.c_str(), "chlor_a", l2);
        const int32_t f = l2->file_index;
        readL2(l2, f, 0, -1, nullptr);
        // The file is closed before it is overwritten, and the index is kept because reopen_l2
        // finds the slot by it.
        close_l2(l2, f);
        replace();
        reopen_l2(f, l2);
        // Shows in the child's output that the reopen returned. Without it, an exit status of 0
        // alone would not tell how far the child came.
        std::printf("reopened\n");
        readL2(l2, f, 0, -1, nullptr);
    });
}

}  // namespace

TEST(TrustShapes, ReopenChecksTheReplacedFile) {
    struct reopen_case {
        const char *name;
        std::function<void(granule &)> change;  // applied to the base granule
        fatal_text want;
    };
    // Builds a whole new granule over the old one. g.hdf4 is read before the assignment, so the
    // format stays that of the file being replaced.
    const auto replaced_by = [](extra e) { return [e](granule &g) { g = reopen_base(g.hdf4, &e); }; };
    // Two kinds of change are covered. A wrong shape fails the same checks as at open and keeps
    // the openL2 wording. A right shape with another type, such as l2_flags with 16 bits, fails
    // the comparison with the first open and is reported as reopenL2.
    const reopen_case cases[] = {
        {"latitude of doubles",
         [](granule &g) {
             // The regular latitude has to go first, as the hooks then define one of doubles under
             // the same name, with the right 4 x 5 shape.
             g.skip.insert("latitude");
             also(
                 g,
                 [](l2test::nc_builder &b, int) {
                     int nav = -1;
                     // The group is looked up by name because this hook ignores the identifier it
                     // is handed. It must already exist when the hook runs, or the assertion
                     // fails.
                     ASSERT_EQ(nc_inq_grp_ncid(b.root(), "navigation_data", &nav), NC_NOERR);
                     b.var(nav, "latitude", NC_DOUBLE, {"number_of_lines", "pixels_per_line"});
                 },
                 [](l2test::hdf4_builder &b) {
                     b.sds("latitude", HDF_FLOAT64, {4, 5});
                 });
         },
         {1, "geoloc_setup.cpp", "openL2 - latitude in %s is not stored as 32-bit floats.\n"}},
        {"latitude with fewer lines",
         [](granule &g) {
             g.lat_dims = {3, 5};
         },
         {1, "checks.cpp", "openL2 - latitude in %s is not 4 x 5 (lines x pixels).\n"}},
        {"l2_flags of 16 bits",
         replaced_by({"l2_flags", NC_SHORT, HDF_INT16, {4, 5}}),
         {1, "checks.cpp", "reopenL2 - l2_flags in %s is not stored as it was at open.\n"}},
        {"l2_flags narrower",
         replaced_by({"l2_flags", NC_INT, HDF_INT32, {4, 2}}),
         {1, "checks.cpp", "openL2 - l2_flags in %s is not 4 x 5 (lines x pixels).\n"}},
        {"eng_qual with fewer lines",
         replaced_by({"eng_qual", NC_BYTE, HDF_INT8, {2, 4}}),
         {1, "checks.cpp", "openL2 - eng_qual in %s is not 4 x 4 (lines x 4).\n"}},
        {"product of 32 bits",
         [](granule &g) {
             g.skip.insert("chlor_a");
             add_extra_too(g, {"chlor_a", NC_INT, HDF_INT32, {4, 5}});
         },
         {1, "checks.cpp", "reopenL2 - chlor_a in %s is not stored as it was at open.\n"}},
        {"product with fewer lines",
         [](granule &g) {
             g.skip.insert("chlor_a");
             // The type is the same 16 bits as in the first file, so the line count is the only
             // difference left to report.
             add_extra_too(g, {"chlor_a", NC_SHORT, HDF_INT16, {3, 5}});
         },
         {1, "product_setup.cpp", "openL2 - product \"chlor_a\" is not 4 lines by 5 pixels.\n"}},
    };
    for (int fmt = 0; fmt < 2; ++fmt)
        for (const reopen_case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fmt ? " (HDF4)" : " (netCDF4)"));
            temp_dir dir;
            const std::string path = dir.file(fmt ? "g.hdf" : "g.nc");
            l2test::write_granule(path, reopen_base(fmt == 1));
            granule replacement = reopen_base(fmt == 1);
            c.change(replacement);
            // The replacement granule is prepared here but written by the child, between its close
            // and its reopen.
            const auto r = reopen_replaced(path, [&] { l2test::write_granule(path, replacement); });
            expect_fatal(r, c.want, path);
        }
    // Failures recorded inside expect_fatal count as well, so the check of an unchanged granule
    // runs only if every refusal above came out as expected.
    if (::testing::Test::HasFailure()) return;

    // The same granule written again reopens and reads as before.
    for (int fmt = 0; fmt < 2; ++fmt) {
        temp_dir dir;
        const std::string path = dir.file(fmt ? "g.hdf" : "g.nc");
        l2test::write_granule(path, reopen_base(fmt == 1));
        const auto r = reopen_replaced(path, [&] { l2test::write_granule(path, reopen_base(fmt == 1)); });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0) << r.out;
        // The exact match shows that neither read printed anything and that the reopen was
        // reached.
        EXPECT_EQ(r.out, "reopened\n");
    }
}

TEST(TrustShapes, ReopenChecksTheNavigationDataSets) {
    struct nav_case {
        const char *bad;
        std::vector<int32_t> dims;
        int32_t type;
        fatal_text want;
    };
    // The first entry has the wrong number of dimensions and the second only the wrong type:
    // orb_vec keeps its 4 x 3 shape but holds doubles, so just the comparison with the first open
    // can refuse it.
    const nav_case cases[] = {
        {"sen_mat",
         {4, 9},
         HDF_FLOAT32,
         {1, "checks.cpp", "openL2 - sen_mat in %s is not 4 x 3 x 3 (lines x 3 x 3).\n"}},
        {"orb_vec",
         {4, 3},
         HDF_FLOAT64,
         {1, "checks.cpp", "reopenL2 - orb_vec in %s is not stored as it was at open.\n"}},
    };
    for (const nav_case &c : cases) {
        SCOPED_TRACE(c.bad);
        temp_dir dir;
        const std::string path = dir.file("nav.hdf");
        // The first file is the unspoiled granule, so the child's first open and read succeed and
        // the refusal comes from the reopen.
        hdf_navigation(path, "", {});
        const auto r = reopen_replaced(path, [&] { hdf_navigation(path, c.bad, c.dims, c.type); });
        expect_fatal(r, c.want, path);
    }
}
