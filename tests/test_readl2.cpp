// readL2: the conversion table bit for bit, product selection, flags,
// per-line time and the geolocation range check.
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
#include "expand3D.h"
#include "granule.h"
#include "hdf4_builder.h"
#include "nc_builder.h"
#include "readL2scan.h"
#include "reader_peek.h"
#include "test_support.h"

namespace {

// Expected values are kept as bit patterns because a NaN compares unequal even to itself; this is
// the quiet NaN that marks a bad value.
constexpr uint32_t kNaN = 0x7FC00000u;
constexpr uint32_t kSat = 0xC6FFFE00u;  // -32767.0f

using l2test::bits;

using var_spec = l2test::typed_var;

// A granule of typed data sets over full geolocation (longitude 10 + pixel,
// latitude 40 + line unless given); the description's own product and flags
// are left out, so what is read is what the test lists.
struct granule {
    // With the defaults a data set has 6 values per line, which is why the conversion lists below
    // have six entries.
    int32_t lines = 2, pixels = 6;
    std::vector<var_spec> vars;
    std::function<float(int, int)> lon = [](int, int p) { return 10.0f + p; };
    std::function<float(int, int)> lat = [](int r, int) { return 40.0f + r; };

    void write(const std::string &path, bool hdf4) const {
        l2test::granule g;
        g.hdf4 = hdf4;
        g.lines = size_t(lines);
        g.pixels = size_t(pixels);
        g.time_end = "2024-03-05T10:20:31.000Z";
        // Without this the description would add its own product and flags next to those in vars.
        g.skip = {"chlor_a", "l2_flags"};
        // The two functions are copied into the closure, so it does not refer back to this object.
        // Columns arrive counted from 1, while lon and lat take pixels from 0.
        g.position = [lat = this->lat, lon = this->lon](size_t r, int32_t column, float *a, float *o) {
            *a = lat(int(r), column - 1);
            *o = lon(int(r), column - 1);
        };
        g.vars = vars;
        // The names are set on the copy in g.vars, as this method leaves its own vars unchanged.
        // Only a netCDF file gets them.
        for (var_spec &v : g.vars)
            if (!hdf4 && v.name == "l2_flags") v.flag_meanings = "ATMFAIL LAND NAVFAIL";
        l2test::write_granule(path, g);
    }
    void write_hdf4(const std::string &path) const { write(path, true); }
    void write_nc(const std::string &path) const { write(path, false); }
};

class ReadL2 : public testing::Test {
   protected:
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Fills every product value with a sentinel, so that untouched values show.
    static void prefill(l2prod_struct &l2, float v) {
        // A product can have several values per pixel, so its line holds n_pixels *
        // values_per_pixel floats. The arrays must already exist: call this after openL2 and
        // before readL2.
        for (int32_t i = 0; i < l2.n_products; ++i)
            for (int32_t k = 0; k < l2.n_pixels * l2.values_per_pixel[i]; ++k) l2.product_data[i][k] = v;
    }

    const l2test::temp_dir tmp_;
    const std::string dir_ = tmp_.path();
};

const std::string kConvFixture = L2_FIXTURE_DIR "/read_conv.nc";
const float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Stored values of the first line and what the reader gives for them.
struct conv_case {
    const char *product;
    std::vector<uint32_t> want;  // bit patterns, pixel by pixel
};

// Comparing bits instead of floats lets NaN match NaN and keeps -0.0 apart from 0.0.
std::vector<uint32_t> as_bits(const std::vector<float> &v) {
    std::vector<uint32_t> out;
    for (float f : v) out.push_back(bits(f));
    return out;
}

// 16-bit: bad -999, slope 0.5, intercept 1: bad first, then the saturated
// values, then scaled. 32-bit: only -32767 saturates. 8-bit unsigned: bad 255,
// slope 2. 8-bit signed: bad -1, intercept 0.5.
const std::vector<conv_case> kCommonCases = {
    {"s16", {kNaN, kSat, kSat, bits(-16382.0f), bits(51.0f), bits(1.0f)}},
    {"i32", {kNaN, bits(-16383.0f), kSat, bits(-16382.0f), bits(51.0f), bits(1.0f)}},
    {"u8", {kNaN, bits(0.0f), bits(2.0f), bits(508.0f), bits(256.0f), bits(14.0f)}},
    {"i8", {kNaN, bits(-127.5f), bits(127.5f), bits(0.5f), bits(1.5f), bits(-1.5f)}},
};

// Checks as many leading values of product i as want has entries; the rest of the line is not
// looked at.
void expect_line(const l2prod_struct &l2, int32_t i, const std::vector<uint32_t> &want) {
    for (size_t p = 0; p < want.size(); ++p)
        EXPECT_EQ(bits(l2.product_data[i][p]), want[p])
            << l2.product_names[i] << " pixel " << p << ": " << l2.product_data[i][p];
}

TEST_F(ReadL2, ConversionTableNetcdf) {
    l2prod_struct l2{};
    // The order of this list fixes the indexes in product_data: the first four must follow
    // kCommonCases, and f32 is checked as number 4.
    openL2(kConvFixture.c_str(), "s16,i32,u8,i8,f32", &l2);
    ASSERT_EQ(readL2(&l2, l2.file_index, 0, -1, nullptr), 0);
    for (int32_t i = 0; i < int32_t(kCommonCases.size()); ++i) expect_line(l2, i, kCommonCases[i].want);
    // A float product is copied unchanged: scale, offset and fill value play no part.
    expect_line(l2, 4, as_bits({kNaNf, -999.0f, 1e30f, -32767.0f, 0.1f, -0.0f}));
    closeL2(&l2, l2.file_index);
    freeL2(&l2);
}

TEST_F(ReadL2, ConversionTableHdf4) {
    // With slope 0.5 and intercept 1, 100 becomes 51 and -32766 becomes -16382. -32768 separates
    // the two types: as 16-bit it saturates to -32767, as 32-bit it is scaled to -16383.
    const std::vector<double> ints = {-999, -32768, -32767, -32766, 100, 0};
    // 254 and 128 give 508 and 256 with slope 2; a byte taken as signed would come out negative.
    const std::vector<double> u8 = {255, 0, 1, 254, 128, 7};
    // Here the sign must survive: -128 + 0.5 is -127.5 and -2 + 0.5 is -1.5, while -1 is the bad
    // value and gives NaN.
    const std::vector<double> i8 = {-1, -128, 127, 0, 1, -2};
    granule g;
    g.vars = {
        {"s16", HDF_INT16, ints, true, 0.5f, 1.0f, true, -999},
        {"i32", HDF_INT32, ints, true, 0.5f, 1.0f, true, -999},
        {"u8", HDF_UINT8, u8, true, 2.0f, 0.0f, true, 255},
        {"i8", HDF_INT8, i8, true, 1.0f, 0.5f, true, -1},
        {"f32", HDF_FLOAT32, {std::nan(""), -999, 1e30, -32767, 0.1f, -0.0}, true, 2.0f, 3.0f, true, -999},
        // Bad value -1 widened with its sign never equals an unsigned byte.
        {"u8neg", HDF_UINT8, u8, true, 2.0f, 0.0f, true, -1},
        // Types the reader does not decode.
        {"u16", HDF_UINT16, {1, 2, 3, 4, 5, 6}},
        {"f64", HDF_FLOAT64, {1, 2, 3, 4, 5, 6}},
        {"u32", HDF_UINT32, {1, 2, 3, 4, 5, 6}},
    };
    g.write_hdf4(path("conv.hdf"));
    l2prod_struct l2{};
    openL2(path("conv.hdf").c_str(), "s16,i32,u8,i8,f32,u8neg,u16,f64,u32", &l2);
    // Without the sentinel, a product the reader skipped could not be told from one it filled.
    prefill(l2, 7.0f);
    ASSERT_EQ(readL2(&l2, l2.file_index, 0, -1, nullptr), 0);
    for (int32_t i = 0; i < int32_t(kCommonCases.size()); ++i) expect_line(l2, i, kCommonCases[i].want);
    expect_line(l2, 4, as_bits({kNaNf, -999.0f, 1e30f, -32767.0f, 0.1f, -0.0f}));
    // The stored 255 is scaled to 510 here, where the u8 product with bad value 255 gives NaN.
    expect_line(l2, 5, as_bits({510.0f, 0.0f, 2.0f, 508.0f, 256.0f, 14.0f}));
    // Never the sentinel left from before: every value is NaN.
    for (int32_t i = 6; i < 9; ++i) expect_line(l2, i, std::vector<uint32_t>(6, kNaN));
    closeL2(&l2, l2.file_index);
    freeL2(&l2);
}

TEST_F(ReadL2, NetcdfTypeOutsideTheTableIsFatal) {
    // The reader ends the process on this error, so the read runs in a child whose status and
    // output are examined. An undecoded HDF4 type, by contrast, gives NaN values and a return of
    // 0.
    l2test::child_result r = l2test::run_in_child([] {
        l2prod_struct l2{};
        openL2(kConvFixture.c_str(), "f64", &l2);
        readL2(&l2, l2.file_index, 0, -1, nullptr);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("-E- read_line\\.cpp:[0-9]+ - readL2 - unknown data type\\.\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(ReadL2, SelectorReadsAllOneOrNoProduct) {
    // -1 selects all products, and 0 or 1 the one with that index. Other values, including 2,
    // which equals the number of products, and -2, read none and are no error.
    const struct {
        int32_t selector;
        bool s16_read, i32_read;
    } cases[] = {{-1, true, true},  {0, true, false},  {1, false, true},
                 {2, false, false}, {3, false, false}, {-2, false, false}};
    for (auto c : cases) {
        SCOPED_TRACE(c.selector);
        // A new record for each selector, so that the time and geolocation checked below come from
        // this read and not from an earlier case.
        l2prod_struct l2{};
        openL2(kConvFixture.c_str(), "s16,i32", &l2);
        prefill(l2, 7.0f);
        ASSERT_EQ(readL2(&l2, l2.file_index, 1, c.selector, nullptr), 0);
        EXPECT_EQ(l2.product_data[0][0], c.s16_read ? 1.5f : 7.0f);  // stored 1: 1 * 0.5 + 1
        EXPECT_EQ(l2.product_data[1][0], c.i32_read ? 1.5f : 7.0f);
        // Time and geolocation are read whatever the selector.
        EXPECT_EQ(l2.year, 2024);
        EXPECT_EQ(l2.day, 66);
        // 37230148 ms after midnight is 10:20:30.148.
        EXPECT_EQ(l2.msec, 37230148);
        EXPECT_EQ(l2.latitude[0], 41.0f);
        EXPECT_EQ(l2.longitude[5], 15.0f);
        closeL2(&l2, l2.file_index);
        freeL2(&l2);
    }
}

TEST_F(ReadL2, LineOutsideTheFileIsFatal) {
    for (int32_t line : {2, -1}) {
        l2test::child_result r = l2test::run_in_child([line] {
            l2prod_struct l2{};
            openL2(kConvFixture.c_str(), "s16", &l2);
            readL2(&l2, l2.file_index, line, -1, nullptr);
        });
        EXPECT_EQ(r.status, 1) << line;
        EXPECT_TRUE(std::regex_match(
            r.out, std::regex("-E- read_line\\.cpp:[0-9]+ - readL2 - line " + std::to_string(line) +
                              " is outside 0\\.\\.1 of " + kConvFixture + "\\.\n")))
            << r.out;
    }
}

TEST_F(ReadL2, FailedProductReadIsFatal) {
    l2prod_struct l2{};
    openL2(kConvFixture.c_str(), "f32,s16", &l2);
    l2test::child_result r = l2test::run_in_child([&l2] {
        // The id is changed inside the child only, so the parent's slot stays intact and the
        // closeL2 below still works on a valid file. f32 was requested first and is therefore
        // prod[0].
        l2test::writable_slot(l2.file_index).prod[0].ds_id.sid =
            0x3FFF0001;  // no variable has it: only this read fails
        readL2(&l2, l2.file_index, 0, -1, nullptr);
    });
    closeL2(&l2, l2.file_index);
    // A failed read ends with 255, unlike the status 1 of an unknown type or a line outside the
    // file.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Read Error: " + std::to_string(l2.file_index) + " (" + kConvFixture + ") 0\n");
    freeL2(&l2);
}

// Flag rows of every accepted stored type, widened to 32-bit words.
TEST_F(ReadL2, FlagWordsWidenBySignedness) {
    // Signed types are extended with their sign and unsigned ones with zeros: the same 16 bits
    // 0xFFFF become 0xFFFFFFFF from a short and 0x0000FFFF from a ushort. 32-bit words pass
    // unchanged.
    const struct {
        const char *what;
        bool nc;
        int32_t type;
        std::vector<double> stored;
        std::vector<uint32_t> words;
    } cases[] = {
        {"HDF4 int16", false, HDF_INT16, {-1, 0x7FFF, -32768, 1}, {0xFFFFFFFFu, 0x7FFFu, 0xFFFF8000u, 1u}},
        {"HDF4 uint16", false, HDF_UINT16, {0xFFFF, 0x8000, 0x7FFF, 1}, {0xFFFFu, 0x8000u, 0x7FFFu, 1u}},
        {"HDF4 int32", false, HDF_INT32, {-1, 0x2000000, 5, 0}, {0xFFFFFFFFu, 0x2000000u, 5u, 0u}},
        {"netCDF short", true, NC_SHORT, {-1, 0x7FFF, -32768, 1}, {0xFFFFFFFFu, 0x7FFFu, 0xFFFF8000u, 1u}},
        {"netCDF ushort", true, NC_USHORT, {0xFFFF, 0x8000, 0x7FFF, 1}, {0xFFFFu, 0x8000u, 0x7FFFu, 1u}},
        {"netCDF int", true, NC_INT, {-1, 0x2000000, 5, 0}, {0xFFFFFFFFu, 0x2000000u, 5u, 0u}},
    };
    int n = 0;
    for (const auto &c : cases) {
        granule g;
        g.pixels = 4;
        g.lines = 3;
        // The four stored flags make up one row of four pixels, and each of the three lines is
        // expected to give the same words.
        g.vars = {{"l2_flags", c.type, c.stored}, {"p", c.nc ? NC_FLOAT : HDF_FLOAT32, {1}}};
        std::string file = path("flags" + std::to_string(n++) + (c.nc ? ".nc" : ".hdf"));
        c.nc ? g.write_nc(file) : g.write_hdf4(file);
        for (bool marks : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (marks ? ", row marks" : ", direct"));
            // Empties the cache before each pass, so that rows kept from an earlier one cannot
            // stand in for rows this pass should load.
            free_rowgroup_cache();
            // One mark per line and a closing 0, hence four entries for three lines. Passing a
            // null pointer instead selects the direct reads.
            unsigned char row_marks[4] = {1, 1, 1, 0};
            l2prod_struct l2{};
            openL2(file.c_str(), "p", &l2);
            for (int32_t line = 0; line < 3; ++line) {
                ASSERT_EQ(readL2(&l2, l2.file_index, line, -1, marks ? row_marks : nullptr), 0);
                for (int p = 0; p < 4; ++p) EXPECT_EQ(uint32_t(l2.l2_flags[p]), c.words[p]) << "pixel " << p;
            }
            closeL2(&l2, l2.file_index);
            freeL2(&l2);
        }
    }
}

// Each file keeps its own flag type: the one opened last must not decide how
// an earlier file's rows are sized (cache) or widened.
TEST_F(ReadL2, FlagTypeBelongsToEachFile) {
    granule g16, g32;
    g16.pixels = g32.pixels = 4;
    g16.lines = g32.lines = 3;
    g16.vars = {{"l2_flags", NC_SHORT, {-1, 2, -32768, 1}}, {"p", NC_FLOAT, {1}}};
    g32.vars = {{"l2_flags", NC_INT, {7, 0x2000000, 5, 0}}, {"p", NC_FLOAT, {1}}};
    const std::string f16 = path("flags16.nc"), f32 = path("flags32.nc");
    g16.write_nc(f16);
    g32.write_nc(f32);
    l2prod_struct a{}, b{};
    // The 16-bit file is opened first and the 32-bit one last, so a flag type shared between files
    // would be wrong for a.
    openL2(f16.c_str(), "p", &a);
    openL2(f32.c_str(), "p", &b);
    const uint32_t words16[4] = {0xFFFFFFFFu, 2u, 0xFFFF8000u, 1u};
    const uint32_t words32[4] = {7u, 0x2000000u, 5u, 0u};
    for (bool marks : {false, true}) {
        SCOPED_TRACE(marks ? "row marks" : "direct");
        unsigned char row_marks[4] = {1, 1, 1, 0};
        for (int32_t line = 0; line < 3; ++line) {
            // The reads of a and b alternate, and the cache is emptied before each one. Every row
            // is thus loaded anew while the other file is open too, which is when a wrong row size
            // would show.
            free_rowgroup_cache();
            ASSERT_EQ(readL2(&a, a.file_index, line, -1, marks ? row_marks : nullptr), 0);
            for (int p = 0; p < 4; ++p) EXPECT_EQ(uint32_t(a.l2_flags[p]), words16[p]) << "pixel " << p;
            free_rowgroup_cache();
            ASSERT_EQ(readL2(&b, b.file_index, line, -1, marks ? row_marks : nullptr), 0);
            for (int p = 0; p < 4; ++p) EXPECT_EQ(uint32_t(b.l2_flags[p]), words32[p]) << "pixel " << p;
        }
    }
    // Both files stay open through all reads above; closing one earlier would remove the situation
    // under test.
    closeL2(&a, a.file_index);
    closeL2(&b, b.file_index);
    freeL2(&a);
    freeL2(&b);
}

// Geolocation outside +-180 ends the process unless the pixel's flags mark a
// navigation failure. Latitudes are held to +-180 as well.
class GeolocationCheck : public ReadL2 {
   protected:
    std::string write(bool nc, double flag, float lon, float lat) {
        granule g;
        g.lines = 2;
        g.pixels = 4;
        g.vars = {{"l2_flags", nc ? NC_INT : HDF_INT32, {0, 0, flag, 0}},
                  {"p", nc ? NC_FLOAT : HDF_FLOAT32, {1}}};
        g.lon = [lon](int r, int p) { return r == 1 && p == 2 ? lon : 10.0f; };
        g.lat = [lat](int r, int p) { return r == 1 && p == 2 ? lat : 40.0f; };
        // The name depends on the format only, so each case overwrites the file of the one before.
        // The earlier reader must be done with it by then: it ran in a child or was closed.
        std::string file = path(std::string("check") + (nc ? ".nc" : ".hdf"));
        nc ? g.write_nc(file) : g.write_hdf4(file);
        return file;
    }
};

TEST_F(GeolocationCheck, OutOfRangeIsFatalWithTheSchemeAndThePixel) {
    // In the second case both coordinates are out of range but only the longitude is reported, so
    // it is checked first and the process ends there.
    const struct {
        float lon, lat;
        const char *message;
    } cases[] = {
        {200.0f, 40.0f, "Pixel Longitude 2 out of range (200.000000) for scan 1 in %s.\n"},
        {-180.5f, 400.0f, "Pixel Longitude 2 out of range (-180.500000) for scan 1 in %s.\n"},
        {10.0f, 180.25f, "Pixel Latitude 2 out of range (180.250000) for scan 1 in %s.\n"},
        {10.0f, -181.0f, "Pixel Latitude 2 out of range (-181.000000) for scan 1 in %s.\n"},
    };
    for (bool nc : {false, true}) {
        for (auto c : cases) {
            std::string file = write(nc, 0, c.lon, c.lat);
            l2test::child_result r = l2test::run_in_child([&file] {
                l2prod_struct l2{};
                openL2(file.c_str(), "p", &l2);
                readL2(&l2, l2.file_index, 0, -1, nullptr);  // line 0 is in range
                std::printf("line 0 passed\n");
                readL2(&l2, l2.file_index, 1, -1, nullptr);
            });
            char want[512];
            // The messages spell the coordinates with six decimals. The test values are exact in
            // binary, so 180.25 prints as 180.250000 without rounding noise.
            std::snprintf(want, sizeof want, c.message, file.c_str());
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, std::string("line 0 passed\nScheme: 0\n") + want);
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(GeolocationCheck, PassesOnTheBoundsOnNaNAndForFailedNavigation) {
    // Both bounds are inclusive, so 180 and -180 pass. A NaN passes because each comparison with
    // it is false, and a position of 999 passes only through its flag.
    const struct {
        const char *what;
        double flag;
        float lon, lat;
    } cases[] = {
        {"bounds are inside", 0, 180.0f, -180.0f},
        {"latitude above 90 is accepted", 0, -180.0f, 120.0f},
        {"NaN is not out of range", 0, kNaNf, kNaNf},
        {"navigation failure skips the pixel", double(L2_NAVFAIL_BIT), 999.0f, 999.0f},
    };
    for (bool nc : {false, true}) {
        for (auto c : cases) {
            SCOPED_TRACE(std::string(c.what) + (nc ? ", netCDF" : ", HDF4"));
            std::string file = write(nc, c.flag, c.lon, c.lat);
            l2prod_struct l2{};
            openL2(file.c_str(), "p", &l2);
            // Runs in this process and not in a child: a wrongly failing check would end the whole
            // test program.
            EXPECT_EQ(readL2(&l2, l2.file_index, 1, -1, nullptr), 0);
            // Compared as bits for the NaN case. The 999 of the flagged pixel must also arrive
            // unchanged, as the check is skipped and the value is not replaced.
            EXPECT_EQ(bits(l2.longitude[2]), bits(c.lon));
            closeL2(&l2, l2.file_index);
            freeL2(&l2);
        }
    }
}

// A 16-bit flag word of all bits becomes a 32-bit word of all bits, bit 25
// (navigation failure) included, so the pixel escapes the range check.
TEST_F(GeolocationCheck, SignExtendedFlagWordMarksNavigationFailure) {
    granule g;
    g.lines = 1;
    g.pixels = 3;
    // The type must be signed for this: an unsigned 0xFFFF widens to 0x0000FFFF, which leaves bit
    // 25 clear, and the longitude of 500 would then be fatal.
    g.vars = {{"l2_flags", HDF_INT16, {0, -1, 0}}, {"p", HDF_FLOAT32, {1}}};
    g.lon = [](int, int p) { return p == 1 ? 500.0f : 0.0f; };
    g.write_hdf4(path("f16.hdf"));
    l2prod_struct l2{};
    openL2(path("f16.hdf").c_str(), "p", &l2);
    EXPECT_EQ(readL2(&l2, l2.file_index, 0, -1, nullptr), 0);
    EXPECT_EQ(uint32_t(l2.l2_flags[1]), 0xFFFFFFFFu);
    closeL2(&l2, l2.file_index);
    freeL2(&l2);
}

// After a mapper set-up that declared no flag use the flags are neither
// read nor checked against the geolocation.
TEST_F(GeolocationCheck, FlagsNotInUseSkipTheCheck) {
    const std::string file = L2_FIXTURE_DIR "/read_noflags.nc";
    std::string list = "p";
    std::vector<std::string> requested;
    // Has to come before openL2, because the record is expected to have no flag array at all
    // afterwards.
    set_mapper(file, list, requested);
    // Stops here if flags are still in use, since the read below would then test something else.
    ASSERT_EQ(get_l2_flag_use(), 0);
    l2prod_struct l2{};
    openL2(file.c_str(), "p", &l2);
    EXPECT_EQ(readL2(&l2, l2.file_index, 0, -1, nullptr), 0);
    // A longitude of 200 is fatal in the tests above; here it is handed through because there are
    // no flags to check it against.
    EXPECT_EQ(l2.longitude[1], 200.0f);
    EXPECT_EQ(l2.l2_flags, nullptr);
    // The product itself is still read: switching off the flags affects only them and the range
    // check.
    EXPECT_EQ(l2.product_data[0][2], 3.0f);
    closeL2(&l2, l2.file_index);
    freeL2(&l2);
}

}  // namespace
