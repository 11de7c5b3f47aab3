// l2swath map and l2swath bin --merge, run as a separate program on binned
// files written by the binning library.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <png.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bin_support.h"
#include "map.h"
#include "sample_writer.h"
#include "tool_runner.h"

namespace {

using bintest::temp_dir;
using l2test::run_tool;

// A 180-row grid with chlor_a in the bins of 0..10 N, 0..20 E: 1 in the
// western half, 4 in the eastern one (two values, 2 and 6).
std::string write_binned(const temp_dir &dir, const std::string &name, const std::string &granule) {
    // The header is filled before the accumulator is built from it. The granule name matters to
    // merging: two files that name the same granule are refused, so callers pass different names
    // to merge and the same name to provoke the refusal.
    l2bin::binned_info info;
    info.products = {{"chlor_a", "mg m^-3", 0.001f, 100.0f}};
    info.inputs = {granule};
    l2bin::binned b(180, info);
    const l2bin::grid &g = b.acc.grid();
    // Samples sit at the middle of each one-degree row and half a degree apart in longitude, close
    // enough that no bin in the box is stepped over.
    for (double lat = 0.5; lat < 10; lat += 1)
        for (double lon = 0.25; lon < 20; lon += 0.5) {
            const int64_t bin = g.bin(lat, lon);
            // Neighbouring samples can fall in the same bin. The first one fills it and the rest
            // are skipped, so a bin holds either the single 1 or the pair 2 and 6, never a mixture
            // or repeats.
            if (b.acc.find(bin) >= 0) continue;
            if (lon < 10) {
                b.acc.add(bin, 0, 1.0);
            } else {
                // Two unequal values make the statistics differ: the sum is 8, the mean 4 and the
                // number of observations 2, so a map showing the wrong one is noticed.
                b.acc.add(bin, 0, 2.0);
                b.acc.add(bin, 0, 6.0);
            }
        }
    const std::string path = dir.file(name);
    l2bin::write_binned(path, b);
    return path;
}

TEST(CliMap, NetcdfAndPng) {
    temp_dir dir;
    const std::string binned = write_binned(dir, "b.nc", "g.nc"), nc = dir.file("m.nc"),
                      png = dir.file("m.png");
    // At one degree per cell the region gives 40 columns (20 W to 20 E) and 20 rows (10 S to 10
    // N), wider than the filled box so that empty cells are mapped too.
    auto r = run_tool(
        {"map", binned, "-p", "chlor_a", "-o", nc, "--resolution", "1", "--region", "-20:20,-10:10"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, nc + "\n");
    EXPECT_EQ(r.err, "");
    // One variable serves in turn as the id of each dimension and then of the data variable, so
    // each length has to be read before the next lookup overwrites it.
    int id, var;
    size_t nlat, nlon;
    ASSERT_EQ(nc_open(nc.c_str(), NC_NOWRITE, &id), NC_NOERR);
    ASSERT_EQ(nc_inq_dimid(id, "lat", &var), NC_NOERR);
    ASSERT_EQ(nc_inq_dimlen(id, var, &nlat), NC_NOERR);
    ASSERT_EQ(nc_inq_dimid(id, "lon", &var), NC_NOERR);
    ASSERT_EQ(nc_inq_dimlen(id, var, &nlon), NC_NOERR);
    // These stop the test on a mismatch, because the fixed indexes below assume 20 rows of 40
    // cells.
    ASSERT_EQ(nlat, 20u);
    ASSERT_EQ(nlon, 40u);
    std::vector<float> v(nlat * nlon);
    ASSERT_EQ(nc_inq_varid(id, "chlor_a", &var), NC_NOERR);
    ASSERT_EQ(nc_get_var_float(id, var, v.data()), NC_NOERR);
    nc_close(id);
    // Latitude ascending from 9.5 S: row 15 is 5.5 N; column 25 is 5.5 E, 35 is 15.5 E.
    EXPECT_EQ(v[15 * 40 + 25], 1.0f);
    // Column 35 lies in the eastern half, where the mean of 2 and 6 is 4.
    EXPECT_EQ(v[15 * 40 + 35], 4.0f);
    // Row 5 is 4.5 S, outside the filled box, so the cell must hold the netCDF fill value and not
    // zero.
    EXPECT_EQ(v[5 * 40 + 25], NC_FILL_FLOAT);

    // The PNG is the library's picture of the same map.
    r = run_tool({"map", binned, "-p", "chlor_a", "-o", png, "--stat", "count", "--region", "-30:30,-20:20",
                  "--resolution", "0.5", "--log", "--range", "1:10"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The request and style repeat the command's options one for one. An option changed above must
    // be changed here as well, or the two pictures stop matching.
    l2bin::map_request request;
    request.product = "chlor_a";
    request.stat = l2bin::statistic::count;
    request.west = -30, request.east = 30, request.south = -20, request.north = 20, request.resolution = 0.5;
    l2bin::png_style style;
    style.log = style.fixed_range = true;
    style.lo = 1, style.hi = 10;
    const l2bin::map_picture pic =
        l2bin::render_map(l2bin::make_map(l2bin::read_binned(binned), request), style);
    png_image img;
    // libpng's simplified reader requires a zeroed structure with the version set before the first
    // call.
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img, png.c_str()));
    // The format is set between the two read calls: the first fills in the file's own format, and
    // this asks the second to convert to four bytes a pixel. The buffer size on the next line is
    // computed from it, so the order matters.
    img.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, pixels.data(), 0, nullptr));
    // Equal dimensions are required before the bytes are compared, since the comparison runs over
    // the decoded image's length.
    ASSERT_EQ(img.width, static_cast<png_uint_32>(pic.width));
    ASSERT_EQ(img.height, static_cast<png_uint_32>(pic.height));
    EXPECT_EQ(std::memcmp(pixels.data(), pic.pixels.data(), pixels.size()), 0);
}

TEST(CliBin, MergeAddsUpFiles) {
    temp_dir dir;
    const std::string a = write_binned(dir, "a.nc", "g1.nc"), b = write_binned(dir, "b.nc", "g2.nc");
    const std::string out = dir.file("ab.nc");
    auto r = run_tool({"bin", "--merge", a, b, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out + "\n");
    const l2bin::binned m = l2bin::read_binned(out), one = l2bin::read_binned(a);
    // Both inputs fill the same bins, so merging must add none and lose none.
    ASSERT_EQ(m.acc.bins(), one.acc.bins());
    for (size_t s = 0; s < one.acc.bins(); ++s) {
        // A slot is only a position within one accumulator, so the merged slot is looked up
        // through the bin number instead of assuming the same order.
        const int64_t t = m.acc.find(one.acc.bin_of_slot(s));
        ASSERT_GE(t, 0);
        // An eastern bin goes from a sum of 8 to 16 and from 2 observations to 4. Small whole
        // numbers are exact in floating point, so plain equality will do.
        EXPECT_EQ(m.acc.at_slot(t, 0).sum, 2 * one.acc.at_slot(s, 0).sum);
        EXPECT_EQ(m.acc.at_slot(t, 0).observations, 2 * one.acc.at_slot(s, 0).observations);
        EXPECT_EQ(m.acc.granules_of_slot(t), 2);
    }
    // The granules are listed in the order the files were given on the command line.
    EXPECT_EQ(m.info.inputs, (std::vector<std::string>{"g1.nc", "g2.nc"}));
}

TEST(CliBin, Errors) {
    temp_dir dir;
    // Both files name the granule g.nc, which the last case needs for its refused merge.
    const std::string binned = write_binned(dir, "b.nc", "g.nc"), other = write_binned(dir, "o.nc", "g.nc");
    const std::string granule = dir.file("granule.nc"), missing = dir.file("missing.nc");
    l2sample::options o;
    o.lines = 4;
    o.pixels = 5;
    l2sample::write_sample(granule, o);
    const std::string png = dir.file("x.png");
    // Each case gives the arguments, the exit status and the expected message. Status 2 is for a
    // command line that is wrong in itself, status 1 for a well-formed one that fails on its files
    // or their contents.
    const std::vector<l2test::tool_refusal> cases = {
        {{"map", binned, "-o", png}, 2, "l2swath map: no product given (-p)"},
        {{"map", binned, "-p", "chlor_a", "-o", dir.file("x.tif")},
         2,
         "l2swath map: -o wants a file name ending in .nc or .png, not \"" + dir.file("x.tif") + "\""},
        {{"map", binned, "-p", "chlor_a", "-o", png, "--region", "0:10"},
         2,
         "l2swath map: --region wants W:E,S:N in degrees, not \"0:10\""},
        {{"map", binned, "-p", "chlor_a", "-o", png, "--region", "0:10,20:10"},
         2,
         "l2swath map: the region's latitudes must rise within -90 to 90, not 20 to 10"},
        {{"map", binned, "-p", "chlor_a", "-o", png, "--stat", "median"},
         2,
         "l2swath map: --stat wants mean, count or std, not \"median\""},
        {{"map", binned, "-p", "chlor_a", "-o", png, "--resolution", "0"},
         2,
         "l2swath map: --resolution wants degrees above 0 and up to 180, not \"0\""},
        {{"map", binned, "-p", "chlor_a", "-o", dir.file("x.nc"), "--log"},
         2,
         "l2swath map: --range and --log are for a PNG only"},
        {{"map", binned, "-p", "chlor_a", "-o", png, "--log", "--range", "0:1"},
         2,
         "l2swath map: --log wants a range above 0, not \"0:1\""},
        {{"bin", binned, "-o", dir.file("x.nc")}, 2, "l2swath bin: no products given (-p)"},
        {{"bin", granule, "-p", "chlor_a", "-o", dir.file("x.nc"), "--threads", "0"},
         2,
         "l2swath bin: --threads wants a whole number from 1 to 256, not \"0\""},
        {{"bin", "--merge", binned}, 2, "l2swath bin: no output file given (-o)"},
        {{"map", missing, "-p", "chlor_a", "-o", png},
         1,
         "l2swath: cannot read " + missing + ": opening: No such file or directory\n"},
        {{"map", granule, "-p", "chlor_a", "-o", png},
         1,
         "l2swath: cannot read " + granule +
             ": not a binned file (no attribute \"l2swath_binned_format\")\n"},
        {{"map", binned, "-p", "sst", "-o", png},
         1,
         "l2swath: product \"sst\" not found in " + binned + "\n"},
        {{"map", binned, "-p", "chlor_a", "-o", dir.file("no/dir.png")},
         1,
         "l2swath: cannot write " + dir.file("no/dir.png") + ": No such file or directory\n"},
        {{"bin", "--merge", binned, other, "-o", dir.file("x.nc")},
         1,
         "l2swath: cannot merge " + other + " with " + binned + ": granule g.nc is in both\n"},
    };
    l2test::expect_refusals(cases);
    // The three entries are the two binned files and the granule; missing.nc is only a name and is
    // never created.
    EXPECT_EQ(dir.entries(), 3u) << "nothing written";

    for (std::string cmd : {"bin", "map"}) {
        auto r = run_tool({cmd, "--help"});
        EXPECT_EQ(r.status, 0);
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // help begins with the usage line.
        EXPECT_EQ(r.out.rfind("usage: l2swath " + cmd + " ", 0), 0u) << r.out;
        EXPECT_NE(run_tool({"--help"}).out.find("  " + cmd + " "), std::string::npos);
    }
}

// A binned file on which HDF5 itself crashes while it is read: the first
// object of its global heap (the "input_files" strings) claims 64 KiB of a
// 4 KiB collection.
std::string crashing_binned(const temp_dir &dir) {
    const std::string path = write_binned(dir, "crash.nc", "g3.nc");
    std::vector<unsigned char> b = l2test::slurp(path);
    // Building the string from iterators keeps the zero bytes, so the search covers the whole
    // binary file.
    const std::string text(b.begin(), b.end());
    const size_t heap = text.find("GCOL");
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded here and the next line leaves before the index is used.
    EXPECT_NE(heap, std::string::npos) << "the file's layout changed";
    if (heap == std::string::npos) return path;
    // The collection header takes 16 bytes and the object's size starts 8 bytes after it, lowest
    // byte first. Offset 25 is thus the second byte: a size of 5, for instance, becomes 0xff05, or
    // 65285.
    b[heap + 25] = 0xff;  // high byte of the first object's size
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before anyone reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    return path;
}

// Binned files are read in a worker: one that crashes the netCDF library, or
// stalls its reader past --timeout, is reported by name and nothing is written.
TEST(CliBin, AReadThatCrashesOrStallsIsReported) {
    temp_dir dir;
    const std::string good = write_binned(dir, "a.nc", "g1.nc"), stall = write_binned(dir, "s.nc", "g2.nc");
    const std::string crash = crashing_binned(dir), out = dir.file("m.nc"), png = dir.file("m.png");
    // Counted once all the inputs exist, so any later rise means that a run left a file behind.
    const size_t entries = dir.entries();
    // The crash lines stop before the signal number, which may differ between builds, while the
    // stall lines are complete. In the merges the bad file comes second, after one that reads
    // well.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"bin", "--merge", good, crash, "-o", out}, "l2swath: " + crash + ": crashed (signal "},
        {{"map", crash, "-p", "chlor_a", "-o", png}, "l2swath: " + crash + ": crashed (signal "},
        {{"bin", "--merge", good, stall, "-o", out, "--timeout", "2", "--test-stall", stall},
         "l2swath: " + stall + ": no result after 2 s\n"},
        {{"map", stall, "-p", "chlor_a", "-o", png, "--timeout", "2", "--test-stall", stall},
         "l2swath: " + stall + ": no result after 2 s\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.line);
        const l2test::child_result r = run_tool(c.args);
        // The tool itself must exit normally; only its worker may die of a signal.
        ASSERT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Only the tool's line: what the crashing library printed (glibc's or a sanitizer's report) varies.
        const size_t at = r.err.find(c.line);
        ASSERT_NE(at, std::string::npos) << r.err;
        // The message must start a line of its own, even when the library has printed something
        // before it.
        EXPECT_TRUE(at == 0 || r.err[at - 1] == '\n') << r.err;
        // Searching from just past the match finds any further message from the tool, such as a
        // second report of the same failure.
        EXPECT_EQ(r.err.find("l2swath: ", at + 1), std::string::npos) << "one line: " << r.err;
        EXPECT_EQ(dir.entries(), entries) << "nothing written";
    }
}

}  // namespace
