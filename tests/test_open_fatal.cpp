// Every condition that ends openL2, each in a child process: the exact text on
// standard output, nothing on the error stream, the exit status.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <functional>
#include <string>

#include "child.h"
#include "open_granules.h"
#include "readL2scan.h"
#include "reader_peek.h"

using namespace opentest;

namespace {

// One row of the table in the test below. The parent runs write, then a child opens the returned
// path with plist, and the child's exit status and output are compared with status and text.
struct fatal_case {
    const char *name;
    // Writes the granule(s) and returns the path to open.
    std::function<std::string(const temp_dir &)> write;
    std::string plist;
    int status;
    const char *source;  // file of a located "-E- file:line - " message, or null for plain text
    // May hold one "%s" for the path, which is not known until the temporary directory exists; the
    // loop at the end of the test puts the path in.
    std::string text;    // the text after the location, or the whole output
};

// Takes one global attribute out of a finished granule, so the file lacks nothing else. It returns
// void because gtest's ASSERT macros need that; a failed ASSERT leaves only this helper, and the
// caller goes on.
void drop_global(const std::string &path, const char *attr) {
    int ncid = -1;
    ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &ncid), NC_NOERR);
    ASSERT_EQ(nc_del_att(ncid, NC_GLOBAL, attr), NC_NOERR);
    nc_close(ncid);
}

// The granule with no defect, used where the product list alone is at fault. The writer g is
// destroyed on return, before the caller gets the path.
std::string plain(const temp_dir &d) {
    const std::string p = d.file("g.nc");
    nc_granule g(p);
    return p;
}

// Varies one fault at a time: NC_INT without meanings leads to the missing attribute, while
// NC_BYTE with meanings leads to the type check.
std::string with_flags(const temp_dir &d, nc_type type, bool meanings) {
    const std::string p = d.file("flags.nc");
    nc_granule g(p);
    const int v = g.b.var(g.geo, "l2_flags", type, {g.ldim, g.pdim});
    if (meanings) g.b.att_text(g.geo, v, "flag_meanings", "ATMFAIL LAND");
    return p;
}

// Makes a granule located by n control points per line. Passing another name for dim keeps the
// variables but hides the dimension that the open looks up.
std::string control_points(const temp_dir &d, const char *name, int n,
                           const char *dim = "pixel_control_points") {
    const std::string p = d.file(name);
    // Lines of 60 pixels leave room for the 50 and 51 control points of the last test.
    nc_granule g(p, 4, 60, "number_of_lines", "pixels_per_line", false);
    g.b.dim(dim, static_cast<size_t>(n));
    g.b.var(g.nav, "longitude", NC_FLOAT, {g.ldim, dim});
    g.b.var(g.nav, "latitude", NC_FLOAT, {g.ldim, dim});
    const std::vector<int32_t> cols = ramp<int32_t>(static_cast<size_t>(n), 1);
    g.b.var(g.nav, "cntl_pt_cols", NC_INT, {dim}, cols.data());
    return p;
}

// The list starts with one name and the loop adds L2_MAX_PRODUCTS more, so it is one over the
// limit. The repeated name exists in the granule, so the count is the only fault. The expected
// message spells out 1001 and 1000 and must change with the limit.
std::string many_names() {
    std::string list = "chlor_a";
    for (int k = 1; k <= L2_MAX_PRODUCTS; ++k) list += ",chlor_a";  // 1001 names
    return list;
}

}  // namespace

TEST(OpenFatal, EveryConditionEndsTheOpen) {
    // "/tmp/" has 5 characters and 5 + 123 = 128, one more than the 127 in the message. No file is
    // written under this name.
    const std::string long_path = "/tmp/" + std::string(123, 'x');  // 128 characters
    const fatal_case cases[] = {
        {"path of 128 characters", [&](const temp_dir &) { return long_path; }, "chlor_a", 1, "open.cpp",
         "openL2 - file name of 128 characters is longer than 127: " + long_path + "\n"},
        {"no number_of_lines",
         [](const temp_dir &d) {
             const std::string p = d.file("g.nc");
             // The line dimension gets another name while pixels_per_line keeps its own, so a
             // single lookup fails. The next case does the reverse.
             nc_granule g(p, 4, 5, "lines", "pixels_per_line", false, false);
             return p;
         },
         "", 1, "open.cpp", "openL2 - could not find number_of_lines.\n"},
        {"no pixels_per_line",
         [](const temp_dir &d) {
             const std::string p = d.file("g.nc");
             nc_granule g(p, 4, 5, "number_of_lines", "pixels", false, false);
             return p;
         },
         "", 1, "open.cpp", "openL2 - could not find pixels_per_line.\n"},
        {"no time_coverage_start",
         [](const temp_dir &d) {
             const std::string p = plain(d);
             drop_global(p, "time_coverage_start");
             return p;
         },
         "chlor_a", 1, "open.cpp", "openL2 - could not find time_coverage_start.\n"},
        {"no time_coverage_end",
         [](const temp_dir &d) {
             const std::string p = plain(d);
             drop_global(p, "time_coverage_end");
             return p;
         },
         "chlor_a", 1, "open.cpp", "openL2 - could not find time_coverage_end.\n"},
        {"no flag_meanings", [](const temp_dir &d) { return with_flags(d, NC_INT, false); }, "chlor_a", 1,
         "open.cpp", "openL2 - could not find flag_meanings.\n"},
        {"8-bit l2_flags", [](const temp_dir &d) { return with_flags(d, NC_BYTE, true); }, "chlor_a", 1,
         "open.cpp", "openL2 - l2_flags has number type 1; 16- or 32-bit integers are required.\n"},
        {"missing product", plain, "chlor_a,nope", 1, nullptr, "Data Product: \"nope\" not found.\n"},
        {"two commas", plain, "chlor_a,,chlor_a", 1, nullptr, "Data Product: \"\" not found.\n"},
        {"1001 product names", plain, many_names(), 1, "open.cpp",
         "openL2 - the product list has 1001 names; at most 1000 are supported.\n"},
        {"product of one dimension",
         [](const temp_dir &d) {
             const std::string p = d.file("g.nc");
             nc_granule g(p);
             // The variable has lines but no pixels. The message quotes the size of the granule, 4
             // by 5, not that of the variable.
             g.b.var(g.geo, "flat", NC_SHORT, {g.ldim});
             return p;
         },
         "flat", 1, "product_setup.cpp", "openL2 - product \"flat\" is not 4 lines by 5 pixels.\n"},
        {"product of other lines",
         [](const temp_dir &d) {
             const std::string p = d.file("g.nc");
             nc_granule g(p);
             // 3 rows against 4 lines; the pixel dimension matches, so the line count alone makes
             // the product unfit.
             g.b.dim("rows", 3);
             g.b.var(g.geo, "short_one", NC_SHORT, {"rows", g.pdim});
             return p;
         },
         "short_one", 1, "product_setup.cpp", "openL2 - product \"short_one\" is not 4 lines by 5 pixels.\n"},
        {"zero lines",
         [](const temp_dir &d) {
             const std::string p = d.file("g.hdf");
             // Only the pixel count is written. An HDF4 file that gives no line count is reported
             // as having 0 lines, whereas the netCDF case above reports a missing name.
             l2test::hdf4_builder h(p);
             const int32_t pixels = 5;
             h.global_att("Pixels per Scan Line", HDF_INT32, 1, &pixels);
             return p;
         },
         "", 1, "open.cpp", "openL2 - %s has 0 scan lines of 5 pixels; both must be positive.\n"},
        {"no control-point dimension", [](const temp_dir &d) { return control_points(d, "c.nc", 3, "cntl"); },
         "chlor_a", 1, "geoloc_setup.cpp", "openL2 - Could not find the dimension pixel_control_points.\n"},
        {"longitude of doubles",
         [](const temp_dir &d) {
             const std::string p = d.file("g.nc");
             nc_granule g(p, 4, 5, "number_of_lines", "pixels_per_line", false);
             // Only the longitude has the wrong type; the latitude next to it is a float, so the
             // message must name the longitude.
             g.b.var(g.nav, "longitude", NC_DOUBLE, {g.ldim, g.pdim});
             g.b.var(g.nav, "latitude", NC_FLOAT, {g.ldim, g.pdim});
             return p;
         },
         "chlor_a", 1, "geoloc_setup.cpp", "openL2 - longitude in %s is not stored as 32-bit floats.\n"},
    };
    for (const fatal_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each row, since many rows use the same file name g.nc.
        temp_dir dir;
        const std::string path = c.write(dir);
        const auto r = l2test::run_in_child([&] { open_l2(path.c_str(), c.plist.c_str(), fresh_record()); });
        // Without a normal exit the status means nothing, so this ends the whole test. The EXPECT
        // checks below let the remaining rows run.
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "");
        std::string text = c.text;
        // Replaces the first "%s" only, which is enough because no row has two.
        if (const size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, path);
        if (c.source)
            expect_located(r.out, c.source, text);
        else
            EXPECT_EQ(r.out, text);
    }
}

TEST(OpenFatal, TheTenThousandFirstFileIndex) {
    const std::string path = L2_FIXTURE_DIR "/open_full.nc";
    const auto r = l2test::run_in_child([&] {
        // Starting the counter at 9999 saves opening that many files. The change is made in the
        // child, so the parent's count stays as it was. The first open takes the last index and
        // the second has none left.
        l2::reader_testing::context().n_files_open = L2_MAX_FILES - 1;
        open_l2(path.c_str(), "chlor_a", fresh_record());  // index 9999: the last one
        open_l2(path.c_str(), "chlor_a", fresh_record());
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    expect_located(r.out, "open.cpp", "openL2 - more than 10000 files opened in this process.\n");
}

TEST(OpenFatal, ControlPointCountsMustMatch) {
    temp_dir dir;
    const std::string fifty = control_points(dir, "fifty.nc", 50), more = control_points(dir, "more.nc", 51);
    // Both opens share one child because the counts are compared between files of the same
    // process.
    const auto r = l2test::run_in_child([&] {
        open_l2(fifty.c_str(), "chlor_a", fresh_record());
        open_l2(more.c_str(), "chlor_a", fresh_record());
    });
    ASSERT_TRUE(r.exited);
    // This condition ends with 255, not with the 1 of the table above.
    EXPECT_EQ(r.status, 255);
    // The first open succeeds and still prints its count, so its line is part of the expected
    // text. The files are numbered from 1 here.
    EXPECT_EQ(r.out,
              "L2 file #:   1 has 50 control points.\n"
              "L2 file #:   2 has 51 control points.\n"
              "These must be identical.\n");
    EXPECT_EQ(r.err, "");
}
