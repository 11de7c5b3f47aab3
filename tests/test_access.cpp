// The dataset access layer over real HDF4 and netCDF4 files written by the
// fixture builders: look-ups, hyperslab reads, conversions, attributes.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "child.h"
#include "chunks/decoder.h"
#include "dataset_access.h"
#include "hdf4_builder.h"
#include "nc_builder.h"
#include "test_support.h"

namespace {

// The three sizes differ, so dimensions taken in the wrong order show up in shapes and values.
constexpr int kLines = 4, kPixels = 5, kBands = 3;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Two values beyond the range of every integer type read below, one on each side, then a NaN and a
// fraction; TypedReadsSaturate lists what each becomes.
const double kWide[4] = {1e10, -1e10, kNaN, 3.7};
const int16_t kTen[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
// Five characters without a terminating NUL. sizeof gives the stored count of 5, while a text read
// stops at the embedded NUL and yields "ab".
const char kNulText[] = {'a', 'b', '\0', 'c', 'd'};

std::vector<int16_t> chl_values() {
    std::vector<int16_t> v;
    for (int r = 0; r < kLines; ++r)
        for (int c = 0; c < kPixels; ++c) v.push_back(static_cast<int16_t>(r * 10 + c));
    return v;
}

std::vector<float> rrs_values() {
    std::vector<float> v;
    for (int r = 0; r < kLines; ++r)
        for (int c = 0; c < kPixels; ++c)
            for (int b = 0; b < kBands; ++b) v.push_back(static_cast<float>(r * 100 + c * 10 + b));
    return v;
}

// The same granule in both formats: "chl" int16 lines x pixels, "rrs" float
// lines x pixels x bands (chunked), "cube4" 4-D int8, "wide" 4 doubles;
// global text, double and 10-value attributes; "chl" has "units" and a float
// scale. netCDF keeps the data sets in "geophysical_data" and adds a string
// variable and a variable two groups down.
void write_netcdf(const std::string &path) {
    l2test::nc_builder b(path);
    b.dim("number_of_lines", kLines);
    b.dim("pixels_per_line", kPixels);
    b.dim("bands", kBands);
    b.dim("four", 2);
    b.dim("wide", 4);
    const int root = b.root();
    b.att_text(root, NC_GLOBAL, "title", "Test granule");
    // The fraction shows how a conversion to an integer rounds: the typed read below expects 41,
    // not 42.
    const double d = 41.75;
    b.att(root, NC_GLOBAL, "double_att", NC_DOUBLE, 1, &d);
    b.att(root, NC_GLOBAL, "ten", NC_SHORT, 10, kTen);
    b.att(root, NC_GLOBAL, "nul_text", NC_CHAR, sizeof kNulText, kNulText);
    b.att_string(root, NC_GLOBAL, "multi", {"first", "second"});

    const int geo = b.group("geophysical_data");
    auto chl = chl_values();
    auto rrs = rrs_values();
    // The dimensions were defined in the root and are found from inside the group.
    const int v = b.var(geo, "chl", NC_SHORT, {"number_of_lines", "pixels_per_line"}, chl.data());
    b.att_text(geo, v, "units", "mg m^-3");
    const float scale = 0.5f;
    b.att(geo, v, "scale_factor", NC_FLOAT, 1, &scale);
    // Chunks of 1 x 2 x 3 over 5 pixels make three chunks per line, the last one reaching past the
    // edge, so reading a row has to join pieces of several compressed chunks.
    b.var(geo, "rrs", NC_FLOAT, {"number_of_lines", "pixels_per_line", "bands"}, rrs.data(), {1, 2, 3}, 4);
    // 2 x 4 x 5 x 3 = 120 values, none of them zero, so a read that ought to be refused would
    // leave a visible 7 in a zeroed buffer.
    std::vector<int8_t> cube(2 * kLines * kPixels * kBands, 7);
    b.var(geo, "cube4", NC_BYTE, {"four", "number_of_lines", "pixels_per_line", "bands"}, cube.data());
    b.var(geo, "wide", NC_DOUBLE, {"wide"}, kWide);
    const char *names[kLines] = {"a", "b", "c", "d"};
    b.var(geo, "names", NC_STRING, {"number_of_lines"}, names);

    const int nav = b.group("navigation_data");
    // Two levels below the root, "hidden" is out of reach for a look-up that does not descend into
    // groups.
    const int deep = b.group("deep", nav);
    const int32_t hidden[kLines] = {11, 12, 13, 14};
    b.var(deep, "hidden", NC_INT, {"number_of_lines"}, hidden);
    // Closed explicitly because the destructor would swallow an error; the file must be complete
    // before the tests open it.
    b.close();
}

// Holds the same names and values as write_netcdf where both formats have them, so one table of
// expectations serves both. The data sets lie directly in the file, without a group, and the
// string and nested variables have no counterpart here.
void write_hdf4(const std::string &path) {
    l2test::hdf4_builder h(path);
    h.global_att_text("title", "Test granule");
    const double d = 41.75;
    h.global_att("double_att", HDF_FLOAT64, 1, &d);
    h.global_att("ten", HDF_INT16, 10, kTen);
    h.global_att("nul_text", l2test::HDF_CHAR8, sizeof kNulText, kNulText);
    auto chl = chl_values();
    auto rrs = rrs_values();
    const int32_t s = h.sds("chl", HDF_INT16, {kLines, kPixels}, chl.data());
    h.att_text(s, "units", "mg m^-3");
    const float scale = 0.5f;
    h.att(s, "scale_factor", HDF_FLOAT32, 1, &scale);
    h.sds("rrs", HDF_FLOAT32, {kLines, kPixels, kBands}, rrs.data(), {}, {1, 2, 3}, 4);
    std::vector<int8_t> cube(2 * kLines * kPixels * kBands, 7);
    h.sds("cube4", HDF_INT8, {2, kLines, kPixels, kBands}, cube.data());
    h.sds("wide", HDF_FLOAT64, {4}, kWide);
    h.close();
}

// What a test needs to run once per format. The type codes are those that getTypeDS reports for
// the stored data, which for HDF4 are the HDF_ codes.
struct format_case {
    const char *label;
    int32_t fftype;
    const char *file;
    int32_t int16_type;  // the format's code of 16-bit integers
    int32_t float_type;
};

// The order counts: tests that concern netCDF alone take kFormats[1].
const format_case kFormats[] = {
    {"HDF4", DS_FMT_HDF4, "granule.hdf", HDF_INT16, HDF_FLOAT32},
    {"netCDF4", DS_FMT_NETCDF4, "granule.nc", DS_INT16, DS_FLOAT32},
};

// Both files are written anew for each test into a directory of the fixture's own, so a test may
// add files or leave handles behind without disturbing the next.
class Access : public ::testing::Test {
   protected:
    void SetUp() override {
        write_hdf4(path("granule.hdf"));
        write_netcdf(path("granule.nc"));
    }
    std::string path(const char *name) const { return dir_ + "/" + name; }

    // The file handle and the container of the data sets.
    void open(const format_case &f, ds_handle *file, ds_handle *cont) {
        ASSERT_EQ(startDS(path(f.file).c_str(), f.fftype, 0, 0, file), 0);
        // A fresh file handle has no data set selected; -1 is also what the tests put in sid to
        // ask for a look-up by name.
        EXPECT_EQ(file->sid, -1);
        *cont = *file;
        // In HDF4 the container is the file itself. In netCDF its fid is the group's id, which
        // belongs to the same open, so the tests end the file handle and not the container.
        if (f.fftype == DS_FMT_NETCDF4) {
            ASSERT_EQ(nc_inq_ncid(file->fid, "geophysical_data", &cont->fid), NC_NOERR);
        }
    }

    // tmp_ has to be declared before dir_, which is initialized from it; members are built in the
    // order of declaration.
    const l2test::temp_dir tmp_;
    const std::string dir_ = tmp_.path();
};

// Outputs start at -7, a value no call here would deliver, so that a failed look-up can be seen to
// leave them alone.
TEST_F(Access, AbsentDataSetsAndAttributes) {
    for (const format_case &f : kFormats) {
        SCOPED_TRACE(f.label);
        ds_handle file, cont;
        open(f, &file, &cont);
        EXPECT_EQ(selectDS(cont, "nope"), -1);
        EXPECT_EQ(checkDS(file, "nope"), -1);
        int32_t dims[3] = {-7, -7, -7}, type = -7;
        EXPECT_EQ(getDimsDS(cont, "nope", dims, 3), -1);
        EXPECT_EQ(getTypeDS(cont, "nope", &type), -1);
        EXPECT_EQ(dims[0], -7);
        EXPECT_EQ(type, -7);
        const int32_t start[2] = {0, 0}, count[2] = {1, 1};
        int32_t buf = -7;
        EXPECT_NE(readDS(cont, "nope", start, nullptr, count, &buf), 0);
        EXPECT_NE(readDSTyped(cont, "nope", start, count, DS_INT32, &buf), 0);

        ds_handle chl = cont;
        chl.sid = selectDS(cont, "chl");
        ASSERT_NE(chl.sid, -1);
        // A negated fid together with a sid addresses the attributes of that data set, a plain
        // file handle those of the file.
        ds_handle chl_atts = {-cont.fid, chl.sid, f.fftype, 0};
        ds_handle no_sid = {-cont.fid, -1, f.fftype, 0};
        // The three kinds of owner: the file, a data set, and a data set's handle that names none.
        // A missing attribute has to fail alike for all of them.
        const ds_handle owners[] = {file, chl_atts, no_sid};
        for (const ds_handle &o : owners) {
            double dest[2] = {-7, -7};
            int32_t t = -7, n = -7;
            EXPECT_EQ(findAttr(o, "nope"), -1);
            EXPECT_NE(readAttr(o, "nope", dest), 0);
            EXPECT_EQ(readAttrTyped(o, "nope", DS_FLOAT64, 2, dest), -1);
            EXPECT_EQ(readAttrStr(o, "nope"), nullptr);
            EXPECT_EQ(infoAttr(o, "nope", &t, &n), -1);
            EXPECT_EQ(dest[0], -7);
            EXPECT_EQ(dest[1], -7);
            EXPECT_EQ(t, -7);
            EXPECT_EQ(n, -7);
        }
        // "units" belongs to the data set, not to the file, and needs the data set.
        EXPECT_EQ(findAttr(file, "units"), -1);
        EXPECT_GE(findAttr(chl_atts, "units"), 0);
        EXPECT_EQ(findAttr(no_sid, "units"), -1);
        // Access to the data set ends before the file does.
        EXPECT_EQ(endaccessDS(chl), 0);
        EXPECT_EQ(endDS(file), 0);
    }
}

// One hyperslab and its values in storage order, last dimension fastest. Slots beyond the data
// set's rank are 0 and carry no meaning; the product of the counts within the rank equals
// values.size().
struct slab_case {
    const char *name;
    int32_t start[3];
    int32_t count[3];
    std::vector<double> values;
};

// Reads each slab through a selected id and again by name, in the stored type and converted to
// double, and expects the same values from all of these ways.
TEST_F(Access, HyperslabReadsInStoredType) {
    const slab_case cases[] = {
        {"chl", {2, 0, 0}, {1, kPixels, 0}, {20, 21, 22, 23, 24}},  // one row
        {"chl", {1, 3, 0}, {2, 2, 0}, {13, 14, 23, 24}},            // a block
        {"rrs", {1, 2, 1}, {2, 2, 1}, {121, 131, 221, 231}},        // a 3-D slice
        {"rrs", {3, 4, 0}, {1, 1, kBands}, {340, 341, 342}},        // the last pixel
        {"rrs", {0, 0, 2}, {1, kPixels, 1}, {2, 12, 22, 32, 42}},   // one band of a row
    };
    for (const format_case &f : kFormats) {
        SCOPED_TRACE(f.label);
        ds_handle file, cont;
        open(f, &file, &cont);
        for (const slab_case &c : cases) {
            SCOPED_TRACE(c.name);
            ds_handle ds = cont;
            ds.sid = selectDS(cont, c.name);
            ASSERT_NE(ds.sid, -1);
            int32_t type = -1;
            ASSERT_EQ(getTypeDS(ds, c.name, &type), 0);
            // The reported code decides how the raw bytes are taken apart below: 4 bytes per
            // float, 2 per 16-bit integer.
            const bool is_float = type == f.float_type;
            EXPECT_TRUE(is_float || type == f.int16_type);
            for (bool by_name : {false, true}) {
                ds_handle h = ds;
                // Without a sid, the read has to find the data set by the name it is given.
                if (by_name) h.sid = -1;
                unsigned char buf[64];
                // The largest slab has five values, 20 bytes at most, so marked bytes remain
                // behind each of them.
                std::memset(buf, 0xEE, sizeof buf);
                const int64_t reads = ds_read_count();
                ASSERT_EQ(readDS(h, c.name, c.start, nullptr, c.count, buf), 0);
                // The counter rises by exactly one, also when the data set had to be looked up by
                // name first.
                EXPECT_EQ(ds_read_count(), reads + 1);
                const size_t n = c.values.size(), size = is_float ? 4 : 2;
                for (size_t i = 0; i < n; ++i) {
                    double got;
                    if (is_float) {
                        float v;
                        // Copied rather than cast, since a byte buffer need not be aligned for the
                        // type.
                        std::memcpy(&v, buf + 4 * i, 4);
                        got = v;
                    } else {
                        int16_t v;
                        std::memcpy(&v, buf + 2 * i, 2);
                        got = v;
                    }
                    EXPECT_EQ(got, c.values[i]) << "value " << i;
                }
                // The first byte after the slab: for a row of five 16-bit values that is byte 10.
                EXPECT_EQ(buf[n * size], 0xEE) << "written past the slab";

                // The same slab converted to double.
                double conv[16];
                ASSERT_EQ(readDSTyped(h, c.name, c.start, c.count, DS_FLOAT64, conv), 0);
                // Double holds every 16-bit integer and float exactly, so the vectors can be
                // compared with ==.
                EXPECT_EQ(std::vector<double>(conv, conv + n), c.values);
            }
            EXPECT_EQ(endaccessDS(ds), 0);
        }
        EXPECT_EQ(endDS(file), 0);
    }
}

// Expectations are kept as double, which represents the limits of all the integer types used here
// exactly.
struct convert_case {
    int32_t dest_type;
    std::vector<double> expect;  // as read back from the destination type
};

// Converting the four values of "wide" clamps to the limits of an integer type, turns NaN into 0
// and cuts the fraction: for DS_UINT8, 1e10 gives 255, -1e10 gives 0 and 3.7 gives 3. DS_FLOAT32
// has room for all of them and keeps the NaN.
TEST_F(Access, TypedReadsSaturate) {
    const convert_case cases[] = {
        {DS_INT16, {32767, -32768, 0, 3}},
        {DS_UINT8, {255, 0, 0, 3}},
        {DS_INT32, {2147483647, -2147483648.0, 0, 3}},
        {DS_FLOAT32, {1e10, -1e10, kNaN, 3.7}},
    };
    for (const format_case &f : kFormats) {
        SCOPED_TRACE(f.label);
        ds_handle file, cont;
        open(f, &file, &cont);
        ds_handle ds = cont;
        ds.sid = selectDS(cont, "wide");
        ASSERT_NE(ds.sid, -1);
        const int32_t start[1] = {0}, count[1] = {4};
        for (const convert_case &c : cases) {
            SCOPED_TRACE(c.dest_type);
            unsigned char buf[32];
            ASSERT_EQ(readDSTyped(ds, "wide", start, count, c.dest_type, buf), 0);
            for (size_t i = 0; i < 4; ++i) {
                double got = 0;
                // The buffer is untyped; the destination code tells how to read each value back.
                switch (c.dest_type) {
                    case DS_INT16:
                        got = reinterpret_cast<int16_t *>(buf)[i];
                        break;
                    case DS_UINT8:
                        got = buf[i];
                        break;
                    case DS_INT32:
                        got = reinterpret_cast<int32_t *>(buf)[i];
                        break;
                    case DS_FLOAT32:
                        got = reinterpret_cast<float *>(buf)[i];
                        break;
                }
                // NaN compares unequal to itself, so it needs a test of its own.
                if (std::isnan(c.expect[i]))
                    EXPECT_TRUE(std::isnan(got));
                else
                    EXPECT_FLOAT_EQ(static_cast<float>(got), static_cast<float>(c.expect[i]))
                        << "value " << i;
            }
        }
        // A slab outside the data set is refused before anything is sized from it.
        const int32_t far_count[1] = {1 << 30};
        // Room for a single value, while the request names 2^30 of them in a data set of 4.
        int16_t one;
        EXPECT_NE(readDSTyped(ds, "wide", start, far_count, DS_INT16, &one), 0);
        endDS(file);
    }
}

// getDimsDS returns the true rank even if the caller's array is shorter, and fills just the part
// that fits: a capacity of 3 for the 2 x 4 x 5 x 3 cube gives 2, 4, 5 and returns 4.
TEST_F(Access, RankBeyondCapacity) {
    for (const format_case &f : kFormats) {
        SCOPED_TRACE(f.label);
        ds_handle file, cont;
        open(f, &file, &cont);
        int32_t dims[4] = {-7, -7, -7, -7};
        EXPECT_EQ(getDimsDS(cont, "cube4", dims, 3), 4);
        EXPECT_EQ(dims[0], 2);
        EXPECT_EQ(dims[1], kLines);
        EXPECT_EQ(dims[2], kPixels);
        // The fourth slot lies beyond the capacity passed in and keeps its mark.
        EXPECT_EQ(dims[3], -7);
        // A capacity of 0 still returns the rank.
        EXPECT_EQ(getDimsDS(cont, "cube4", dims, 0), 4);

        ds_handle ds = cont;
        ds.sid = selectDS(cont, "cube4");
        int32_t d2[3] = {0, 0, 0};
        EXPECT_EQ(getDimsDS(ds, nullptr, d2, 3), 4);  // by the selected id
        EXPECT_EQ(d2[2], kPixels);
        // Four dimensions are more than a read supports.
        const int32_t start[4] = {0, 0, 0, 0}, count[4] = {1, 1, 1, 1};
        int8_t v = 0;
        EXPECT_NE(readDS(ds, "cube4", start, nullptr, count, &v), 0);
        // The cube holds 7 throughout, so a remaining 0 shows that no value was delivered.
        EXPECT_EQ(v, 0);
        endDS(file);
    }
}

// Covers the three ways to read an attribute: readAttrStr for text, readAttr for raw values in the
// stored type, and readAttrTyped for numbers converted and limited to the caller's capacity.
TEST_F(Access, GlobalAndDataSetAttributes) {
    for (const format_case &f : kFormats) {
        SCOPED_TRACE(f.label);
        ds_handle file, cont;
        open(f, &file, &cont);
        ds_handle chl = {-cont.fid, selectDS(cont, "chl"), f.fftype, 0};
        ASSERT_NE(chl.sid, -1);

        char *text = readAttrStr(file, "title");
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "Test granule");
        // The text was allocated for the caller, who releases it with free().
        free(text);
        text = readAttrStr(chl, "units");
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "mg m^-3");
        free(text);
        text = readAttrStr(file, "nul_text");  // the text ends at an embedded NUL
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "ab");
        free(text);
        EXPECT_EQ(readAttrStr(chl, "scale_factor"), nullptr);  // not text

        int32_t type = -1, count = -1;
        ASSERT_EQ(infoAttr(chl, "scale_factor", &type, &count), 0);
        // infoAttr answers in DS_ codes for both formats, so no column of kFormats is needed here.
        EXPECT_EQ(type, DS_FLOAT32);
        EXPECT_EQ(count, 1);
        ASSERT_EQ(infoAttr(file, "ten", &type, &count), 0);
        EXPECT_EQ(type, DS_INT16);
        EXPECT_EQ(count, 10);
        ASSERT_EQ(infoAttr(file, "title", &type, &count), 0);
        EXPECT_EQ(type, DS_CHAR);
        // "Test granule" has 12 characters; no terminating NUL is counted.
        EXPECT_EQ(count, 12);
        float scale = 0;
        EXPECT_EQ(readAttr(chl, "scale_factor", &scale), 0);
        EXPECT_EQ(scale, 0.5f);
        // readAttr takes no capacity, so the array must have room for all ten values in their
        // stored type.
        int16_t ten[10] = {};
        EXPECT_EQ(readAttr(file, "ten", ten), 0);
        EXPECT_EQ(ten[9], 10);

        // Converted and clamped reads.
        int32_t i32[3] = {-7, -7, -7};
        // The result is the number of values delivered. With a capacity of 1 nothing after the
        // first slot is touched, which the -7 behind it proves.
        EXPECT_EQ(readAttrTyped(file, "double_att", DS_INT32, 1, i32), 1);
        EXPECT_EQ(i32[0], 41);
        EXPECT_EQ(i32[1], -7);
        EXPECT_EQ(readAttrTyped(file, "ten", DS_INT32, 1, i32), 1);
        EXPECT_EQ(i32[0], 1);
        EXPECT_EQ(i32[1], -7);
        float f32[12];
        std::fill(f32, f32 + 12, -7.0f);
        // A capacity above the stored count delivers the ten values there are and leaves the slots
        // from index 10 on as they were.
        EXPECT_EQ(readAttrTyped(file, "ten", DS_FLOAT32, 12, f32), 10);
        EXPECT_EQ(f32[9], 10.0f);
        EXPECT_EQ(f32[10], -7.0f);
        EXPECT_EQ(readAttrTyped(file, "title", DS_INT32, 3, i32), -1);  // text is not a number
        // Still the 1 from the read of "ten" above: the refused read wrote nothing.
        EXPECT_EQ(i32[0], 1);
        endDS(file);
    }
}

TEST_F(Access, Hdf4ByteOrderModifiers) {
    // A little-endian number type is reported and read as its base type.
    constexpr int32_t kLittleEndian = 0x4000;
    const std::string p = path("le.hdf");
    // Each value changes when its bytes are swapped (-2 would read as -257, 300 as 11265), so a
    // wrong byte order cannot go unnoticed.
    const int16_t values[3] = {-2, 300, 7};
    {
        // The block ends the builder's life, and with it closes the file, before startDS opens it.
        l2test::hdf4_builder h(p);
        h.sds("le", kLittleEndian | HDF_INT16, {3}, values);
    }
    ds_handle file;
    ASSERT_EQ(startDS(p.c_str(), DS_FMT_HDF4, 0, 0, &file), 0);
    EXPECT_EQ(checkDS(file, "le"), 0);
    ds_handle ds = file;
    ds.sid = selectDS(file, "le");
    int32_t type = -1;
    EXPECT_EQ(getTypeDS(ds, "le", &type), 0);
    // The byte-order bit is gone from the reported type, which lets hdf_sizeof and the comparison
    // work with the plain code.
    EXPECT_EQ(type, HDF_INT16);
    EXPECT_EQ(hdf_sizeof(type), 2);
    int16_t got[3] = {};
    const int32_t start[1] = {0}, count[1] = {3};
    ASSERT_EQ(readDS(ds, "le", start, nullptr, count, got), 0);
    EXPECT_EQ(std::vector<int16_t>(got, got + 3), std::vector<int16_t>(values, values + 3));
    int32_t wide[3] = {};
    ASSERT_EQ(readDSTyped(ds, "le", start, count, DS_INT32, wide), 0);
    EXPECT_EQ(wide[0], -2);
    EXPECT_EQ(endaccessDS(ds), 0);
    EXPECT_EQ(endDS(file), 0);
}

// Cases that exist in netCDF alone: string attributes and variables, and data sets in nested
// groups.
TEST_F(Access, NetcdfStringsAndGroups) {
    ds_handle file, cont;
    open(kFormats[1], &file, &cont);

    // The first value of a string attribute is its text; strings are not numbers.
    char *text = readAttrStr(file, "multi");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "first");
    free(text);
    int32_t i32 = -7;
    EXPECT_EQ(readAttrTyped(file, "multi", DS_INT32, 1, &i32), -1);
    // The raw read refuses strings as well, and the integer keeps its mark after both attempts.
    EXPECT_NE(readAttr(file, "multi", &i32), 0);
    EXPECT_EQ(i32, -7);

    // A string variable is refused by both reads.
    ds_handle names = cont;
    names.sid = selectDS(cont, "names");
    ASSERT_NE(names.sid, -1);
    int32_t type = -1;
    EXPECT_EQ(getTypeDS(names, "names", &type), 0);
    EXPECT_EQ(type, NC_STRING);
    const int32_t start[1] = {0}, count[1] = {1};
    // A string read would store pointers here; they stay null if the refusal comes before anything
    // is delivered.
    char *slot[2] = {nullptr, nullptr};
    EXPECT_NE(readDS(names, "names", start, nullptr, count, slot), 0);
    EXPECT_NE(readDSTyped(names, "names", start, count, DS_INT32, slot), 0);
    EXPECT_EQ(slot[0], nullptr);

    // checkDS and the name look-ups search the groups below the container;
    // selectDS looks in the container only.
    EXPECT_EQ(checkDS(file, "chl"), 0);
    EXPECT_EQ(checkDS(file, "hidden"), 0);
    // "hidden" lies under "navigation_data", beside the container and not below it, so a search
    // that starts at the container must miss it.
    EXPECT_EQ(checkDS(cont, "hidden"), -1);
    EXPECT_EQ(selectDS(file, "chl"), -1);
    int32_t dims[2] = {0, 0};
    // The file handle has no sid, so the name alone leads to the variable two groups down.
    EXPECT_EQ(getDimsDS(file, "hidden", dims, 2), 1);
    EXPECT_EQ(dims[0], kLines);
    int32_t hidden[2] = {0, 0};
    // Two values from index 2 of {11, 12, 13, 14}: 13 and 14.
    const int32_t st[1] = {2}, ct[1] = {2};
    EXPECT_EQ(readDS(file, "hidden", st, nullptr, ct, hidden), 0);
    EXPECT_EQ(hidden[0], 13);
    EXPECT_EQ(hidden[1], 14);
    endDS(file);
}

// Selecting a variable enlarges its chunk cache when one row of chunks would not fit, and leaves
// it alone otherwise.
TEST_F(Access, NetcdfChunkCacheHoldsARowOfChunks) {
    // The cache of the variables that netCDF-C decodes (ours turn it off).
    l2::chunks::set_decoder_enabled(false);
    // Nothing is written, so the file stays small whatever the shape.
    const std::string p = path("chunks.nc");
    {
        l2test::nc_builder b(p);
        b.dim("number_of_lines", 4);
        b.dim("pixels_per_line", 4000);
        b.dim("bands", 1000);
        b.var(b.root(), "wide_rows", NC_FLOAT, {"number_of_lines", "pixels_per_line", "bands"}, nullptr,
              {1, 1000, 1000}, 1);  // 4 chunks of 4 MB across a row
        // A row here is 40 chunks of 400 bytes, 16,000 bytes in all.
        b.var(b.root(), "narrow", NC_FLOAT, {"number_of_lines", "pixels_per_line"}, nullptr, {1, 100}, 1);
    }
    ds_handle file;
    ASSERT_EQ(startDS(p.c_str(), DS_FMT_NETCDF4, 0, 0, &file), 0);
    struct cache {
        size_t size, nelems;
        float preemption;
    };
    // Asks netCDF-C directly about the open file, whose id is the handle's fid.
    auto cache_of = [&](const char *name) {
        int var;
        cache c{};
        EXPECT_EQ(nc_inq_varid(file.fid, name, &var), NC_NOERR);
        EXPECT_EQ(nc_get_var_chunk_cache(file.fid, var, &c.size, &c.nelems, &c.preemption), NC_NOERR);
        return c;
    };
    // Taken before selectDS, because selecting is the step that changes the cache.
    const cache wide0 = cache_of("wide_rows"), narrow0 = cache_of("narrow");
    ASSERT_NE(selectDS(file, "wide_rows"), -1);
    ASSERT_NE(selectDS(file, "narrow"), -1);
    const cache wide = cache_of("wide_rows"), narrow = cache_of("narrow");
    // One row is 4000 / 1000 = 4 chunks, each of 1000 x 1000 floats of 4 bytes: 16,000,000 bytes.
    // With less, chunks would be evicted and decompressed again while successive pieces of a row
    // are read.
    EXPECT_GE(wide.size, 4u * 1000 * 1000 * 4);
    EXPECT_GE(wide.size, wide0.size);
    EXPECT_GE(wide.nelems, wide0.nelems);
    EXPECT_EQ(narrow.size, narrow0.size);  // one row already fits the default
    EXPECT_EQ(narrow.nelems, narrow0.nelems);
    endDS(file);
    // The switch belongs to no object of this test, so it has to be turned back on by hand.
    l2::chunks::set_decoder_enabled(true);
}

TEST_F(Access, ClosingForgetsWhatItKnewOfDataSets) {
    // Two files whose variable 0 differs in type and rank: after the first is
    // closed, a read of the second by id must not use what the first had.
    const std::string a = path("a.nc"), b = path("b.nc");
    {
        l2test::nc_builder nb(a);
        nb.dim("x", 2);
        const int16_t v[2] = {1, 2};
        // Variable 0 of the first file is 16-bit with one dimension; that of the second is float
        // with three.
        nb.var(nb.root(), "v", NC_SHORT, {"x"}, v);
    }
    {
        l2test::nc_builder nb(b);
        nb.dim("x", 2);
        nb.dim("y", 2);
        nb.dim("z", 2);
        const float v[8] = {0, 1, 2, 3, 4, 5, 6, 7};
        nb.var(nb.root(), "v", NC_FLOAT, {"x", "y", "z"}, v);
    }
    ds_handle fa, fb;
    ASSERT_EQ(startDS(a.c_str(), DS_FMT_NETCDF4, 0, 0, &fa), 0);
    // Selecting and reading here give the access layer the chance to remember this variable's type
    // and rank.
    fa.sid = selectDS(fa, "v");
    int16_t s[2];
    const int32_t st1[1] = {0}, ct1[1] = {2};
    ASSERT_EQ(readDS(fa, "v", st1, nullptr, ct1, s), 0);
    EXPECT_EQ(s[1], 2);
    EXPECT_EQ(endDS(fa), 0);

    ASSERT_EQ(startDS(b.c_str(), DS_FMT_NETCDF4, 0, 0, &fb), 0);
    fb.sid = fa.sid;  // same variable id, never selected in this file
    float v[2] = {-1, -1};
    // In a 2 x 2 x 2 cube, {1, 1, 0} is element 1 * 4 + 1 * 2 + 0 = 6, and the two values from
    // there are 6 and 7. A remembered 16-bit type or rank of 1 would give something else.
    const int32_t st3[3] = {1, 1, 0}, ct3[3] = {1, 1, 2};
    ASSERT_EQ(readDS(fb, "v", st3, nullptr, ct3, v), 0);
    EXPECT_EQ(v[0], 6.0f);
    EXPECT_EQ(v[1], 7.0f);
    endDS(fb);
}

// A file started while it is started already (the tool describes a granule
// that the reader has open) shares the open: one SDstart or nc_open, and the
// file stays readable until its last end.
TEST_F(Access, ASecondStartOfAFileSharesItsOpen) {
    for (const format_case &f : kFormats) {
        SCOPED_TRACE(f.label);
        char *list = nullptr;
        int32_t flags_type = 0;
        ASSERT_EQ(getProdlist(path(f.file).c_str(), &list, &flags_type), 0);
        // The list is the caller's to free; here only the call's success matters.
        free(list);
        ds_handle first, first_cont, second, second_cont;
        open(f, &first, &first_cont);
        open(f, &second, &second_cont);
        // Equal ids show that the second start did not open the file again.
        EXPECT_EQ(second.fid, first.fid);
        ASSERT_EQ(endDS(first), 0);
        // Selected after the first end, so this works only if that end left the shared open in
        // place.
        second_cont.sid = selectDS(second_cont, "chl");
        ASSERT_NE(second_cont.sid, -1);
        int16_t v[kPixels];
        const int32_t start[2] = {1, 0}, count[2] = {1, kPixels};
        ASSERT_EQ(readDS(second_cont, "chl", start, nullptr, count, v), 0);
        EXPECT_EQ(v[2], 12);
        // The last access is given up before the last end closes the file.
        endaccessDS(second_cont);
        ASSERT_EQ(endDS(second), 0);
        // Ended for good: a new start opens the file afresh and reads it.
        ds_handle again, again_cont;
        open(f, &again, &again_cont);
        again_cont.sid = selectDS(again_cont, "chl");
        ASSERT_EQ(readDS(again_cont, "chl", start, nullptr, count, v), 0);
        EXPECT_EQ(v[4], 14);
        endaccessDS(again_cont);
        endDS(again);
    }
}

// What the reader asks of a file's format, answered by the file's backend.
TEST_F(Access, FormatQueries) {
    const std::string text = path("notes.txt");
    std::ofstream(text) << "just some text\n";
    EXPECT_EQ(formatDS(path("granule.hdf").c_str()), DS_FMT_HDF4);
    EXPECT_EQ(formatDS(path("granule.nc").c_str()), DS_FMT_NETCDF4);
    EXPECT_EQ(formatDS(text.c_str()), DS_FMT_NETCDF4);  // whatever is not HDF4; its start says what it is

    for (const format_case &f : kFormats) {
        SCOPED_TRACE(f.label);
        // Groups, named dimensions and default fills are expected from the netCDF file alone; the
        // expectations below branch on this.
        const bool nc = f.fftype == DS_FMT_NETCDF4;
        ds_handle file, cont;
        open(f, &file, &cont);
        EXPECT_EQ(groupDS(file, "geophysical_data") >= 0, nc);
        EXPECT_EQ(groupDS(file, "no_such_group"), -1);
        int64_t len = -7;
        EXPECT_EQ(dimDS(file, "number_of_lines", &len), nc ? 0 : -1);
        // A failed query leaves len at its mark.
        EXPECT_EQ(len, nc ? kLines : -7);
        EXPECT_EQ(dimDS(file, "no_such_dimension", &len), -1);

        int64_t size = -1;
        // typeSizeDS takes the format's own code, and normTypeDS below maps that code to the
        // common DS_ one.
        EXPECT_EQ(typeSizeDS(cont, f.int16_type, &size), 0);
        EXPECT_EQ(size, 2);
        EXPECT_EQ(typeSizeDS(cont, f.float_type, &size), 0);
        EXPECT_EQ(size, 4);

        EXPECT_EQ(normTypeDS(f.fftype, f.int16_type), DS_INT16);
        EXPECT_EQ(normTypeDS(f.fftype, f.float_type), DS_FLOAT32);
        int64_t fill = 0;
        // Takes a common DS_ code. A default is given for 16-bit integers in netCDF, none for
        // HDF4, and none for floats in either format.
        EXPECT_EQ(defaultFillDS(f.fftype, DS_INT16, &fill), nc ? 0 : -1);
        if (nc) {
            EXPECT_EQ(fill, NC_FILL_SHORT);
        }
        EXPECT_EQ(defaultFillDS(f.fftype, DS_FLOAT32, &fill), -1);
        endDS(file);
    }
    // HDF4 text is DS_CHAR whether signed or not; types outside the codes are 0.
    EXPECT_EQ(normTypeDS(DS_FMT_HDF4, l2test::HDF_CHAR8), DS_CHAR);
    EXPECT_EQ(normTypeDS(DS_FMT_HDF4, 3), DS_CHAR);  // unsigned char
    EXPECT_EQ(normTypeDS(DS_FMT_HDF4, 99), 0);
    EXPECT_EQ(normTypeDS(DS_FMT_NETCDF4, NC_STRING), 0);
    int64_t size = -1;
    // No file stands behind this handle: for HDF4 the size follows from the code alone.
    const ds_handle hdf = {0, -1, DS_FMT_HDF4, 0};
    EXPECT_EQ(typeSizeDS(hdf, 99, &size), 0);
    EXPECT_EQ(size, 0);  // not known, not an error
    // netCDF asks the file for a type that is not atomic, and hands on its status.
    ds_handle file, cont;
    open(kFormats[1], &file, &cont);
    EXPECT_EQ(typeSizeDS(file, NC_STRING, &size), 0);
    // A netCDF string is held in memory as a pointer, and that is the size reported.
    EXPECT_EQ(size, static_cast<int64_t>(sizeof(char *)));
    EXPECT_EQ(typeSizeDS(file, 4711, &size), NC_EBADTYPE);
    endDS(file);
}

// startDS does not return when it cannot open a file: it prints one line to standard output and
// ends the process with status 1. Each attempt therefore runs in a child process whose output and
// status are examined afterwards.
TEST_F(Access, StartOnAFileOfNeitherFormatEnds) {
    const std::string p = path("notes.txt");
    std::ofstream(p) << "just some text\n";
    const struct {
        int32_t fftype;
        const char *format;
    } cases[] = {{DS_FMT_HDF4, "HDF4"}, {DS_FMT_NETCDF4, "netCDF4"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        auto r = l2test::run_in_child([&] {
            ds_handle ds;
            startDS(p.c_str(), c.fftype, 0, 0, &ds);
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        const std::string expect =
            "-E- access\\.cpp:[0-9]+ - startDS - could not open \"" + p + "\" as " + c.format + ": [^\n]+\n";
        // regex_match needs the whole output to fit, so anything beyond the one message fails. The
        // pattern leaves the source line number and the library's reason open, but the reason must
        // not be empty.
        EXPECT_TRUE(std::regex_match(r.out, std::regex(expect))) << r.out;
    }
    // The library's own reason appears for netCDF.
    auto r = l2test::run_in_child([&] {
        ds_handle ds;
        startDS(p.c_str(), DS_FMT_NETCDF4, 0, 0, &ds);
    });
    // The leading colon and the newline pin the library's text to the end of the message.
    EXPECT_NE(r.out.find(std::string(": ") + nc_strerror(NC_ENOTNC) + "\n"), std::string::npos) << r.out;
}

}  // namespace
