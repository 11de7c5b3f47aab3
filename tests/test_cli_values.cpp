// What the l2swath command computes and prints about values: float fill
// values, infinities, valid ranges, flag masks, name suggestions, what info
// says the reader applies, and the JSON and CSV forms of stats with a total.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <png.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "binned_file.h"
#include "granule.h"
#include "image.h"
#include "sample_writer.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using l2test::run_tool;
using l2test::temp_dir;

// -32767 is a whole number that float32 holds exactly, so the == comparisons with FILL below are
// exact.
constexpr float FILL = -32767.0f;
constexpr float INF = std::numeric_limits<float>::infinity();
const float NAN_VALUE = std::numeric_limits<float>::quiet_NaN();
// FLAGS gives one entry per column and repeats on each line, so the pixel at index k has the flags
// FLAGS[k % PIXELS]. CHL must hold LINES * PIXELS = 24 values; its source rows hold eight apiece,
// so they do not line up with the granule's lines of six.
constexpr size_t LINES = 4, PIXELS = 6;

// Flags by their "flag_masks", which are not their positions.
constexpr uint32_t LAND = 2, CLDICE = 512, STRAYLIGHT = 8;
// Columns 0 and 5 carry no flag, and column 4 carries two, so a mask on both LAND and CLDICE must
// count that pixel once. LAND hides columns 1 and 4 (8 pixels), CLDICE columns 2 and 4 (8), both
// together columns 1, 2 and 4 (12).
const uint32_t FLAGS[PIXELS] = {0, LAND, CLDICE, STRAYLIGHT, LAND | CLDICE, 0};

// chlor_a as stored: float32 with a fill value, infinities, a NaN and a
// value above "valid_max" among values near 0.441.
const std::vector<float> CHL = {0.2f,      FILL,  0.5f,   INF,   0.3f,  FILL, 0.7f, -INF,
                                NAN_VALUE, 0.4f,  150.0f, FILL,  0.6f,  0.1f, FILL, 0.35f,
                                0.45f,     0.55f, FILL,   0.25f, 0.65f, 0.3f, 0.2f, 0.4f};
// sst: 20, 21, ... with "missing_value" at every fifth pixel from the third,
// and a valid range narrower than the catalogue's.
constexpr float SST_MISSING = -999.0f, SST_MIN = 25, SST_MAX = 40;

// A netCDF4 granule of LINES x PIXELS with float32 chlor_a ("_FillValue",
// "valid_min"/"valid_max") and sst ("missing_value"), and "l2_flags" whose
// "flag_masks" are 2, 512 and 8. shift is added to the values. With copies,
// each line holds its PIXELS values that many times over.
std::string write_values_granule(const temp_dir &dir, const std::string &name, float shift = 0,
                                 size_t copies = 1) {
    l2test::granule g;
    g.lines = LINES;
    g.pixels = static_cast<int>(PIXELS * copies);
    // The hook below defines its own chlor_a and l2_flags, and a netCDF group cannot hold two
    // variables of one name, so the default ones are left out.
    g.skip = {"chlor_a", "l2_flags"};
    g.nc_hook = [shift, copies](l2test::nc_builder &b, int root, int geo) {
        // What bin's set-up of the products reads of the first granule.
        b.att_text(root, NC_GLOBAL, "instrument", "MODIS");
        b.att_text(root, NC_GLOBAL, "platform", "Aqua");
        const std::vector<std::string> dims = {"number_of_lines", "pixels_per_line"};
        const size_t width = PIXELS * copies;
        // Pixel k of the file: pixel of_pixel(k) of the values above.
        auto of_pixel = [&](size_t k) { return k / width * PIXELS + k % PIXELS; };
        std::vector<int32_t> flags(LINES * width);
        for (size_t k = 0; k < flags.size(); ++k) flags[k] = static_cast<int32_t>(FLAGS[k % PIXELS]);
        const int f = b.var(geo, "l2_flags", NC_INT, dims, flags.data());
        b.att_text(geo, f, "flag_meanings", "LAND CLDICE STRAYLIGHT");
        // The masks are bits 1, 9 and 3, while the names stand at positions 0, 1 and 2. A tool
        // that took the position for the bit would test CLDICE with 1 << 1 = 2, which is LAND, and
        // the expected counts would not match.
        const int32_t masks[3] = {static_cast<int32_t>(LAND), static_cast<int32_t>(CLDICE),
                                  static_cast<int32_t>(STRAYLIGHT)};
        b.att(geo, f, "flag_masks", NC_INT, 3, masks);

        std::vector<float> chl(LINES * width), sst(chl.size());
        for (size_t k = 0; k < chl.size(); ++k) {
            const size_t j = of_pixel(k);
            // The fill value is left unshifted, since -32767 + 0.125 would no longer equal
            // "_FillValue" and would be counted as data. Infinities and the NaN come through the
            // addition as they are.
            chl[k] = CHL[j] == FILL ? FILL : CHL[j] + shift;
            // Missing sst falls at j = 2, 7, 12, 17 and 22, five of the 24 pixels, and the others
            // run from 20 to 43. Because the pattern has a step of five and the flags one of six,
            // missing pixels fall in different flag columns.
            sst[k] = j % 5 == 2 ? SST_MISSING : 20.0f + static_cast<float>(j) + shift;
        }
        // The variable is defined without data, chunked as one block of the whole grid with
        // deflate level 5, and filled by put after its attributes. The order matters: netCDF4
        // refuses a "_FillValue" set once data has been written. The info test expects these same
        // chunks and this level.
        const int c = b.var(geo, "chlor_a", NC_FLOAT, dims, nullptr, {LINES, width}, 5);
        // These bounds must stay equal to the 0.001f and 100.0f in expected_stats::add, which
        // works out the range counts without reading the file.
        const float lo = 0.001f, hi = 100.0f;
        b.att(geo, c, "_FillValue", NC_FLOAT, 1, &FILL);
        b.att(geo, c, "valid_min", NC_FLOAT, 1, &lo);
        b.att(geo, c, "valid_max", NC_FLOAT, 1, &hi);
        b.att_text(geo, c, "long_name", "Chlorophyll Concentration");
        b.att_text(geo, c, "units", "mg m^-3");
        b.put(geo, c, chl.data());
        // No chunk sizes are given here, unlike for chlor_a, and the info test expects this
        // variable to be reported as contiguous.
        const int s = b.var(geo, "sst", NC_FLOAT, dims, sst.data());
        b.att(geo, s, "missing_value", NC_FLOAT, 1, &SST_MISSING);
        b.att(geo, s, "valid_min", NC_FLOAT, 1, &SST_MIN);
        b.att(geo, s, "valid_max", NC_FLOAT, 1, &SST_MAX);
        b.att_text(geo, s, "units", "degree_C");
    };
    const std::string path = dir.file(name);
    l2test::write_granule(path, g);
    return path;
}

// How the tool should count one value.
struct expected_stats {
    // Each value added lands in one class alone, so values equals the sum of the other six counts.
    // kept holds the valid values themselves, because the extremes and moments are worked out from
    // them afterwards.
    int64_t values = 0, valid = 0, nan = 0, fill = 0, inf = 0, masked = 0, out_of_range = 0;
    std::vector<double> kept;
    // The order of the tests decides the class of a value that fits several. A masked fill value
    // counts as masked: under CLDICE, pixel 14 is a fill value in column 2, so fill is 4 and not
    // 5. Infinity is tested before the range, or INF > 100 would be counted as out of range.
    void add(float v, uint32_t flags, uint32_t mask, float missing, bool range) {
        ++values;
        if (flags & mask)
            ++masked;
        else if (std::isnan(v))
            ++nan;
        else if (v == missing)
            ++fill;
        else if (std::isinf(v))
            ++inf;
        else if (range && (v < 0.001f || v > 100.0f))
            ++out_of_range;
        else
            kept.push_back(v);
        valid = static_cast<int64_t>(kept.size());
    }
    // The sum is taken in double over values widened from float. With nothing kept this is 0 / 0,
    // a NaN, so callers need at least one valid value.
    double mean() const {
        double s = 0;
        for (double v : kept) s += v;
        return s / static_cast<double>(kept.size());
    }
    // This is the deviation of the whole population, divided by n and not n - 1, so a tool that
    // used the sample formula would fail the comparison.
    double std_dev() const {
        const double m = mean();
        double s = 0;
        for (double v : kept) s += (v - m) * (v - m);
        return std::sqrt(s / static_cast<double>(kept.size()));
    }
};

// The expected counts for chlor_a follow from CHL and FLAGS alone. Unmasked there are 5 fill
// values, 2 infinities, 1 NaN and 16 valid values; with the range 150 drops out and 15 remain. A
// mask of LAND and CLDICE without the range leaves 8 valid.
expected_stats expected_chl(uint32_t mask, bool range, float shift = 0) {
    expected_stats e;
    for (size_t k = 0; k < CHL.size(); ++k)
        e.add(CHL[k] == FILL ? FILL : CHL[k] + shift, FLAGS[k % PIXELS], mask, FILL, range);
    return e;
}

// Runs a Python expression over the JSON text (as d) and returns what it prints.
std::string json_query(const temp_dir &dir, const std::string &json_text, const std::string &expr) {
    // The file names are fixed, so each call overwrites the files of the one before in the same
    // directory, and two calls must not run there at once.
    const std::string in = dir.file("q.json"), out = dir.file("q.out"), py = dir.file("q.py");
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete before python3 opens them. The expression becomes the argument list of print, so
    // one with commas at its top level prints its parts separated by spaces.
    std::ofstream(in) << json_text;
    std::ofstream(py) << "import json, sys\nd = json.load(open(sys.argv[1]))\nprint(" << expr << ")\n";
    // Python's error output goes to the same file as its result, so that a traceback shows up in
    // the failure message below.
    const std::string cmd = "python3 " + py + " " + in + " > " + out + " 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    // A failing script is recorded but does not stop the caller, which then gets the error text as
    // its result.
    EXPECT_EQ(rc, 0) << ss.str() << json_text;
    std::string s = ss.str();
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// A JSON null prints as None in Python and becomes a NaN here, which compares unequal to any
// expected number. Other words must be numeric, since std::stod throws when it can convert
// nothing.
std::vector<double> numbers(const std::string &text) {
    std::vector<double> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w == "None" ? NAN : std::stod(w));
    return out;
}

// The counts and moments of one product P of the JSON, in the order of expected_stats.
const char *const PRODUCT_FIELDS =
    "' '.join(str(P[k]) for k in ('values', 'valid', 'nan', 'fill', 'inf', 'masked', 'out_of_range', "
    "'min', 'max', 'mean', 'std'))";

// The lambda binds the product to P, so the path to it is written and evaluated once however many
// fields are read. str() of a Python float is text that reads back as the same double, so no
// digits are lost on the way to numbers().
std::string product_expr(const std::string &where) {
    return "(lambda P: " + std::string(PRODUCT_FIELDS) + ")(" + where + ")";
}

// The caller must pass at least one kept value, as the extremes are read through iterators that
// must not be the end of the vector.
void expect_stats(const std::vector<double> &got, const expected_stats &e) {
    // Seven counts and four moments make 11. The assertion leaves this function before the
    // indexing below when a query failed and gave fewer words.
    ASSERT_EQ(got.size(), 11u);
    EXPECT_EQ(got[0], e.values);
    EXPECT_EQ(got[1], e.valid);
    EXPECT_EQ(got[2], e.nan);
    EXPECT_EQ(got[3], e.fill);
    EXPECT_EQ(got[4], e.inf);
    EXPECT_EQ(got[5], e.masked);
    EXPECT_EQ(got[6], e.out_of_range);
    // Extremes are single-precision values, written as the shortest text that reads back as them.
    EXPECT_EQ(static_cast<float>(got[7]), *std::min_element(e.kept.begin(), e.kept.end()));
    EXPECT_EQ(static_cast<float>(got[8]), *std::max_element(e.kept.begin(), e.kept.end()));
    // The tolerance is relative and tiny: it leaves room for rounding from another order of
    // summation, but not for a value lost or counted twice.
    EXPECT_NEAR(got[9], e.mean(), 1e-12 * std::fabs(e.mean()));
    EXPECT_NEAR(got[10], e.std_dev(), 1e-12 * e.std_dev());
}

// ---- stats -----------------------------------------------------------------------

TEST(StatsValues, FillInfinityRangeAndFlagMasksAreCountedApart) {
    temp_dir dir;
    const std::string path = write_values_granule(dir, "g.nc");
    struct mask_case {
        std::vector<std::string> extra;
        uint32_t mask;
        bool range;
    };
    // Under CLDICE 8 pixels are masked and 10 stay valid; under LAND it is also 8 and 10, but one
    // infinity and the NaN remain instead of two infinities. The counts therefore tell a mask on
    // the wrong flag from the right one even where the totals agree.
    const std::vector<mask_case> cases = {
        {{}, 0, false},
        {{"--mask", "CLDICE"}, CLDICE, false},  // by its flag_masks entry, not its position
        {{"--mask", "LAND"}, LAND, false},
        {{"--mask", "land,cldIce", "--valid-range"}, LAND | CLDICE, true},  // names in any case
        {{"--valid-range"}, 0, true},
    };
    for (const mask_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.extra));
        std::vector<std::string> args = {"stats", path, "-p", "chlor_a", "--json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expect_stats(numbers(json_query(dir, r.out, product_expr("d['granules'][0]['products'][0]"))),
                     expected_chl(c.mask, c.range));
    }
    // Without the fill values the mean is that of the values near 0.441, not -6539.
    auto r = run_tool({"stats", path, "-p", "chlor_a,sst", "--json", "--valid-range"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The 15 values in range add up to 5.95, so the mean is about 0.397. Keeping 150 would lift it
    // to about 9.7, well outside the tolerance.
    EXPECT_NEAR(numbers(json_query(dir, r.out, "d['granules'][0]['products'][0]['mean']"))[0], 0.4, 0.01);
    // "missing_value" marks sst's fill values.
    EXPECT_EQ(json_query(dir, r.out, "d['granules'][0]['products'][1]['fill']"), "5");
    // The four parts are printed with spaces between them, giving one line to compare. The last
    // one checks that no total appears when --total is not given.
    EXPECT_EQ(json_query(dir, r.out,
                         "d['granules'][0]['file'], d['granules'][0]['status'], "
                         "d['granules'][0]['products'][1]['units'], 'total' in d"),
              path + " ok degree_C False");
}

TEST(StatsValues, TextKeepsItsLayoutWithTheNewColumns) {
    temp_dir dir;
    const std::string path = write_values_granule(dir, "g.nc");
    auto r = run_tool({"stats", path, "-p", "chlor_a", "--mask", "CLDICE"});
    ASSERT_EQ(r.status, 0) << r.err;
    const expected_stats e = expected_chl(CLDICE, false);
    char row[256];
    std::snprintf(row, sizeof row,
                  "  chlor_a  %6lld %5lld %3lld %4lld %3lld %6lld %12lld %7.6g %7.6g %.6g %.6g mg m^-3\n",
                  (long long)e.values, (long long)e.valid, (long long)e.nan, (long long)e.fill,
                  (long long)e.inf, (long long)e.masked, (long long)e.out_of_range,
                  *std::min_element(e.kept.begin(), e.kept.end()),
                  *std::max_element(e.kept.begin(), e.kept.end()), e.mean(), e.std_dev());
    // What stands before the header row must be just the path and the mask line, so an extra line
    // there fails the test.
    EXPECT_EQ(r.out.substr(0, r.out.find("  product")), path + "\n  mask: CLDICE\n");
    EXPECT_NE(r.out.find("  product values valid nan fill inf masked out_of_range"), std::string::npos)
        << r.out;
    // Rows are compared word by word, so the values and their order are checked but the column
    // widths are not. The unit "mg m^-3" splits into two words on both sides.
    auto words = [](const std::string &s) {
        std::istringstream in(s);
        std::vector<std::string> w;
        for (std::string x; in >> x;) w.push_back(x);
        return w;
    };
    const std::string last = r.out.substr(r.out.rfind("  chlor_a"));
    EXPECT_EQ(words(last), words(row)) << r.out;
}

TEST(StatsValues, CsvAndTotalMergeTheGranules) {
    temp_dir dir;
    const std::string a = write_values_granule(dir, "a.nc"), b = write_values_granule(dir, "b.nc", 0.125f);

    // One file: the total row equals the granule's row.
    auto one = run_tool({"stats", a, "-p", "chlor_a", "--csv", "--total"});
    ASSERT_EQ(one.status, 0) << one.err;
    std::istringstream in(one.out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // One line each for the header, the granule and the total.
    ASSERT_EQ(lines.size(), 3u) << one.out;
    EXPECT_EQ(lines[0], "file,product,units,values,valid,nan,fill,inf,masked,out_of_range,min,max,mean,std");
    EXPECT_EQ(lines[1].rfind(a + ",chlor_a,mg m^-3,24,", 0), 0u) << lines[1];
    // The total row has an empty file field and otherwise the same text. Cutting the path off the
    // granule's row leaves ",chlor_a,mg m^-3,24,...", which is what the total must read.
    EXPECT_EQ(lines[2], lines[1].substr(a.size())) << one.out;

    // Two files, with workers too: counts add up, the moments are those of all values.
    expected_stats both = expected_chl(0, true);
    const expected_stats second = expected_chl(0, true, 0.125f);
    // The same expectations hold with and without two workers, so the merge must not depend on how
    // the granules are shared out.
    for (const std::vector<std::string> &jobs : {std::vector<std::string>{}, {"-j", "2"}}) {
        std::vector<std::string> args = {"stats",   a,        b,         "-p",
                                         "chlor_a", "--json", "--total", "--valid-range"};
        args.insert(args.end(), jobs.begin(), jobs.end());
        auto r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The counts are added, but the kept values are joined, so the mean and deviation are
        // those of the pooled 15 + 15 = 30 values. The deviation of the pool cannot be had by
        // averaging the two. masked needs no sum, as no mask is given and it is 0 in both.
        expected_stats e = both;
        e.values += second.values;
        e.nan += second.nan;
        e.fill += second.fill;
        e.inf += second.inf;
        e.out_of_range += second.out_of_range;
        e.kept.insert(e.kept.end(), second.kept.begin(), second.kept.end());
        e.valid = static_cast<int64_t>(e.kept.size());
        expect_stats(numbers(json_query(dir, r.out, product_expr("d['total']['products'][0]"))), e);
        // The second entry must be b's, so the granules are listed in the order of the command
        // line, also when workers finish out of order.
        expect_stats(numbers(json_query(dir, r.out, product_expr("d['granules'][1]['products'][0]"))),
                     second);
        EXPECT_EQ(json_query(dir, r.out, "d['total']['granules'], d['total']['failed'], len(d['granules'])"),
                  "2 0 2");
    }
}

TEST(StatsValues, JsonListsAGranuleTheReaderRefuses) {
    temp_dir dir;
    const std::string good = write_values_granule(dir, "good.nc");
    l2test::granule g;
    // The bad granule opens as a normal file but has a start time that cannot be parsed, so the
    // reader's refusal must name the attribute.
    g.nc_hook = [](l2test::nc_builder &b, int root, int) {
        b.att_text(root, NC_GLOBAL, "time_coverage_start", "not a time");
    };
    const std::string bad = dir.file("bad.nc");
    l2test::write_granule(bad, g);
    for (const std::vector<std::string> &jobs : {std::vector<std::string>{}, {"-j", "2"}}) {
        std::vector<std::string> args = {"stats", good, bad, "-p", "chlor_a", "--json", "--total"};
        args.insert(args.end(), jobs.begin(), jobs.end());
        auto r = run_tool(args);
        // One refused granule makes the exit status 1, yet the output must still be complete JSON
        // with the good granule's result and a total over it.
        EXPECT_EQ(r.status, 1);
        // rfind with position 0 can match at the start alone, so this tests that stderr begins
        // with the prefix and the path. The query below puts stderr into a triple-quoted Python
        // string, because the message ends in a line break and may hold quotes.
        EXPECT_EQ(r.err.rfind("l2swath: " + bad + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("time_coverage_start"), std::string::npos) << r.err;
        // The error is stderr's line without the tool's prefix.
        EXPECT_EQ(
            json_query(dir, r.out,
                       "[g['status'] for g in d['granules']], d['total']['granules'], d['total']['failed'], "
                       "d['granules'][1]['products'], 'l2swath: ' + d['granules'][1]['error'] + '\\n' == " +
                           std::string("'''") + r.err + "'''"),
            "['ok', 'failed'] 1 1 [] True");
    }
}

// ---- names --------------------------------------------------------------------------

TEST(Names, UnknownFlagsAndProductsSuggestTheNearest) {
    temp_dir dir;
    const std::string path = write_values_granule(dir, "g.nc");
    // Six flag names stand equally near to "FLAG", while the refusal expected below offers three
    // of them: the list of suggestions is cut short.
    l2test::granule many;
    many.n_flag_names = 6;
    const std::string flags = dir.file("flags.nc");
    l2test::write_granule(flags, many);
    const std::string in = " not found in " + path;
    // Each entry gives the arguments, the exit status and the whole of stderr. "lnd" and "CHLORA"
    // show that case is ignored when looking for near names, and "CLOUD" that a name too far from
    // any flag gets no suggestion at all.
    l2test::expect_refusals({
        {{"stats", path, "--mask", "CLDIC"}, 1, "l2swath: flag \"CLDIC\"" + in + "; did you mean CLDICE?\n"},
        {{"quicklook", path, "-p", "chlor_a", "-o", dir.file("q.png"), "--mask", "lnd"},
         1,
         "l2swath: flag \"lnd\"" + in + "; did you mean LAND?\n"},
        {{"stats", path, "--mask", "CLOUD"}, 1, "l2swath: flag \"CLOUD\"" + in + "\n"},
        {{"stats", flags, "--mask", "FLAG"},
         1,
         "l2swath: flag \"FLAG\" not found in " + flags + "; did you mean FLAG0, FLAG1 or FLAG2?\n"},
        {{"dump", path, "-p", "CHLORA"}, 1, "l2swath: product \"CHLORA\"" + in + "; did you mean chlor_a?\n"},
        {{"stats", path, "-p", "ss"}, 1, "l2swath: product \"ss\"" + in + "; did you mean sst?\n"},
    });
}

// ---- dump and quicklook ------------------------------------------------------------

TEST(DumpValues, FillAndOutOfRangeValuesPrintNan) {
    temp_dir dir;
    const std::string path = write_values_granule(dir, "g.nc");
    for (bool range : {false, true}) {
        std::vector<std::string> args = {"dump", path, "-p", "chlor_a", "--csv", "--lines", "0:2"};
        if (range) args.push_back("--valid-range");
        auto r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream in(r.out);
        std::string line;
        // The header line is read and dropped, so that the loop's line k is pixel k.
        std::getline(in, line);
        // "0:2" leaves out its end, so two lines of six pixels are printed and CHL[0] to CHL[11]
        // cover them. Among these are three fill values, both infinities, the NaN and 150.
        for (size_t k = 0; k < 2 * PIXELS; ++k) {
            ASSERT_TRUE(std::getline(in, line));
            const std::string got = line.substr(line.rfind(',') + 1);
            const float v = CHL[k];
            // Of the values printed only 150 is hidden by the range. Infinities are left out of
            // that test on purpose: they must print as inf and -inf with --valid-range too.
            const bool hidden = v == FILL || (range && std::isfinite(v) && v > 100);
            // An empty string here means that the value has no fixed text yet; the block below
            // then prints it as nan or as a number.
            std::string want = hidden ? "nan" : v == INF ? "inf" : v == -INF ? "-inf" : "";
            if (want.empty()) {
                if (std::isnan(v)) {
                    want = "nan";
                } else {
                    char buf[32];
                    // Seven significant digits hide the float's rounding: 0.35f is about
                    // 0.34999999 and prints as 0.35.
                    std::snprintf(buf, sizeof buf, "%.7g", v);
                    want = buf;
                }
            }
            EXPECT_EQ(got, want) << "pixel " << k;
        }
    }
}

// A width of 0 stands for a picture that could not be read, which the caller's check of the width
// turns into a failure.
struct png_pixels {
    int width = 0, height = 0;
    std::vector<unsigned char> rgba;
};

png_pixels read_rgba(const std::string &path) {
    png_image img{};
    // libpng's simplified interface needs the version set in a zeroed structure before the first
    // call.
    img.version = PNG_IMAGE_VERSION;
    png_pixels out;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return out;
    // The format must be set before the buffer is sized, because PNG_IMAGE_SIZE is worked out from
    // it: four bytes a pixel here, whatever the file stores.
    img.format = PNG_FORMAT_RGBA;
    out.rgba.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) return {};
    // The size is copied only after the pixels were read, so a non-zero width means that rgba is
    // filled.
    out.width = static_cast<int>(img.width);
    out.height = static_cast<int>(img.height);
    return out;
}

TEST(QuicklookValues, FillValuesAreTransparentAndLeaveTheRangeAlone) {
    temp_dir dir;
    const std::string path = write_values_granule(dir, "g.nc");
    for (bool range : {false, true}) {
        SCOPED_TRACE(range);
        const std::string png = dir.file("q.png");
        std::vector<std::string> args = {"quicklook", path, "-p", "chlor_a", "-o", png};
        if (range) args.push_back("--valid-range");
        auto r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        png_pixels img = read_rgba(png);
        // This stops the test before the pixel loop when the picture is unreadable or too narrow
        // to index.
        ASSERT_GE(img.width, static_cast<int>(PIXELS));
        // The swath keeps its place and size whichever way up it is drawn.
        int transparent = 0, low = 0, high = 0;
        // The colours of the two ends are taken from the tool's own ramp, so a new palette does
        // not break the test as long as its ends differ from the colours between.
        const cli::rgba lo = cli::ramp_colour(0), hi = cli::ramp_colour(1);
        for (size_t line = 0; line < LINES; ++line)
            for (size_t px = 0; px < PIXELS; ++px) {
                const unsigned char *c = &img.rgba[(line * img.width + px) * 4];
                // Comparisons add 0 or 1 to the counts. The end colours are counted only when
                // fully opaque, so a transparent pixel whose colour bytes happen to match is not
                // taken for data.
                transparent += c[3] == 0;
                low += c[0] == lo.r && c[1] == lo.g && c[2] == lo.b && c[3] == 255;
                high += c[0] == hi.r && c[1] == hi.g && c[2] == hi.b && c[3] == 255;
            }
        int hidden = 0;
        // Five fill values and the NaN make 6 hidden pixels, and 150 makes 7 with the range.
        // Infinities are not hidden, as they are drawn in the colours of the ends.
        for (float v : CHL) hidden += v == FILL || std::isnan(v) || (range && std::isfinite(v) && v > 100);
        EXPECT_EQ(transparent, hidden);
        // The range is that of the finite values: the ends' colours go to the
        // lowest and highest of them and to the infinities.
        EXPECT_EQ(high, 2);
        // With the range the low colour belongs to 0.1 and -INF, and the high one to 0.7 and INF.
        // Without it 150 stretches the scale, and values as close as 0.1 and 0.2 can share a
        // colour, so the low count is not checked.
        if (range) {
            EXPECT_EQ(low, 2);
        }
    }
}

// ---- bin ------------------------------------------------------------------------

TEST(BinValues, FillValuesAreNotBinnedAndTheFilesValidRangeApplies) {
    temp_dir dir;
    const uint32_t mask = LAND | CLDICE;
    // These are counted from the formula for sst and come to 13 in range, 19 present and 10
    // unmasked, for one copy.
    int64_t sst_in_range = 0, sst_present = 0, sst_unmasked = 0;
    for (size_t k = 0; k < CHL.size(); ++k) {
        const float v = 20.0f + static_cast<float>(k);
        if (k % 5 == 2) continue;
        ++sst_present;
        // Both ends belong to the range, so 25 and 40 themselves are counted: pixels 5 to 20
        // without 7, 12 and 17.
        sst_in_range += v >= SST_MIN && v <= SST_MAX;
        sst_unmasked += (FLAGS[k % PIXELS] & mask) == 0;
    }
    // chl and sst are the observations expected for one copy of the values. sst_lo and sst_hi are
    // the limits that the output file must record for sst, which differ from case to case although
    // the values are the same.
    struct bin_case {
        bool range;
        int64_t chl, sst;  // observations
        float sst_lo, sst_hi;
        const char *products, *mask;
    };
    // Lines of 6 pixels and of 42 (whole blocks of the line-wide admission
    // test and a rest, each block with every kind of value).
    for (size_t copies : {1, 7}) {
        const std::string path = write_values_granule(dir, "g" + std::to_string(copies) + ".nc", 0, copies);
        const auto n = static_cast<int64_t>(copies);
        // Ranges open to infinity still leave infinite values out.
        for (const bin_case &c :
             {bin_case{false, expected_chl(0, false).valid, sst_present, -FLT_MAX, FLT_MAX, "chlor_a,sst",
                       ""},
              bin_case{true, expected_chl(0, true).valid, sst_in_range, SST_MIN, SST_MAX, "chlor_a,sst", ""},
              bin_case{false, expected_chl(0, false).valid, sst_present, -INF, INF,
                       "chlor_a=-inf:inf,sst=-inf:inf", ""},
              bin_case{false, expected_chl(mask, false).valid, sst_unmasked, -FLT_MAX, FLT_MAX, "chlor_a,sst",
                       "LAND,CLDICE"}}) {
            SCOPED_TRACE(std::string(c.products) + (c.range ? " --valid-range " : " ") + c.mask + " x" +
                         std::to_string(copies));
            // Cases with the same setting of range write to the same file, so each result must be
            // read before the next run replaces it.
            const std::string out = dir.file(c.range ? "r.nc" : "o.nc");
            std::vector<std::string> args = {"bin", path, "-p", c.products, "--rows", "180", "-o", out};
            if (c.range) args.push_back("--valid-range");
            // An empty mask stands for leaving the option out, not for passing it with empty text.
            if (*c.mask) args.insert(args.end(), {"--mask", c.mask});
            auto r = run_tool(args);
            ASSERT_EQ(r.status, 0) << r.err;
            const l2bin::binned b = l2bin::read_binned(out);
            // The observations are summed over the bins, because the test knows how many pixels
            // must be admitted but not which bin each one falls in.
            int64_t obs[2] = {0, 0};
            for (size_t s = 0; s < b.acc.bins(); ++s)
                for (size_t k = 0; k < 2; ++k) obs[k] += b.acc.at_slot(s, k).observations;
            // Every copy repeats the same values and flags, so the counts grow in step: 16
            // observations of chlor_a become 112 with 7 copies. A pixel lost where a block ends
            // and the rest begins would show here.
            EXPECT_EQ(obs[0], c.chl * n);
            EXPECT_EQ(obs[1], c.sst * n);
            // The limits are compared exactly, infinities included. Product 1 is sst, the second
            // one named in -p.
            EXPECT_EQ(b.info.products[1].min, c.sst_lo);
            EXPECT_EQ(b.info.products[1].max, c.sst_hi);
        }
    }
}

// A product's totals do not depend on the products binned with it: where a
// pixel's chlor_a is a fill value, out of range or masked and its sst is
// not (and the other way round), each product's bins hold what binning it
// alone gives, to the bit, by pixel centres and by footprints; a bin that
// only the other product reached holds nothing of it.
TEST(BinValues, EachProductBinsAsItDoesAlone) {
    temp_dir dir;
    const std::string path = write_values_granule(dir, "g.nc", 0, 7);
    for (const bool area : {false, true}) {
        SCOPED_TRACE(area ? "area" : "centre");
        auto bin = [&](const std::string &products, const std::string &name) {
            std::vector<std::string> args = {"bin",    path,     "-p",  products, "--valid-range", "--mask",
                                             "CLDICE", "--rows", "180", "-o",     dir.file(name)};
            if (area) args.push_back("--area");
            auto r = run_tool(args);
            // This cannot be an ASSERT, which returns without a value and so does not compile in a
            // lambda that returns a result.
            EXPECT_EQ(r.status, 0) << r.err;
            return l2bin::read_binned(dir.file(name));
        };
        const l2bin::binned both = bin("chlor_a,sst", "both.nc");
        // The index is the same as the product's place in the joint file: 0 for chlor_a and 1 for
        // sst. In its own file each product has index 0.
        const l2bin::binned alone[2] = {bin("chlor_a", "chl.nc"), bin("sst", "sst.nc")};
        for (size_t k = 0; k < 2; ++k) {
            SCOPED_TRACE(k);
            const l2bin::accumulator &a = alone[k].acc;
            // Without this an empty result would pass the comparison below with nothing compared.
            ASSERT_GT(a.bins(), 0u);
            size_t reached = 0;
            for (size_t s = 0; s < both.acc.bins(); ++s) {
                const l2bin::accumulator::totals &t = both.acc.at_slot(s, k);
                // The same bin can sit in different slots of the two accumulators, so slots are
                // matched through the bin's number. A negative result means that the product alone
                // did not reach that bin.
                const int64_t at = a.find(both.acc.bin_of_slot(s));
                if (at < 0) {
                    EXPECT_EQ(t.observations, 0);
                    EXPECT_EQ(t.weight, 0.0);
                    EXPECT_EQ(t.sum, 0.0);
                    continue;
                }
                ++reached;
                const l2bin::accumulator::totals &u = a.at_slot(static_cast<size_t>(at), 0);
                // The sums are compared without a tolerance, so even adding the same values in
                // another order could fail here.
                EXPECT_EQ(t.observations, u.observations);
                EXPECT_EQ(t.sum, u.sum);
                EXPECT_EQ(t.sum_squares, u.sum_squares);
                EXPECT_EQ(t.weight, u.weight);
            }
            // Every bin of the product alone must turn up in the joint file, none missing.
            EXPECT_EQ(reached, a.bins());
            // The joint file must have at least one bin that this product did not reach, or the
            // branch for empty totals above would go untested.
            EXPECT_LT(reached, both.acc.bins()) << "a pixel that only the other product has";
        }
    }
}

// ---- info ---------------------------------------------------------------------------

TEST(InfoValues, WhatTheReaderAppliesAndTheFilesOwnAttributesApart) {
    temp_dir dir;
    const std::string nc = write_values_granule(dir, "g.nc");
    // An HDF4 float product with a slope and intercept that the reader does not apply.
    l2test::granule h;
    h.hdf4 = true;
    h.skip = {"chlor_a"};
    h.hdf_hook = [](l2test::hdf4_builder &b, int32_t) {
        // 24 values of 0.5 with two fill values leave 22 valid. All valid values being equal makes
        // the statistics of this file simple: extremes and mean 0.5, deviation 0.
        std::vector<float> v(4 * 6, 0.5f);
        v[3] = v[7] = FILL;
        const int32_t p = b.sds("chlor_a", HDF_FLOAT32, {4, 6}, v.data());
        // If these were applied, 0.5 would become 0.5 * 3 + 1 = 2.5, so the stats row checked
        // further down also shows that they are not.
        const float slope = 3, intercept = 1;
        b.att(p, "slope", HDF_FLOAT32, 1, &slope);
        b.att(p, "intercept", HDF_FLOAT32, 1, &intercept);
        b.att(p, "_FillValue", HDF_FLOAT32, 1, &FILL);
    };
    const std::string hdf = dir.file("g.hdf");
    l2test::write_granule(hdf, h);
    // A granule without an orbit number shows how an absent value is reported: "-" in the text and
    // null in the JSON.
    l2test::granule no_orbit;
    no_orbit.skip = {"orbit_number"};
    const std::string bare = dir.file("bare.nc");
    l2test::write_granule(bare, no_orbit);
    l2sample::options o;
    o.lines = 4;
    o.pixels = 5;
    const std::string sample = dir.file("s.nc");
    l2sample::write_sample(sample, o);

    auto r = run_tool({"info", nc, hdf, bare, sample});
    ASSERT_EQ(r.status, 0) << r.err;
    // The search starts at the file's heading, since several files have a product of the same
    // name. It returns two lines, the product's row and the line of details under it, or an empty
    // string if there is no such product. r is held by reference, so it must still contain the
    // text output.
    auto row = [&r](const std::string &file, const std::string &product) {
        const size_t at = r.out.find(product + " ", r.out.find(file + "\n"));
        if (at == std::string::npos) return std::string();
        const size_t end = r.out.find('\n', r.out.find('\n', at) + 1);
        return r.out.substr(at, end - at);
    };
    // The first six fields of a product's row: name, type, dims, scale, offset, fill.
    auto fields = [](const std::string &s) {
        // Reading stops at the first line break and after six words, so later columns can change
        // without touching these checks.
        std::istringstream in(s.substr(0, s.find('\n')));
        std::vector<std::string> w;
        for (std::string x; w.size() < 6 && in >> x;) w.push_back(x);
        return w;
    };
    const std::string chl = row(nc, "chlor_a");
    // A float passes through the reader unchanged.
    EXPECT_EQ(fields(chl), (std::vector<std::string>{"chlor_a", "float32", "4x6", "-", "-", "-"})) << chl;
    EXPECT_EQ(chl.substr(chl.find('\n') + 1),
              "      \"Chlorophyll Concentration\"; fill -32767 (treated as missing by l2swath); valid range "
              "0.001 to 100; chunks 4x6, deflate 5, shuffle")
        << r.out;
    // The missing value is reported by the name of the attribute that gave it, here
    // "missing_value" and not "fill".
    const std::string sst = row(nc, "sst");
    EXPECT_NE(
        sst.find("missing_value -999 (treated as missing by l2swath); valid range 25 to 40; contiguous"),
        std::string::npos)
        << sst;
    const std::string hchl = row(hdf, "chlor_a");
    EXPECT_EQ(fields(hchl), (std::vector<std::string>{"chlor_a", "float32", "4x6", "-", "-", "-"})) << hchl;
    EXPECT_NE(hchl.find("fill -32767 (treated as missing by l2swath); contiguous; not applied by the reader: "
                        "slope 3, intercept 1"),
              std::string::npos)
        << hchl;
    // As in netCDF4 granules, the fill values of an HDF4 float product are missing.
    auto st = run_tool({"stats", hdf, "-p", "chlor_a", "--csv"});
    ASSERT_EQ(st.status, 0) << st.err;
    // The fields after the empty unit are 24 values, 22 valid, 0 NaN, 2 fill, then zeros for inf,
    // masked and out of range, and last the minimum, maximum, mean and deviation.
    EXPECT_NE(st.out.find(hdf + ",chlor_a,,24,22,0,2,0,0,0,0.5,0.5,0.5,0\n"), std::string::npos) << st.out;
    // Flags at the bits of their "flag_masks".
    EXPECT_NE(r.out.find("     1 LAND           9 CLDICE         3 STRAYLIGHT\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(bare + "\n"), std::string::npos);
    // The search begins at this file's heading, so that an orbit line of an earlier file is not
    // taken for it.
    EXPECT_NE(r.out.find("  orbit:        -\n", r.out.find(bare + "\n")), std::string::npos) << r.out;
    // A long list of wavelengths is shortened to the first two, the last and the number of them;
    // the JSON below must still give all ten.
    EXPECT_NE(row(sample, "Rrs").find("  412, 443, \u2026 678 (10)\n"), std::string::npos)
        << row(sample, "Rrs");

    // The JSON is a list in the order of the arguments, so d[0] is the netCDF4 file, d[1] the HDF4
    // one, d[2] the one without an orbit and d[3] the sample.
    r = run_tool({"info", "--json", nc, hdf, bare, sample});
    ASSERT_EQ(r.status, 0) << r.err;
    // The file's fill value appears under 'missing', which the tool applies, while 'fill' is None
    // because the reader applies none to a float. The text output makes the same split with "-" in
    // the fill column.
    EXPECT_EQ(json_query(
                  dir, r.out,
                  "[(p['missing'], p['fill'], p['long_name'], p['valid_min'], p['valid_max'], p['chunks'], "
                  "p['compression']) for p in d[0]['products'] if p['name'] == 'chlor_a'], d[0]['flags'][1]"),
              "[([-32767], None, 'Chlorophyll Concentration', 0.001, 100.0, [4, 6], 'deflate 5, shuffle')] "
              "{'bit': 9, 'mask': 512, 'name': 'CLDICE'}");
    // A scale of 1 and an offset of 0 say that the reader leaves the values as stored. The file's
    // slope and intercept are still listed, marked as not applied.
    EXPECT_EQ(
        json_query(dir, r.out,
                   "[(p['scale'], p['offset'], p['attributes']) for p in d[1]['products'] if p['name'] == "
                   "'chlor_a']"),
        "[(1, 0, [{'name': 'slope', 'value': 3, 'applied': False}, {'name': 'intercept', 'value': 1, "
        "'applied': False}, {'name': '_FillValue', 'value': -32767, 'applied': False}])]");
    EXPECT_EQ(
        json_query(
            dir, r.out,
            "d[2]['orbit'], len([p for p in d[3]['products'] if p['name'] == 'Rrs'][0]['wavelengths'])"),
        "None 10");
}

}  // namespace
