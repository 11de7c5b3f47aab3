// l2swath bin on sample granules, checked against direct reader loops over
// the same granules: every valid pixel lands once (or with its area), masks,
// ranges and per-wavelength names change exactly their bins, workers and
// merges give what one run gives, and bad granules are reported and skipped.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bin_support.h"
#include "binned_file.h"
#include "footprint.h"
#include "granule.h"
#include "readL2scan.h"
#include "sample_writer.h"
#include "tool_runner.h"

namespace {

using bintest::temp_dir;
using l2test::run_tool;

// Small granules with lines 10 km apart, so that they reach a few dozen bins of 1 degree.
l2sample::options granule_options(uint32_t seed, double start_lon,
                                  l2sample::format fmt = l2sample::format::netcdf) {
    // Start longitude and seed are what callers vary; the shared line count, width and line
    // interval keep granules started a few degrees apart overlapping, which the granule-count and
    // merge tests depend on. The span from first to last line is (lines - 1) * line_msec, so 59 *
    // 1480 ms = 87.32 s with these defaults.
    l2sample::options o;
    o.fmt = fmt;
    o.lines = 60;
    o.pixels = 50;
    o.line_msec = 1480;
    o.seed = seed;
    o.start_lon = start_lon;
    return o;
}

// Returns the full path, so a call can stand directly in a list of input files or in a run's
// arguments.
std::string write_granule(const temp_dir &dir, const std::string &name, const l2sample::options &o) {
    const std::string path = dir.file(name);
    l2sample::write_sample(path, o);
    return path;
}

// What one bin holds for one product. sum is already multiplied by the weights, so a mean is sum /
// weight and not sum / count. In centre binning each observation weighs 1 and weight equals count;
// by area a pixel adds 1 to count in every bin it overlaps but only its overlap to weight.
struct bin_totals {
    int64_t count = 0;
    double sum = 0, weight = 0;
};
using bin_map = std::map<int64_t, bin_totals>;

// What binning one product should give, read by a plain reader loop (no row
// marks, no mapper): pixels whose value lies within [lo, hi] (so neither NaN
// nor infinite) and that have no mask flag, at the bin of their centre or,
// by area, at every bin their footprint overlaps.
struct expectation {
    std::string file_product;  // as the reader opens it without a mapper
    int slice = 0;             // of a 3D product
    uint32_t mask = 0;
    // The default bounds are the largest finite floats rather than infinities, so that infinite
    // values fail the range test even when no range is asked for.
    float lo = -FLT_MAX, hi = FLT_MAX;
    int32_t rows = 180;
    bool area = false;
};

// Adds to *fraction and *granules without clearing them, so a caller passes them in empty and, for
// a true granule count, passes the same map for one product only. Totals run over all paths
// together, while the set of reached bins starts afresh with each path.
bin_map expected_bins(const std::vector<std::string> &paths, const expectation &e, double *fraction = nullptr,
                      std::map<int64_t, int> *granules = nullptr) {
    // The reader's corner arrays are switched on by a setting outside l2prod_struct, so it is set
    // for this mode before the open and put back to 0 at the end; otherwise one expectation would
    // carry its mode over into the next.
    enableL2PixelArea(e.area ? 1 : 0);
    const l2bin::grid g(e.rows);
    l2bin::area_weights aw(g);
    bin_map out;
    for (const std::string &path : paths) {
        l2prod_struct l2{};
        EXPECT_EQ(openL2(path.c_str(), e.file_product.c_str(), &l2), 0);
        // A 3D product stores its values pixel by pixel: with 10 wavelengths, slice 1 of pixel 3
        // is at 3 * 10 + 1 = 31. For a 2D product the stride is 1 and slice stays 0.
        const int32_t stride = l2.values_per_pixel[0];
        // A set, so that a bin hit by many pixels of this granule still adds only one to its
        // granule count below.
        std::set<int64_t> reached;
        for (int32_t r = 0; r < l2.n_lines; ++r) {
            // A line that could not be located has no usable positions, so none of its pixels is
            // expected in any bin.
            if (readL2(&l2, l2.file_index, r, -1, nullptr) == L2_GEOLOC_FAILED) continue;
            for (int32_t p = 0; p < l2.n_pixels; ++p) {
                if (e.mask && (static_cast<uint32_t>(l2.l2_flags[p]) & e.mask)) continue;
                const float v = l2.product_data[0][p * stride + e.slice];
                // Written as the negation of "inside" because comparisons with NaN are false: NaN
                // fails both and is skipped, whereas v < lo || v > hi would let it through into
                // the sums.
                if (!(v >= e.lo && v <= e.hi)) continue;
                if (!e.area) {
                    // A position off the globe, such as a latitude of 91 or NaN, gives NO_BIN; its
                    // pixel counts nowhere, even though its value is valid.
                    const int64_t bin = g.bin(l2.latitude[p], l2.longitude[p]);
                    if (bin == l2bin::NO_BIN) continue;
                    bin_totals &t = out[bin];
                    ++t.count;
                    t.sum += v;
                    t.weight += 1;
                    reached.insert(bin);
                    continue;
                }
                // One pixel can add to several bins here. If it lies 0.3 of a bin in one and 0.1
                // in the next, both counts rise by 1, while the weights rise by 0.3 and 0.1 and
                // the sums by those times the value.
                for (const l2bin::bin_weight &w : aw.compute(
                         l2bin::pixel_quad(l2.area_lat1, l2.area_lon1, l2.area_lat2, l2.area_lon2, p))) {
                    bin_totals &t = out[w.bin];
                    ++t.count;
                    t.sum += w.weight * v;
                    t.weight += w.weight;
                    reached.insert(w.bin);
                }
                // fraction() belongs to the footprint computed last, so it has to be taken before
                // the next pixel's compute. It is 0 for a pixel without a footprint. Masked and
                // out-of-range pixels have already been left by continue, so the total covers just
                // the pixels that were binned.
                if (fraction) *fraction += aw.fraction();
            }
        }
        closeL2(&l2, l2.file_index);
        freeL2(&l2);
        // Done once the whole granule has been read, from the set and not from the pixel loops,
        // which is what makes this a count of granules rather than of observations.
        if (granules)
            for (int64_t b : reached) ++(*granules)[b];
    }
    enableL2PixelArea(0);
    return out;
}

// Reports a missing name as a test failure without stopping, since a function that returns a value
// cannot use ASSERT. The 0 it then returns only lets the caller go on; its later mismatches follow
// from the first message.
size_t product_index(const l2bin::binned &b, const std::string &name) {
    for (size_t k = 0; k < b.info.products.size(); ++k)
        if (b.info.products[k].name == name) return k;
    ADD_FAILURE() << "no product " << name;
    return 0;
}

// The bins of a binned file in which a product has observations.
bin_map bins_of(const l2bin::binned &b, const std::string &product) {
    const size_t k = product_index(b, product);
    bin_map out;
    // The accumulator keeps its bins in slots, and a slot exists as soon as any product reached
    // the bin. Slots where this product has no observations are left out, so that the result
    // compares with an expectation that never made an entry for them.
    for (size_t s = 0; s < b.acc.bins(); ++s) {
        const auto &t = b.acc.at_slot(s, k);
        if (t.observations > 0) out[b.acc.bin_of_slot(s)] = {t.observations, t.sum, t.weight};
    }
    return out;
}

// The tolerance is relative to b, the wanted value, so the order of the arguments matters. The
// floor of 1e-300 keeps the bound from becoming zero when b is 0, but is so small that in practice
// a must then be 0 as well. A NaN on either side gives false.
bool close_to(double a, double b, double rel) {
    return std::fabs(a - b) <= rel * std::max(std::fabs(b), 1e-300);
}

void expect_same_bins(const bin_map &got, const bin_map &want, double rel) {
    // Both maps are sorted by bin, so with equal sizes the two iterators can run in step. The size
    // has to be asserted first: with fewer bins in got, g would run past its end. The bin numbers
    // are asserted as well, since after one difference all later pairs would be out of step.
    ASSERT_EQ(got.size(), want.size());
    auto g = got.begin();
    for (auto w = want.begin(); w != want.end(); ++w, ++g) {
        // Bins and counts are whole numbers and must match exactly; only the sums and weights get
        // the tolerance.
        ASSERT_EQ(g->first, w->first);
        EXPECT_EQ(g->second.count, w->second.count) << "bin " << w->first;
        EXPECT_TRUE(close_to(g->second.sum, w->second.sum, rel))
            << "bin " << w->first << ": " << g->second.sum << " against " << w->second.sum;
        EXPECT_TRUE(close_to(g->second.weight, w->second.weight, rel)) << "bin " << w->first;
    }
}

// Two binned results hold the same bins, counts and granules, and sums and
// weights to rel.
void expect_same_binned(const l2bin::binned &a, const l2bin::binned &b, double rel) {
    ASSERT_EQ(a.info.products.size(), b.info.products.size());
    // Products are matched by name, so the two files may list them in a different order; with the
    // number of products equal, each name in b must turn up in a.
    for (const l2bin::product_info &p : b.info.products) {
        SCOPED_TRACE(p.name);
        expect_same_bins(bins_of(a, p.name), bins_of(b, p.name), rel);
    }
    ASSERT_EQ(a.acc.bins(), b.acc.bins());
    for (size_t s = 0; s < b.acc.bins(); ++s) {
        // Two runs may fill their slots in a different order, so the slot of b cannot be used in
        // a: the bin number is looked up there, and a negative result means that a lacks the bin.
        // With equal slot counts, finding all of b's bins shows that both hold the same set.
        const int64_t t = a.acc.find(b.acc.bin_of_slot(s));
        ASSERT_GE(t, 0);
        EXPECT_EQ(a.acc.granules_of_slot(static_cast<size_t>(t)), b.acc.granules_of_slot(s));
    }
    // The inputs are compared as a list, order included, so the runs compared must have been given
    // their granules in the same order.
    EXPECT_EQ(a.info.inputs, b.info.inputs);
    EXPECT_EQ(a.info.time_start, b.info.time_start);
    EXPECT_EQ(a.info.time_end, b.info.time_end);
}

int64_t total_count(const bin_map &m) {
    int64_t n = 0;
    for (const auto &b : m) n += b.second.count;
    return n;
}

std::vector<std::string> args_with(std::vector<std::string> args, const std::vector<std::string> &files) {
    // Inserted after the first element, which is the subcommand: {"bin", "-p", "sst"} with files a
    // and b becomes bin a b -p sst. args must therefore not be empty.
    args.insert(args.begin() + 1, files.begin(), files.end());
    return args;
}

// Granules of both formats and all three geolocation schemes.
std::vector<std::string> mixed_granules(const temp_dir &dir) {
    // The start longitudes lie close enough for the swaths to share bins, which lets the tests see
    // bins with more than one granule. The second entry is the HDF4 one, and callers that need
    // netCDF4 only remove it by that position.
    l2sample::options a = granule_options(1, -40), b = granule_options(2, -38, l2sample::format::hdf4),
                      c = granule_options(3, -60);
    b.geo = l2sample::geolocation::control;
    c.geo = l2sample::geolocation::navigation;
    c.descending = true;
    return {write_granule(dir, "a.nc", a), write_granule(dir, "b.hdf", b), write_granule(dir, "c.nc", c)};
}

// Runs the tool over mixed formats and compares each product with the plain reader loop, then
// checks what the file records about the run. A successful run prints just the output path, and
// nothing on the error stream.
TEST(BinGranules, CentreBinningCountsEveryValidPixelOnce) {
    temp_dir dir;
    const std::vector<std::string> files = mixed_granules(dir);
    const std::string out = dir.file("out.nc");
    auto r = run_tool(
        args_with({"bin", "-p", "chlor_a,sst", "--mask", "HISATZEN", "--rows", "180", "-o", out}, files));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out + "\n");
    EXPECT_EQ(r.err, "");
    const l2bin::binned b = l2bin::read_binned(out);

    for (const char *product : {"chlor_a", "sst"}) {
        SCOPED_TRACE(product);
        expectation e;
        e.file_product = product;
        // The sample writer's flag constants are bit numbers, so they are shifted into the mask
        // word that the reader loop tests against l2_flags.
        e.mask = 1u << l2sample::HISATZEN;
        const bin_map want = expected_bins(files, e);
        const bin_map got = bins_of(b, product);
        // The totals are compared before the single bins: a lost or doubled pixel shows here as
        // one number, while a pixel put in the wrong bin leaves the total alone and shows only in
        // the comparison below. The lower bound of 1000 keeps two empty results from passing as
        // equal.
        EXPECT_EQ(total_count(got), total_count(want));  // conservation
        EXPECT_GT(total_count(want), 1000);
        expect_same_bins(got, want, 1e-12);
    }
    EXPECT_EQ(b.info.inputs, files);
    EXPECT_EQ(b.info.mask, "HISATZEN");
    EXPECT_EQ(b.info.weighting, "centre");
    EXPECT_EQ(b.acc.grid().rows(), 180);
    EXPECT_EQ(b.info.products[0].units, "mg m^-3");
    EXPECT_EQ(b.info.products[1].units, "degree_C");
    // Without a range in -p and without --valid-range, the file records the widest finite range
    // instead of the catalogue's.
    EXPECT_EQ(b.info.products[1].min, -FLT_MAX);
    EXPECT_EQ(b.info.products[1].max, FLT_MAX);
    EXPECT_EQ(b.info.time_start, "2024-03-05T10:20:30.000Z");
}

// A bin counts each granule that reached it once, through any number of
// pixels, lines or footprints.
TEST(BinGranules, GranuleCountsAreExact) {
    temp_dir dir;
    const std::vector<std::string> files = mixed_granules(dir);
    const std::string out = dir.file("out.nc");
    for (const bool area : {false, true}) {
        SCOPED_TRACE(area ? "area" : "centre");
        std::vector<std::string> args = args_with({"bin", "-p", "sst", "--rows", "180", "-o", out}, files);
        if (area) args.push_back("--area");
        auto r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const l2bin::binned b = l2bin::read_binned(out);
        expectation e;
        e.file_product = "sst";
        e.area = area;
        // Declared inside the loop, because expected_bins adds to what the map already holds; one
        // map for both modes would count each granule twice.
        std::map<int64_t, int> granules;
        expected_bins(files, e, nullptr, &granules);
        // Slots and expected bins can be compared one to one because sst is the only product
        // binned, so no slot exists on account of another one.
        ASSERT_EQ(b.acc.bins(), granules.size());
        int several = 0;
        for (size_t s = 0; s < b.acc.bins(); ++s) {
            EXPECT_EQ(b.acc.granules_of_slot(s), granules.at(b.acc.bin_of_slot(s))) << b.acc.bin_of_slot(s);
            several += b.acc.granules_of_slot(s) > 1;
        }
        // Without a bin reached by two granules, a count stuck at 1 would pass all the checks
        // above.
        EXPECT_GT(several, 0) << "the granules overlap";
    }
}

// Each row gives the tool's options on one side and, on the other, the slice, mask and range that
// the plain loop should apply to get the same bins. A further loop without mask and range then
// shows whether the restriction really removed something.
TEST(BinGranules, MasksRangesAndWavelengthsChangeExactlyTheirBins) {
    temp_dir dir;
    const std::vector<std::string> files = {write_granule(dir, "a.nc", granule_options(1, -40)),
                                            write_granule(dir, "b.nc", granule_options(2, -37))};
    // Bit masks for the reader loop; the tool is given the same flags by name, so the test also
    // covers the translation from name to bit.
    const uint32_t cloud = 1u << l2sample::CLDICE, edge = 1u << l2sample::HISATZEN;
    struct row {
        std::vector<std::string> args;
        std::string product;  // in the binned file
        expectation e;
        // False also for a range that is applied but drops nothing, as in the chlor_a row with
        // --valid-range, where all the sample values lie within 0.001 to 100.
        bool restricts;  // fewer observations than the product unrestricted
    };
    auto exp = [](const char *file_product, int slice, uint32_t mask, float lo, float hi) {
        expectation e;
        e.file_product = file_product;
        e.slice = slice;
        e.mask = mask;
        e.lo = lo;
        e.hi = hi;
        return e;
    };
    // A per-wavelength name is checked against its place in the 3D product: Rrs_443 against slice
    // 1 of Rrs and Rrs_678 against slice 9, the last of 10. The bounds are written as floats where
    // they are not exact in binary, as the file's recorded range is compared for equality.
    const std::vector<row> rows = {
        {{"-p", "sst"}, "sst", exp("sst", 0, 0, -FLT_MAX, FLT_MAX), false},
        {{"-p", "sst", "--mask", "HISATZEN"}, "sst", exp("sst", 0, edge, -FLT_MAX, FLT_MAX), true},
        {{"-p", "par", "--mask", "CLDICE,HISATZEN"},
         "par",
         exp("par", 0, cloud | edge, -FLT_MAX, FLT_MAX),
         true},
        {{"-p", "sst=27:29"}, "sst", exp("sst", 0, 0, 27, 29), true},
        // Pixels binned for chlor_a add nothing to sst where it is outside its range.
        {{"-p", "chlor_a,sst=27:29"}, "sst", exp("sst", 0, 0, 27, 29), true},
        // A range given in part takes the catalogue's other bound, as the expansion parses it.
        {{"-p", "chlor_a=:0.5"}, "chlor_a", exp("chlor_a", 0, 0, 0.001f, 0.5f), true},
        {{"-p", "chlor_a", "--valid-range"}, "chlor_a", exp("chlor_a", 0, 0, 0.001f, 100), false},
        {{"-p", "par=45:", "--valid-range"}, "par", exp("par", 0, 0, 45, 130), true},
        {{"-p", "Rrs_443"}, "Rrs_443", exp("Rrs", 1, 0, -FLT_MAX, FLT_MAX), false},
        {{"-p", "Rrs"}, "Rrs_678", exp("Rrs", 9, 0, -FLT_MAX, FLT_MAX), false},
        {{"-p", "Rrs=0.0045:", "--mask", "HISATZEN"}, "Rrs_443", exp("Rrs", 1, edge, 0.0045f, 0.1f), true},
    };
    for (const row &c : rows) {
        std::vector<std::string> args = {"bin"};
        args.insert(args.end(), files.begin(), files.end());
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string out = dir.file("out.nc");
        args.insert(args.end(), {"--rows", "180", "-o", out});
        SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
        auto r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const l2bin::binned b = l2bin::read_binned(out);
        const bin_map want = expected_bins(files, c.e);
        expect_same_bins(bins_of(b, c.product), want, 1e-12);
        const l2bin::product_info &p = b.info.products[product_index(b, c.product)];
        EXPECT_EQ(p.min, c.e.lo);
        EXPECT_EQ(p.max, c.e.hi);
        // A copy of the row's expectation with mask and range opened up; product, slice and grid
        // stay, so that the two totals differ only by what the restriction removes.
        expectation all = c.e;
        all.mask = 0;
        all.lo = -FLT_MAX;
        all.hi = FLT_MAX;
        const int64_t unrestricted = total_count(expected_bins(files, all));
        // LT guards against a mask or range that has no effect on these samples, for which the
        // comparison of bins would pass even if the tool ignored the option.
        if (c.restricts)
            EXPECT_LT(total_count(want), unrestricted);
        else
            EXPECT_EQ(total_count(want), unrestricted);
        EXPECT_GT(total_count(want), 0);
        // rfind with position 0 tests for a prefix. An argument without an underscore, such as
        // "Rrs" or "Rrs=0.0045:", names the whole 3D product and expands to its 10 wavelengths;
        // "Rrs_443" stays one product.
        if (c.product.rfind("Rrs", 0) == 0) {
            EXPECT_EQ(p.units, "sr^-1");
            EXPECT_EQ(b.info.products.size(), c.args[1].find('_') == std::string::npos ? 10u : 1u);
        }
    }
}

// Overwrites a variable of a group of a netCDF granule with values.
void put_floats(const std::string &path, const char *group, const char *name, const std::vector<float> &v) {
    int nc, grp, var;
    // The whole variable is written, so v needs a value for each of its elements, here lines *
    // pixels. The file is closed before the function returns, so that the tool, a later reader,
    // finds the new values in it.
    ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &nc), NC_NOERR);
    ASSERT_EQ(nc_inq_grp_ncid(nc, group, &grp), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(grp, name, &var), NC_NOERR);
    ASSERT_EQ(nc_put_var_float(grp, var, v.data()), NC_NOERR);
    ASSERT_EQ(nc_close(nc), NC_NOERR);
}

// Two lines of eight pixels set by hand, binned on the 10-degree grid: the
// first line's positions at the poles, the date line and off the globe, the
// second line's values (at one position) at and just beyond the ends of a
// range.
TEST(BinGranules, HandMadePositionsAndRangeEnds) {
    temp_dir dir;
    l2sample::options o = granule_options(1, -40);
    o.lines = 2;
    o.pixels = 8;
    const std::string f = write_granule(dir, "hand.nc", o);
    // The floats right next to the range ends 2 and 5, on the outer side: the closest values that
    // a range with both ends included has to refuse.
    const float nan = NAN, below2 = std::nextafter(2.0f, 0.0f), above5 = std::nextafter(5.0f, 9.0f);
    // Pixels 0 and 1 have no position on the globe and must vanish although their values are
    // valid. Pixels 2 and 3 sit on the poles, and pixels 4 to 7 step over the date line from
    // 179.999 to -179.999.
    std::vector<float> lat = {nan, 91, 90, -90, 5, 5, 5, 5},
                       lon = {5, 5, 5, 5, 179.999f, 180, -180, -179.999f};
    // Fills up to 2 lines * 8 pixels: the whole second line lies at 5 N, 5 E, so all its values
    // meet in one bin and only the range decides what counts.
    lat.resize(16, 5.0f);
    lon.resize(16, 5.0f);
    put_floats(f, "navigation_data", "latitude", lat);
    put_floats(f, "navigation_data", "longitude", lon);
    // The first eight values belong to the positions above: 3 and 2 are dropped, 3 and 4 go to the
    // poles, 5 stays west of the date line, and 2 + 3 + 4 = 9 from the last three make one bin.
    // The second line holds both ends of the range, the two floats just beyond them, and 3, 4, 3,
    // 4.
    put_floats(f, "geophysical_data", "chlor_a", {3, 2, 3, 4, 5, 2, 3, 4, 2, 5, below2, above5, 3, 4, 3, 4});
    const l2bin::grid g(18);
    // A bin given by a position inside it, so that no bin number has to be worked out by hand;
    // g.bin turns it into one. In centre binning the weight equals the count and needs no field.
    struct bin_want {
        double lat, lon;
        int64_t count;
        double sum;
    };
    // The North Pole in the last row, the South Pole in the first, 180 as -180;
    // values within every range below.
    const std::vector<bin_want> first_line = {{90, 5, 1, 3}, {-90, 5, 1, 4}, {5, 175, 1, 5}, {5, -175, 3, 9}};
    struct row {
        std::string product;
        std::vector<bin_want> second_line;
    };
    const std::vector<row> rows = {
        {"chlor_a", {{5, 5, 8, 21.0 + below2 + above5}}},
        {"chlor_a=2:5", {{5, 5, 6, 21}}},  // both ends in, the next floats out
        {"chlor_a=2:", {{5, 5, 7, 21.0 + above5}}},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.product);
        auto r = run_tool({"bin", f, "-p", c.product, "--rows", "18", "-o", dir.file("out.nc")});
        ASSERT_EQ(r.status, 0) << r.err;
        const l2bin::binned b = l2bin::read_binned(dir.file("out.nc"));
        bin_map want;
        // Entries are assigned and not added up, which works because the positions of the two
        // lines fall into five different bins.
        for (const std::vector<bin_want> *line : {&first_line, &c.second_line})
            for (const bin_want &w : *line)
                want[g.bin(w.lat, w.lon)] = {w.count, w.sum, static_cast<double>(w.count)};
        expect_same_bins(bins_of(b, "chlor_a"), want, 1e-15);
        for (size_t s = 0; s < b.acc.bins(); ++s) EXPECT_EQ(b.acc.granules_of_slot(s), 1);
    }
}

// Besides the bin-by-bin comparison, the weights of all the bins together must equal the summed
// fractions of the footprints: cutting a footprint at bin edges may share it out but not lose or
// add area.
TEST(BinGranules, AreaWeightsAddUpToThePixelsArea) {
    temp_dir dir;
    const std::vector<std::string> files = mixed_granules(dir);
    const std::string out = dir.file("out.nc");
    auto r = run_tool(args_with({"bin", "-p", "sst,chlor_a", "--area", "--rows", "360", "-o", out}, files));
    ASSERT_EQ(r.status, 0) << r.err;
    const l2bin::binned b = l2bin::read_binned(out);
    EXPECT_EQ(b.info.weighting, "area");
    for (const char *product : {"sst", "chlor_a"}) {
        SCOPED_TRACE(product);
        expectation e;
        e.file_product = product;
        e.rows = 360;
        e.area = true;
        double fraction = 0;
        const bin_map want = expected_bins(files, e, &fraction);
        const bin_map got = bins_of(b, product);
        expect_same_bins(got, want, 1e-12);
        double weight = 0;
        for (const auto &t : got) weight += t.second.weight;
        EXPECT_NEAR(weight, fraction, 1e-9 * fraction);
        EXPECT_GT(fraction, 10);
    }
}

// A product that is a linear function of position: every bin's mean lies
// within the function's range over the bin (centre binning), or over the bin
// widened by a footprint (area binning), and the means follow the function.
TEST(BinGranules, AnalyticFieldBinsToMeansWithinTheBin) {
    temp_dir dir;
    // It grows with both latitude and longitude, so over a box it is smallest at the south-west
    // corner and largest at the north-east one; two evaluations bound any weighted mean of
    // positions in the box.
    auto field = [](double lat, double lon) { return 2.0 + 0.05 * lat + 0.02 * lon; };
    std::vector<std::string> files;
    for (int k = 0; k < 2; ++k) {
        l2sample::options o = granule_options(1 + k, -40 + 3 * k);
        o.lines = 80;
        o.pixels = 120;
        o.line_msec = 600;
        files.push_back(write_granule(dir, "f" + std::to_string(k) + ".nc", o));
        int nc, geo, nav, var;
        ASSERT_EQ(nc_open(files.back().c_str(), NC_WRITE, &nc), NC_NOERR);
        ASSERT_EQ(nc_inq_grp_ncid(nc, "geophysical_data", &geo), NC_NOERR);
        ASSERT_EQ(nc_inq_grp_ncid(nc, "navigation_data", &nav), NC_NOERR);
        // Must be the full size of the variables, since the calls below read and write them whole.
        const size_t n = static_cast<size_t>(o.lines) * o.pixels;
        std::vector<float> lat(n), lon(n), v(n);
        ASSERT_EQ(nc_inq_varid(nav, "latitude", &var), NC_NOERR);
        ASSERT_EQ(nc_get_var_float(nav, var, lat.data()), NC_NOERR);
        ASSERT_EQ(nc_inq_varid(nav, "longitude", &var), NC_NOERR);
        ASSERT_EQ(nc_get_var_float(nav, var, lon.data()), NC_NOERR);
        // Computed from the positions as stored in the granule, not from the scene behind them, so
        // that value and bin refer to the same numbers. The rounding to float is why the bounds
        // below allow 1e-5.
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(field(lat[i], lon[i]));
        ASSERT_EQ(nc_inq_varid(geo, "chlor_a", &var), NC_NOERR);
        ASSERT_EQ(nc_put_var_float(geo, var, v.data()), NC_NOERR);
        ASSERT_EQ(nc_close(nc), NC_NOERR);
    }
    struct mode {
        std::vector<std::string> args;
        double margin;  // degrees by which a footprint reaches past its bin
    };
    for (const mode &m : {mode{{"--rows", "360"}, 0.0}, mode{{"--rows", "180", "--area"}, 1.0}}) {
        SCOPED_TRACE(m.args.size() > 2 ? "area" : "centre");
        std::vector<std::string> args = args_with({"bin", "-p", "chlor_a", "-o", dir.file("out.nc")}, files);
        args.insert(args.end(), m.args.begin(), m.args.end());
        auto r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const l2bin::binned b = l2bin::read_binned(dir.file("out.nc"));
        const l2bin::grid &g = b.acc.grid();
        size_t full = 0;
        double far = 0;
        for (const auto &t : bins_of(b, "chlor_a")) {
            const double mean = t.second.sum / t.second.weight;
            const l2bin::grid::box box = g.bounds(t.first);
            // For a box 10 to 11 N, 40 to 39 W the field runs from 2 + 0.5 - 0.8 = 1.70 to 2 +
            // 0.55 - 0.78 = 1.77. A margin of one degree widens this to 1.63 to 1.84, as an area
            // pixel brings the value at its centre into bins that the centre itself is not in.
            const double lo = field(box.south - m.margin, box.west - m.margin),
                         hi = field(box.north + m.margin, box.east + m.margin);
            EXPECT_GE(mean, lo - 1e-5) << "bin " << t.first;
            EXPECT_LE(mean, hi + 1e-5) << "bin " << t.first;
            const l2bin::grid::position c = g.centre(t.first);
            // The largest distance of a mean from the field at its bin's centre, in units of the
            // allowed range: 0 is a mean equal to the centre's value, 0.5 one at an end of the
            // range.
            far = std::max(far, std::fabs(mean - field(c.lat, c.lon)) / (hi - lo));
            full += t.second.count >= 10;
        }
        // Makes sure that enough bins hold ten or more observations, so that the bounds are tested
        // on real means and not just on bins with a pixel or two.
        EXPECT_GT(full, 20u);
        EXPECT_LE(far, 0.5);
    }
}

// The same granules binned without -j and with three workers, in both weightings. Partial sums are
// added up in another grouping, which can change the last bits, hence the relative tolerance;
// bins, counts, granule counts and the order of inputs must be identical.
TEST(BinGranules, WorkersGiveWhatOneProcessGives) {
    temp_dir dir;
    std::vector<std::string> files = mixed_granules(dir);
    files.push_back(write_granule(dir, "d.nc", granule_options(4, -42)));
    for (const bool area : {false, true}) {
        SCOPED_TRACE(area ? "area" : "centre");
        std::vector<std::string> args = args_with(
                                     {"bin", "-p", "chlor_a,sst", "--mask", "CLDICE", "--rows", "360"},
                                     files),
                                 par = args;
        // Added before args is copied, so that both runs use the same weighting; only the worker
        // count and the output path differ after that.
        if (area) args.push_back("--area");
        par = args;
        args.insert(args.end(), {"-o", dir.file("one.nc")});
        par.insert(par.end(), {"-j", "3", "-o", dir.file("three.nc")});
        auto r1 = run_tool(args), r3 = run_tool(par);
        ASSERT_EQ(r1.status, 0) << r1.err;
        ASSERT_EQ(r3.status, 0) << r3.err;
        EXPECT_EQ(r3.out, dir.file("three.nc") + "\n");
        EXPECT_EQ(r3.err, "");
        expect_same_binned(l2bin::read_binned(dir.file("three.nc")), l2bin::read_binned(dir.file("one.nc")),
                           1e-12);
    }
    // The second pass overwrites the first one's outputs, so the directory holds the granules plus
    // one.nc and three.nc.
    EXPECT_EQ(dir.entries(), files.size() + 2) << "the workers' partial grids are gone";
}

// Partial grids of more than 64 KB come to the parent through a memory file
// each worker shares with it: growing from granule to granule in one worker,
// in a fresh worker for each granule and in several workers at once, they
// add up to what a plain reader loop bins.
TEST(BinGranules, LargePartialGridsComeThroughWhole) {
    temp_dir dir;
    std::vector<std::string> files;
    for (int k = 0; k < 4; ++k) {
        l2sample::options o = granule_options(static_cast<uint32_t>(k + 1), -40 + 0.3 * k);
        // 40, 70, 100 and 130 lines of 50 pixels, shifted by only 0.3 degrees so that the granules
        // still overlap.
        o.lines = 40 + 30 * k;  // each partial grid larger than the one before
        files.push_back(write_granule(dir, "g" + std::to_string(k) + ".nc", o));
    }
    expectation e;
    // Rows of 180 / 8640, about 0.021 degrees: far finer than the spacing of the lines, so pixels
    // hardly share bins and the grids get large.
    e.rows = 8640;
    std::map<std::string, bin_map> want;
    std::map<int64_t, int> granules;
    for (const char *product : {"chlor_a", "sst"}) {
        e.file_product = product;
        // The granule counts are collected on the sst pass only, since a second pass over the same
        // files would add to the same map and double them.
        want[product] = expected_bins(files, e, nullptr, product[0] == 's' ? &granules : nullptr);
    }
    // 76 bytes a bin for two products: the smallest partial grid is over 64 KB.
    e.file_product = "sst";
    // 900 bins * 76 bytes = 68400, above the 65536 of 64 KB. The first file has the fewest lines,
    // so it is the one to check.
    ASSERT_GT(expected_bins({files[0]}, e).size(), 900u);
    // One worker that keeps its grid from granule to granule, one that is replaced after each
    // granule, and three side by side; all have to match the same expectation.
    const std::vector<std::vector<std::string>> runs = {
        {"-j", "1"}, {"-j", "1", "--test-recycle", "1"}, {"-j", "3"}};
    for (size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE(k);
        const std::string out = dir.file("run" + std::to_string(k) + ".nc");
        std::vector<std::string> args =
            args_with({"bin", "-p", "chlor_a,sst", "--rows", "8640", "-o", out}, files);
        args.insert(args.end(), runs[k].begin(), runs[k].end());
        auto r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const l2bin::binned b = l2bin::read_binned(out);
        for (const auto &p : want) expect_same_bins(bins_of(b, p.first), p.second, 1e-12);
        for (const auto &g : granules) {
            const int64_t s = b.acc.find(g.first);
            ASSERT_GE(s, 0);
            EXPECT_EQ(b.acc.granules_of_slot(static_cast<size_t>(s)), g.second) << g.first;
        }
    }
}

TEST(BinGranules, BadGranulesAreReportedAndTheRestBinned) {
    temp_dir dir;
    const std::string good1 = write_granule(dir, "good1.nc", granule_options(1, -40)),
                      good2 =
                          write_granule(dir, "good2.hdf", granule_options(2, -38, l2sample::format::hdf4)),
                      missing = dir.file("missing.nc"), text = dir.file("notes.txt"),
                      no_sst = dir.file("no_sst.nc");
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the tool runs.
    std::ofstream(text) << "not a granule\n";
    ASSERT_EQ(run_tool({"bin", good1, "-p", "sst", "-o", no_sst}).status, 0);  // a binned file is no granule
    // One message for each bad file, in the order of the command line and not of discovery: the
    // same text is expected with one job and with two.
    const std::string want_err = "l2swath: cannot read " + missing + ": No such file or directory\n" +
                                 "l2swath: " + text + " is not an HDF4 or netCDF4 file\n" +
                                 "l2swath: product \"sst\" not found in " + no_sst + "\n";
    // The reference run gets only the good granules, in the order they have among the bad ones. As
    // expect_same_binned compares the inputs too, it also shows that skipped files are not
    // recorded.
    const std::string alone = dir.file("alone.nc");
    auto r = run_tool({"bin", good1, good2, "-p", "sst,chlor_a", "--rows", "180", "-o", alone});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        const std::string out = dir.file(std::string("out") + jobs + ".nc");
        r = run_tool({"bin", missing, good1, text, no_sst, good2, "-p", "sst,chlor_a", "--rows", "180", "-j",
                      jobs, "-o", out});
        // Status 1 says that something was skipped, yet the output is complete for the rest and
        // its path is printed as on success.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, out + "\n");
        EXPECT_EQ(r.err, want_err);
        expect_same_binned(l2bin::read_binned(out), l2bin::read_binned(alone), 1e-12);
    }
}

// Bins one granule, then two others, merges the two results and compares this with a single run
// over all three. Area weighting is used so that the merge has to add fractional weights and not
// just counts.
TEST(BinGranules, MergedHalvesEqualOneRun) {
    temp_dir dir;
    std::vector<std::string> files = mixed_granules(dir);
    files.push_back(write_granule(dir, "d.nc", granule_options(4, -42)));
    const std::vector<std::string> opts = {"-p", "sst,Rrs_443", "--mask", "LAND", "--rows", "360", "--area"};
    // All runs share the same options, which leaves the choice of granules as the only difference
    // between them. An ASSERT in here leaves only the lambda; a failed run then shows again when
    // its file is used.
    auto bin = [&](const std::vector<std::string> &in, const std::string &out) {
        std::vector<std::string> args = {"bin"};
        args.insert(args.end(), in.begin(), in.end());
        args.insert(args.end(), opts.begin(), opts.end());
        args.insert(args.end(), {"-o", out});
        auto r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
    };
    // Per-wavelength names need netCDF4 granules: the HDF4 one is left out.
    files.erase(files.begin() + 1);
    // The split keeps the order of files, so the merged list of inputs comes out equal to that of
    // the single run.
    bin({files[0]}, dir.file("h1.nc"));
    bin({files[1], files[2]}, dir.file("h2.nc"));
    bin(files, dir.file("all.nc"));
    auto r = run_tool({"bin", "--merge", dir.file("h1.nc"), dir.file("h2.nc"), "-o", dir.file("merged.nc")});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_binned(l2bin::read_binned(dir.file("merged.nc")), l2bin::read_binned(dir.file("all.nc")),
                       1e-12);
}

// Mask flags are matched in any case and recorded as the granules spell them,
// each once, so that runs given them in other case merge.
TEST(BinGranules, MaskFlagsInAnyCaseAreRecordedAsTheGranuleSpellsThem) {
    temp_dir dir;
    const std::string a = write_granule(dir, "a.nc", granule_options(1, -40)),
                      b = write_granule(dir, "b.nc", granule_options(2, -37));
    auto r = run_tool(
        {"bin", a, "-p", "sst", "--mask", "cldice,LAND", "--rows", "180", "-o", dir.file("a_bin.nc")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_tool(
        {"bin", b, "-p", "sst", "--mask", "land,CldIce,CLDICE", "--rows", "180", "-o", dir.file("b_bin.nc")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The flags keep the order in which they were given and take the granule's spelling; CldIce
    // and CLDICE become one entry at the place of the first. The merge below then has to accept
    // two masks that hold the same flags in a different order.
    EXPECT_EQ(l2bin::read_binned(dir.file("a_bin.nc")).info.mask, "CLDICE,LAND");
    EXPECT_EQ(l2bin::read_binned(dir.file("b_bin.nc")).info.mask, "LAND,CLDICE");
    r = run_tool({"bin", "--merge", dir.file("a_bin.nc"), dir.file("b_bin.nc"), "-o", dir.file("ab.nc")});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A granule is taken when its last line is not before --start and its first line is before --end.
// The rows try both limits to the millisecond around the second granule, which runs from
// 06:00:00.000 to 06:00:28.120.
TEST(BinGranules, TimeWindowSelectsGranulesByTheirSpan) {
    temp_dir dir;
    std::vector<std::string> files;
    for (int k = 0; k < 3; ++k) {
        l2sample::options o = granule_options(1 + k, -40 + 2 * k);
        // The span counts the 19 steps between 20 lines: 19 * 1.48 s = 28.12 s.
        o.lines = 20;  // 28.12 s each
        o.year = 2024;
        // Day 70 of the leap year 2024 is 31 + 29 + 10, the 10th of March used in the windows
        // below.
        o.day = 70;
        o.msec = k * 6 * 3600000;  // 00:00, 06:00, 12:00
        files.push_back(write_granule(dir, "t" + std::to_string(k) + ".nc", o));
    }
    struct row {
        std::vector<std::string> window;
        std::vector<std::string> inputs;
    };
    const std::vector<row> rows = {
        {{"--start", "2024-03-10T05:00:00Z", "--end", "2024-03-10T11:00:00Z"}, {files[1]}},
        {{"--start", "2024-03-10T00:00:10Z"}, files},     // reaches into the first one
        {{"--end", "2024-03-10T06:00:00Z"}, {files[0]}},  // the end is excluded
        // A granule whose last line is at --start, or first line just before --end, reaches in.
        {{"--start", "2024-03-10T06:00:28.120Z"}, {files[1], files[2]}},
        {{"--start", "2024-03-10T06:00:28.121Z"}, {files[2]}},
        {{"--start", "2024-03-10T06:00:00Z", "--end", "2024-03-10T06:00:00.001Z"}, {files[1]}},
        {{"--end", "2024-03-10T03:00:00-04:00"}, {files[0], files[1]}},  // 07:00 UTC
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.window[1]);
        std::vector<std::string> args = args_with({"bin", "-p", "sst", "-o", dir.file("out.nc")}, files);
        args.insert(args.end(), c.window.begin(), c.window.end());
        auto r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const l2bin::binned b = l2bin::read_binned(dir.file("out.nc"));
        EXPECT_EQ(b.info.inputs, c.inputs);
    }
    // Reads what the last row of the table left in out.nc, the run with the first two granules:
    // the recorded span goes from the first line of one to the last line of the other. A row added
    // at the end changes what is expected here.
    const l2bin::binned b = l2bin::read_binned(dir.file("out.nc"));
    EXPECT_EQ(b.info.time_start, "2024-03-10T00:00:00.000Z");
    EXPECT_EQ(b.info.time_end, "2024-03-10T06:00:28.120Z");

    // One hour after the start of the last granule, so all three end before the window; with
    // nothing to bin the run fails with a single message.
    auto r = run_tool(
        args_with({"bin", "-p", "sst", "-o", dir.file("none.nc"), "--start", "2024-03-10T13:00:00Z"}, files));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "l2swath: nothing binned: no granule that could be read lies within --start and --end\n");
}

// A granule without times (an HDF4 header without them) is binned when no
// window is given, without a time span of its own; it cannot be placed in a
// window, so there it is reported and skipped.
TEST(BinGranules, GranuleWithoutATime) {
    temp_dir dir;
    l2test::granule untimed;
    untimed.hdf4 = true;
    untimed.skip = {"header"};
    const std::string u = dir.file("untimed.hdf");
    l2test::write_granule(u, untimed);
    const l2sample::options o = granule_options(1, -40);
    const std::string g = write_granule(dir, "g.nc", o);
    // Built from the same options as the granule, it supplies the times of the first and last line
    // that the binned file should record.
    const l2sample::scene sc(o);
    const std::string out = dir.file("out.nc");

    auto r = run_tool({"bin", u, g, "-p", "chlor_a", "--rows", "18", "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    l2bin::binned b = l2bin::read_binned(out);
    EXPECT_EQ(b.info.inputs, (std::vector<std::string>{u, g}));
    // The untimed granule is listed as an input, but the span comes from the timed one alone.
    EXPECT_EQ(b.info.time_start, sc.iso_time(0));
    EXPECT_EQ(b.info.time_end, sc.iso_time(o.lines - 1));

    const std::string refused =
        "l2swath: cannot bin " + u + ": it has no start and end time to compare with --start and --end\n";
    // Each window has only one bound and would take in any granule of 2024, so the refusal is due
    // to the lacking time and not to the window's limits.
    for (const std::vector<std::string> &window :
         {std::vector<std::string>{"--start", "2000-01-01T00:00:00Z"},
          std::vector<std::string>{"--end", "2030-01-01T00:00:00Z"}}) {
        SCOPED_TRACE(window[0]);
        std::vector<std::string> args = {"bin", u, g, "-p", "chlor_a", "--rows", "18", "-o", out};
        args.insert(args.end(), window.begin(), window.end());
        r = run_tool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, refused);
        b = l2bin::read_binned(out);
        // The other granule is still binned and out.nc rewritten, although the status is 1.
        EXPECT_EQ(b.info.inputs, std::vector<std::string>{g});
        EXPECT_EQ(b.info.time_start, sc.iso_time(0));
    }
}

// Status 2 goes with a command line that is wrong in itself and messages that start with "l2swath
// bin:"; status 1 goes with failures that show only once files are opened or written, with
// messages that start with "l2swath:".
TEST(BinGranules, Errors) {
    temp_dir dir;
    const std::string g = write_granule(dir, "g.nc", granule_options(1, -40)), out = dir.file("out.nc");
    l2sample::options one = granule_options(2, -40);
    // With a single line there is no neighbouring line to build pixel corners from, which the
    // --area case needs.
    one.lines = 1;
    const std::string line = write_granule(dir, "line.nc", one);
    const std::string h = write_granule(dir, "g.hdf", granule_options(3, -40, l2sample::format::hdf4));
    // Follows the granule's own message whenever the only input was refused, as there is then
    // nothing left to write.
    const std::string nothing = "l2swath: nothing binned: no granule could be read\n";
    const std::vector<l2test::tool_refusal> cases = {
        {{"bin", g, "-o", out}, 2, "l2swath bin: no products given (-p)"},
        {{"bin", g, "-p", "sst"}, 2, "l2swath bin: no output file given (-o)"},
        {{"bin", "-p", "sst", "-o", out}, 2, "l2swath bin: no FILE given"},
        {{"bin", g, "-p", "sst", "-o", out, "--rows", "7"},
         2,
         "l2swath bin: --rows wants an even number of rows, not \"7\""},
        {{"bin", g, "-p", "sst", "-o", out, "--rows", "0"},
         2,
         "l2swath bin: --rows wants a whole number from 2 to 1048576, not \"0\""},
        {{"bin", g, "-p", "sst=1:2:3", "-o", out},
         2,
         "l2swath bin: -p: cannot parse the range of \"sst=1:2:3\" (NAME=MIN:MAX)"},
        {{"bin", g, "-p", "sst,chlor_a=x", "-o", out},
         2,
         "l2swath bin: -p: the range of \"chlor_a=x\" is not two numbers (NAME=MIN:MAX)"},
        {{"bin", g, "-p", "sst,sst=0:1", "-o", out}, 2, "l2swath bin: -p: product \"sst\" is given twice"},
        {{"bin", g, "-p", "Rrs,Rrs_443", "-o", out},
         2,
         "l2swath bin: -p: product \"Rrs_443\" is given twice"},
        {{"bin", g, g, "-p", "sst", "-o", out}, 2, "l2swath bin: " + g + " is given twice"},
        {{"bin", g, "-p", "sst", "-o", out, "--start", "yesterday"},
         2,
         "l2swath bin: --start wants an ISO 8601 date and time such as 2024-03-05T10:20:30Z, not "
         "\"yesterday\""},
        {{"bin", g, "-p", "sst", "-o", out, "--start", "2024-03-05T00:00:00Z", "--end",
          "2024-03-05T00:00:00Z"},
         2,
         "l2swath bin: --start must come before --end"},
        {{"bin", "--merge", g, "-p", "sst", "-o", out},
         2,
         "l2swath bin: --merge adds up binned files: --products does not apply"},
        {{"bin", g, "-p", "sst", "-o", out, "-j", "0"},
         2,
         "l2swath bin: --jobs wants a whole number from 1 to 256, not \"0\""},
        {{"bin", g, "-p", "nope", "-o", out},
         1,
         "l2swath: product \"nope\" not found in " + g + "\n" + nothing},
        {{"bin", g, "-p", "sst", "--mask", "NOPE", "-o", out},
         1,
         "l2swath: flag \"NOPE\" not found in " + g + "\n" + nothing},
        {{"bin", g, "-p", "sst", "-o", dir.file("no/out.nc")},
         1,
         "l2swath: cannot write " + dir.file("no/out.nc") + ": No such file or directory\n"},
        {{"bin", line, "-p", "sst", "--area", "-o", out},
         1,
         "l2swath: cannot bin " + line + " by area: footprints need at least two lines of two pixels\n" +
             nothing},
        {{"bin", h, "-p", "Rrs_443", "-o", out},
         1,
         "l2swath: per-wavelength products such as \"Rrs_443\" need a netCDF4 granule; " + h + " is HDF4\n" +
             nothing},
        {{"bin", h, "-p", "Rrs", "-o", out},
         1,
         "l2swath: 3D product \"Rrs\" is binned per wavelength, which needs a netCDF4 first granule; " + h +
             " is HDF4\n" + nothing},
    };
    l2test::expect_refusals(cases);
    // The three granules written above are all that is left: no refused run has created an output
    // or left a partial one behind.
    EXPECT_EQ(dir.entries(), 3u) << "nothing written";
}

}  // namespace
