// The tool's workers: a bad granule among good ones is reported on its own
// line and the rest are read, the same for every -j; results keep the input
// order; long paths, granules the reader refuses mid-read and granules whose
// wavelength layouts differ.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "binned_file.h"
#include "granule.h"
#include "hdf4_builder.h"
#include "sample_writer.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using l2sample::format;
using l2test::child_result;
using l2test::run_tool;
using l2test::temp_dir;

std::string sample(const temp_dir &dir, const std::string &name, format fmt, uint32_t seed = 1,
                   int lines = 12, int pixels = 16) {
    l2sample::options o;
    o.fmt = fmt;
    o.lines = lines;
    o.pixels = pixels;
    o.seed = seed;
    const std::string path = dir.file(name);
    l2sample::write_sample(path, o);
    return path;
}

uint16_t be16(const std::vector<char> &b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) << 8 |
                                 static_cast<unsigned char>(b[at + 1]));
}

uint32_t be32(const std::vector<char> &b, size_t at) {
    return static_cast<uint32_t>(be16(b, at)) << 16 | be16(b, at + 2);
}

// An HDF4 granule on which the HDF4 library itself crashes while opening it
// (it frees a block twice in SDstart): two data descriptors of the sample
// name a vdata and a dimension record by tags they do not have.
std::string crashing_hdf4(const temp_dir &dir, const std::string &name) {
    const std::string path = sample(dir, name, format::hdf4);
    std::vector<char> b;
    {
        std::ifstream in(path, std::ios::binary);
        b.assign(std::istreambuf_iterator<char>(in), {});
    }
    int edits = 0;
    for (size_t block = 4; block != 0 && block + 6 <= b.size();) {
        const uint16_t n = be16(b, block);
        for (size_t k = 0; k < n; ++k) {
            const size_t dd = block + 6 + 12 * k;
            const uint16_t tag = be16(b, dd), ref = be16(b, dd + 2);
            if (tag == 1963 && ref == 94) b[dd] = static_cast<char>(0xdd), ++edits;  // vdata storage
            if (tag == 701 && ref == 96) b[dd + 1] = 0x54, ++edits;                  // dimension record
        }
        block = be32(b, block + 2);
    }
    EXPECT_EQ(edits, 2) << "the sample's descriptor table changed";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(b.data(), static_cast<std::streamsize>(b.size()));
    return path;
}

// An HDF4 granule on which the HDF4 library itself never returns from a
// read: its product "chlor_b" is deflated without chunks (which only HDF4
// decodes), and its stream's header asks for a preset dictionary, which
// HDF4's inflate loop neither supplies nor gives up on.
std::string hanging_hdf4(const temp_dir &dir, const std::string &name) {
    const std::string path = dir.file(name);
    l2test::granule g;
    g.hdf4 = true;
    g.hdf_hook = [](l2test::hdf4_builder &b, int32_t) {
        const std::vector<float> v(4 * 6, 0.25f);
        l2test::sds_storage deflated;
        deflated.coder = l2test::HDF_DEFLATE;
        b.sds("chlor_b", HDF_FLOAT32, {4, 6}, v.data(), {}, {}, 0, deflated);
    };
    l2test::write_granule(path, g);
    int32_t offset = 0, length = 0;
    EXPECT_TRUE(l2test::stored_block(path, "chlor_b", &offset, &length));
    EXPECT_GE(length, 6);
    std::vector<char> b;
    {
        std::ifstream in(path, std::ios::binary);
        b.assign(std::istreambuf_iterator<char>(in), {});
    }
    const unsigned char asks[] = {0x78, 0xBB, 0x00, 0x00, 0x00, 0x01};  // dictionary bit, an id
    std::copy(std::begin(asks), std::end(asks), b.begin() + offset);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(b.data(), static_cast<std::streamsize>(b.size()));
    return path;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Lines of text that hold `needle`.
size_t lines_with(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The tool's own lines of stderr: what a crashing library printed itself
// (glibc's or a sanitizer's report) varies from run to run.
std::string tool_lines(const std::string &err) {
    std::string out;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        if (end == std::string::npos) end = err.size();
        if (err.compare(at, 9, "l2swath: ") == 0) out += err.substr(at, end - at) + "\n";
        at = end + 1;
    }
    return out;
}

// ---- containment ----------------------------------------------------------------

class Containment : public ::testing::Test {
   protected:
    void SetUp() override {
        good = {sample(dir, "a.nc", format::netcdf, 1), sample(dir, "b.nc", format::netcdf, 2),
                sample(dir, "c.nc", format::netcdf, 3)};
        crash = crashing_hdf4(dir, "crash.hdf");
        hang = sample(dir, "hang.nc", format::netcdf, 4);
        files = {good[0], crash, good[1], hang, good[2]};
    }
    // The tool on files with a worker stalling on `hang`, bounded by --timeout.
    child_result run(std::vector<std::string> args, const std::string &jobs) {
        return run_tool(with(args, {"-j", jobs, "--timeout", "2", "--test-stall", hang}));
    }
    void expect_contained(const child_result &r) {
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(lines_with(r.err, "l2swath: " + crash + ": crashed (signal 6)\n"), 1u) << r.err;
        EXPECT_EQ(lines_with(r.err, "l2swath: " + hang + ": no result after 2 s\n"), 1u) << r.err;
        EXPECT_LT(r.err.find(crash + ": crashed"), r.err.find(hang + ": no result")) << "input order";
    }

    temp_dir dir;
    std::vector<std::string> good, files;
    std::string crash, hang;
};

TEST_F(Containment, StatsReportsTheCrashAndTheHangAndReadsTheRestForEveryJobCount) {
    child_result one = run(with({"stats", "-p", "chlor_a"}, files), "1");
    expect_contained(one);
    // The good granules in input order, each as when read alone.
    size_t at = 0;
    std::string alone;
    for (const std::string &g : good) {
        child_result r = run_tool({"stats", "-p", "chlor_a", g});
        ASSERT_EQ(r.status, 0) << r.err;
        alone += (alone.empty() ? "" : "\n") + r.out;
        const size_t pos = one.out.find(g + "\n", at);
        ASSERT_NE(pos, std::string::npos) << g;
        at = pos + 1;
    }
    EXPECT_EQ(one.out, alone);
    child_result three = run(with({"stats", "-p", "chlor_a"}, files), "3");
    expect_contained(three);
    EXPECT_EQ(three.out, one.out);
    EXPECT_EQ(tool_lines(three.err), tool_lines(one.err));
    EXPECT_EQ(tool_lines(one.err),
              "l2swath: " + crash + ": crashed (signal 6)\nl2swath: " + hang + ": no result after 2 s\n");
}

TEST_F(Containment, InfoAndBinGoOnPastTheCrashAndTheHang) {
    child_result one = run(with({"info", "--json"}, files), "1");
    expect_contained(one);
    for (const std::string &g : good)
        EXPECT_NE(one.out.find("\"file\": \"" + g + "\""), std::string::npos) << g;
    child_result three = run(with({"info", "--json"}, files), "3");
    expect_contained(three);
    EXPECT_EQ(three.out, one.out);

    const std::string out = dir.file("binned.nc");
    child_result bin = run(with({"bin", "-p", "sst", "--rows", "180", "-o", out}, files), "2");
    expect_contained(bin);
    EXPECT_EQ(bin.out, out + "\n");
    ASSERT_TRUE(std::filesystem::exists(out));
    // One-file commands read in a worker too.
    child_result dump = run_tool({"dump", crash, "-p", "sst"});
    EXPECT_TRUE(dump.exited);
    EXPECT_EQ(dump.status, 1);
    EXPECT_EQ(lines_with(dump.err, "l2swath: " + crash + ": crashed (signal 6)\n"), 1u) << dump.err;
}

// quicklook reads in a worker and writes in the parent: a granule that crashes
// or stalls the reader fails alone, and the earlier picture stays as it was.
TEST_F(Containment, QuicklookReportsTheCrashAndTheHangAndKeepsTheEarlierPicture) {
    const std::string png = dir.file("q.png");
    ASSERT_EQ(run_tool({"quicklook", good[0], "-p", "sst", "-o", png}).status, 0);
    const std::vector<unsigned char> before = l2test::slurp(png);
    const size_t entries = dir.entries();
    const struct {
        std::string granule, line;
    } cases[] = {
        {crash, "l2swath: " + crash + ": crashed (signal 6)\n"},
        {hang, "l2swath: " + hang + ": no result after 2 s\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.granule);
        const child_result r = run_tool(
            {"quicklook", c.granule, "-p", "sst", "-o", png, "--timeout", "2", "--test-stall", hang});
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(tool_lines(r.err), c.line) << r.err;
        EXPECT_EQ(l2test::slurp(png), before);
        EXPECT_EQ(dir.entries(), entries);
    }
}

// A granule that hangs in the HDF4 library itself (no test option): the
// worker is given up after --timeout and the others are read.
TEST(RealHang, AGranuleThatHangsInHdf4IsGivenUpAfterTheTimeout) {
    temp_dir dir;
    const std::string hang = hanging_hdf4(dir, "hang.hdf");
    const std::string good = sample(dir, "good.nc", format::netcdf);
    for (const char *jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        const child_result r = run_tool({"stats", hang, good, "-j", jobs, "--timeout", "2"});
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.rfind(good + "\n", 0), 0u) << r.out;
        EXPECT_EQ(tool_lines(r.err), "l2swath: " + hang + ": no result after 2 s\n");
    }
}

TEST(Supervisor, ExitStatusesAndOrderWithWorkersRecycledOften) {
    temp_dir dir;
    std::vector<std::string> files;
    for (int i = 0; i < 7; ++i)
        files.push_back(
            sample(dir, "g" + std::to_string(i) + ".nc", format::netcdf, static_cast<uint32_t>(i + 1)));
    const child_result plain = run_tool(with({"stats", "-p", "sst"}, files));
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    for (const char *jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        const child_result r =
            run_tool(with({"stats", "-p", "sst", "-j", jobs, "--test-recycle", "2"}, files));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, plain.out);
    }
    // A granule that is no file fails alone, wherever it stands.
    const std::string missing = dir.file("missing.nc");
    const child_result r = run_tool(with({"stats", "-p", "sst", "-j", "2", missing}, files));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "l2swath: cannot read " + missing + ": No such file or directory\n");
    EXPECT_EQ(r.out, plain.out);
}

TEST(Supervisor, RefusesBadWorkerOptions) {
    temp_dir dir;
    const std::string g = sample(dir, "g.nc", format::netcdf);
    l2test::expect_refusals({
        {{"stats", g, "--timeout", "0"},
         2,
         "l2swath stats: --timeout wants a number from 0.001 to 1e+07, not \"0\""},
        {{"info", g, "-j", "x"}, 2, "l2swath info: --jobs wants a whole number from 1 to 256, not \"x\""},
        {{"quicklook", g, "-p", "sst", "-o", dir.file("q.png"), "--timeout", "-1"},
         2,
         "l2swath quicklook: --timeout wants a number from 0.001 to 1e+07, not \"-1\""},
    });
}

// ---- paths and values ----------------------------------------------------------

TEST(Supervisor, LongPathsAreOpenedThroughAShortOneAndReportedAsGiven) {
    temp_dir dir;
    std::string deep = dir.path();
    // A quote in the path: the JSON must escape the user's path, not an alias.
    while (deep.size() < 200) deep += "/a \"quoted\" directory-with-a-long-name";
    std::filesystem::create_directories(deep);
    const std::string g = deep + "/granule.nc";
    std::filesystem::copy_file(sample(dir, "g.nc", format::netcdf), g);
    const std::string text = deep + "/notes.nc";
    std::ofstream(text) << "not a granule\n";
    ASSERT_GE(g.size(), 128u);

    const child_result info = run_tool({"info", "--json", g});
    ASSERT_EQ(info.status, 0) << info.err;
    std::string g_json;
    for (char c : g) g_json += c == '"' ? std::string("\\\"") : std::string(1, c);
    EXPECT_NE(info.out.find("\"file\": \"" + g_json + "\""), std::string::npos) << info.out;
    const child_result stats = run_tool({"stats", "-p", "chlor_a", g, text});
    EXPECT_EQ(stats.status, 1);
    EXPECT_EQ(stats.out.rfind(g + "\n", 0), 0u) << stats.out;
    EXPECT_EQ(stats.err, "l2swath: " + text + " is not an HDF4 or netCDF4 file\n");
    const child_result dump = run_tool({"dump", g, "-p", "sst", "--lines", "0:1", "--csv"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.out.rfind("line,pixel,latitude,longitude,l2_flags,sst\n0,0,", 0), 0u) << dump.out;
    // The picture of the long path is the one of the same granule under a short path.
    const std::string png = deep + "/q.png", short_png = dir.file("q.png");
    const child_result look = run_tool({"quicklook", g, "-p", "chlor_a", "-o", png});
    ASSERT_EQ(look.status, 0) << look.err;
    EXPECT_EQ(look.out, png + "\n");
    ASSERT_EQ(run_tool({"quicklook", dir.file("g.nc"), "-p", "chlor_a", "-o", short_png}).status, 0);
    EXPECT_EQ(l2test::slurp(png), l2test::slurp(short_png));
    const child_result refused = run_tool({"quicklook", text, "-p", "chlor_a", "-o", png});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "l2swath: " + text + " is not an HDF4 or netCDF4 file\n");
}

// Longitude fill at a pixel whose flags say nothing of a navigation failure.
void fill_longitude(const std::string &path, size_t line, size_t pixel) {
    int nc, nav, flags_grp, lon, flags;
    ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &nc), NC_NOERR);
    ASSERT_EQ(nc_inq_grp_ncid(nc, "navigation_data", &nav), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(nav, "longitude", &lon), NC_NOERR);
    const size_t at[2] = {line, pixel};
    const float fill = -999.0f;
    ASSERT_EQ(nc_put_var1_float(nav, lon, at, &fill), NC_NOERR);
    ASSERT_EQ(nc_inq_grp_ncid(nc, "geophysical_data", &flags_grp), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(flags_grp, "l2_flags", &flags), NC_NOERR);
    int word = 0;
    ASSERT_EQ(nc_put_var1_int(flags_grp, flags, at, &word), NC_NOERR);
    ASSERT_EQ(nc_close(nc), NC_NOERR);
}

TEST(Supervisor, LatitudeLongitudeFillIsThatGranulesFailure) {
    temp_dir dir;
    const std::string bad = sample(dir, "bad.nc", format::netcdf, 1),
                      good = sample(dir, "good.nc", format::netcdf, 2);
    fill_longitude(bad, 3, 0);
    const std::string refusal = "l2swath: " + bad +
                                ": Scheme: 0; Pixel Longitude 0 out of range (-999.000000) for scan 3 in " +
                                bad + ".\n";
    const child_result stats = run_tool({"stats", "-p", "sst", bad, good});
    EXPECT_EQ(stats.status, 1);
    EXPECT_EQ(stats.err, refusal);
    EXPECT_EQ(stats.out, run_tool({"stats", "-p", "sst", good}).out);
    const child_result dump = run_tool({"dump", bad, "-p", "sst", "--pixels", "1:3"});
    EXPECT_TRUE(dump.exited);
    EXPECT_EQ(dump.status, 1);
    EXPECT_EQ(dump.err, refusal);
    EXPECT_EQ(std::count(dump.out.begin(), dump.out.end(), '\n'), 1 + 3 * 2) << "the lines before it";
}

// Reverses the "wavelength_3d" table: the same slices then stand for other wavelengths.
void reverse_wavelengths(const std::string &path) {
    int nc, grp, var, dim;
    size_t n = 0;
    ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &nc), NC_NOERR);
    ASSERT_EQ(nc_inq_grp_ncid(nc, "sensor_band_parameters", &grp), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(grp, "wavelength_3d", &var), NC_NOERR);
    ASSERT_EQ(nc_inq_vardimid(grp, var, &dim), NC_NOERR);
    ASSERT_EQ(nc_inq_dimlen(grp, dim, &n), NC_NOERR);
    std::vector<int> w(n);
    ASSERT_EQ(nc_get_var_int(grp, var, w.data()), NC_NOERR);
    std::reverse(w.begin(), w.end());
    ASSERT_EQ(nc_put_var_int(grp, var, w.data()), NC_NOERR);
    ASSERT_EQ(nc_close(nc), NC_NOERR);
}

TEST(Supervisor, PerWavelengthNamesFollowEachGranulesOwnWavelengths) {
    temp_dir dir;
    const std::string a = sample(dir, "a.nc", format::netcdf, 1), b = sample(dir, "b.nc", format::netcdf, 1),
                      c = sample(dir, "c.nc", format::netcdf, 1);
    reverse_wavelengths(b);
    std::string alone;
    std::vector<std::string> rows;  // each block but its first line, the path
    for (const std::string &g : {a, b, c}) {
        const child_result r = run_tool({"stats", "-p", "Rrs_443", g});
        ASSERT_EQ(r.status, 0) << r.err;
        alone += (alone.empty() ? "" : "\n") + r.out;
        rows.push_back(r.out.substr(r.out.find('\n')));
    }
    // Same data, other wavelength order: b's 443 is another slice than a's.
    ASSERT_NE(rows[0], rows[1]);
    ASSERT_EQ(rows[0], rows[2]);
    for (const char *jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        const child_result r = run_tool({"stats", "-p", "Rrs_443", "-j", jobs, a, b, c});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, alone);
    }
    // bin too: the grid of a and b together is the merge of their grids alone.
    const std::string both = dir.file("both.nc"), only_a = dir.file("a_bins.nc"),
                      only_b = dir.file("b_bins.nc");
    for (const auto &run : std::vector<std::vector<std::string>>{
             {a, b, "-j", "1", "-o", both}, {a, "-o", only_a}, {b, "-o", only_b}}) {
        const child_result r = run_tool(with({"bin", "-p", "Rrs_443", "--rows", "180"}, run));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    l2bin::binned merged = l2bin::read_binned(only_a);
    l2bin::merge_binned(merged, l2bin::read_binned(only_b));
    const l2bin::binned together = l2bin::read_binned(both);
    ASSERT_EQ(together.acc.bins(), merged.acc.bins());
    for (size_t s = 0; s < together.acc.bins(); ++s) {
        const int64_t at = merged.acc.find(together.acc.bin_of_slot(s));
        ASSERT_GE(at, 0);
        EXPECT_EQ(together.acc.at_slot(s, 0).sum, merged.acc.at_slot(static_cast<size_t>(at), 0).sum);
    }
}

}  // namespace
