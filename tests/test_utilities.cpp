// The suite utilities: ISO dates, HDF4 element sizes, memory, the netCDF
// status check and a file's own product list.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "dataset_access.h"
#include "hdf4_builder.h"
#include "nc_builder.h"
#include "test_support.h"

// Under AddressSanitizer a failed calloc must come back as NULL, as it does
// without it, so that the failure report can be tested.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// The error stream without the sanitizer's own warning about the refused
// request (an ASan build prints it before handing back NULL).
std::string without_sanitizer_lines(const std::string &err) {
#if defined(__SANITIZE_ADDRESS__)
    // Copies the text line by line and leaves out lines that start with "==", the prefix of the
    // sanitizer's own messages. All other lines are kept in order with their newlines.
    std::string out;
    size_t pos = 0;
    while (pos < err.size()) {
        size_t end = err.find('\n', pos);
        // The end includes the newline. A last line without one ends at the end of the text, so
        // pos always moves forward and the loop stops.
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(pos, 2, "==") != 0) out += err.substr(pos, end - pos);
        pos = end;
    }
    return out;
#else
    return err;
#endif
}

// day is the day of the year and msec the milliseconds since midnight. Rows with status -1 expect
// -7 in all three.
struct iso_case {
    const char *text;
    int32_t status, year, day, msec;
};

TEST(Utilities, IsoDates) {
    // 03:04:05.678 is 3 * 3600 + 4 * 60 + 5 = 11045 seconds, hence 11045678. With +02:00 the time
    // becomes 01:04:05, or 3845000. 01:00 on 1 January 2024 at +03 is 22:00 the day before, so the
    // result moves to day 365 of 2023 with 79200000.
    const iso_case cases[] = {
        {"2024-01-02T03:04:05.678Z", 0, 2024, 2, 11045678},
        {"2024-01-02T03:04:05.678", 0, 2024, 2, 11045678},
        {"2024-01-02 03:04:05.678Z", 0, 2024, 2, 11045678},
        {"2024-01-02T03:04:05Z", 0, 2024, 2, 11045000},
        {"2024-01-02T03:04:05.6Z", 0, 2024, 2, 11045600},
        {"2024-01-02T03:04:05.678999Z", 0, 2024, 2, 11045678},  // beyond milliseconds: cut
        {"2024-12-31T23:59:59.999Z", 0, 2024, 366, 86399999},   // leap year
        {"2023-12-31T00:00:00Z", 0, 2023, 365, 0},
        {"2024-03-01T00:00:00Z", 0, 2024, 61, 0},
        {"2100-03-01T00:00:00Z", 0, 2100, 60, 0},  // a century is no leap year
        {"2000-03-01T00:00:00Z", 0, 2000, 61, 0},  // unless it divides by 400
        // UTC offsets: local time less the offset, across day and year ends.
        {"2024-01-02T03:04:05+02:00", 0, 2024, 2, 3845000},
        {"2024-01-02T03:04:05.5-0130", 0, 2024, 2, 16445500},
        {"2024-01-01T01:00:00+03", 0, 2023, 365, 79200000},
        {"2024-12-31T23:30:00-01:00", 0, 2025, 1, 1800000},
        {"2024-12-31T23:30:00-01:00x", -1, -7, -7, -7},
        {"2024-01-02T03:04:05+2:00", -1, -7, -7, -7},
        {"2024-01-02T03:04:05+24:00", -1, -7, -7, -7},
        {"2024-01-02T03:04:05Z+01:00", -1, -7, -7, -7},
        {"", -1, -7, -7, -7},
        {"2024-01-02", -1, -7, -7, -7},
        {"2024-13-02T00:00:00Z", -1, -7, -7, -7},
        {"2023-02-29T00:00:00Z", -1, -7, -7, -7},
        {"2024-01-02T24:00:00Z", -1, -7, -7, -7},
        {"2024-01-02T03:04:05.Z", -1, -7, -7, -7},
        {"2024-01-02T03:04:05Zx", -1, -7, -7, -7},
        {"2024-1-02T03:04:05Z", -1, -7, -7, -7},
        {"24-01-02T03:04:05Z", -1, -7, -7, -7},
        {"2024/01/02T03:04:05Z", -1, -7, -7, -7},
        {"garbage", -1, -7, -7, -7},
        {"2024-00-02T03:04:05Z", -1, -7, -7, -7},
        {"2024-01-00T03:04:05Z", -1, -7, -7, -7},
        {"2024-04-31T03:04:05Z", -1, -7, -7, -7},
        {"2024-01-02T03:60:05Z", -1, -7, -7, -7},
        {"2024-01-02T03:04:61Z", -1, -7, -7, -7},
        {" 2024-01-02T03:04:05Z", -1, -7, -7, -7},
        {"2024-01-02T03:04:05Z ", -1, -7, -7, -7},
        {"2024-01-02T03:04:05.678.9Z", -1, -7, -7, -7},
    };
    for (const iso_case &c : cases) {
        SCOPED_TRACE(c.text);
        // The outputs start at -7, a value no valid date gives, so the checks also prove that a
        // rejected text leaves them untouched.
        int32_t y = -7, d = -7, ms = -7;
        EXPECT_EQ(isodate2ydmsec(c.text, &y, &d, &ms), c.status);
        EXPECT_EQ(y, c.year);
        EXPECT_EQ(d, c.day);
        EXPECT_EQ(ms, c.msec);
    }
    int32_t y, d, ms;
    EXPECT_EQ(isodate2ydmsec(nullptr, &y, &d, &ms), -1);
}

// Covers both sides of the known type codes: 0, 7, 28 and -1 are not known types and must give
// size 0 rather than an error.
TEST(Utilities, HdfElementSizes) {
    const struct {
        int32_t type, size;
    } cases[] = {{3, 1},  {4, 1},  {5, 4},  {6, 8},  {20, 1}, {21, 1}, {22, 2}, {23, 2},
                 {24, 4}, {25, 4}, {26, 8}, {27, 8}, {0, 0},  {7, 0},  {28, 0}, {-1, 0}};
    for (const auto &c : cases) EXPECT_EQ(hdf_sizeof(c.type), c.size) << "type " << c.type;
}

TEST(Utilities, AllocateMemory) {
    // Zero bytes still give memory that can be released.
    void *none = allocateMemory(0, "nothing");
    ASSERT_NE(none, nullptr);
    free(none);
    auto *p = static_cast<unsigned char *>(allocateMemory(1000, "block"));
    ASSERT_NE(p, nullptr);
    // The block must come back zeroed over its full length, so callers can rely on cleared memory.
    EXPECT_EQ(std::vector<unsigned char>(p, p + 1000), std::vector<unsigned char>(1000, 0));
    free(p);

    // Half of the address range cannot be allocated, so the failure path runs. It ends the
    // process, which is why it needs a child.
    auto r = l2test::run_in_child([] { allocateMemory(SIZE_MAX / 2, "ds_id_prod"); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // This report goes to standard error with the byte count and the caller's label. The
    // sanitizer's warning shares that stream and is removed before the comparison.
    EXPECT_EQ(without_sanitizer_lines(r.err), "-E- allocateMemory - could not allocate " +
                                                  std::to_string(SIZE_MAX / 2) + " bytes for ds_id_prod\n");
}

TEST(Utilities, CheckErr) {
    // Runs in the test process itself: if success did not simply return, the whole test program
    // would end here.
    check_err(NC_NOERR, 12, "cache.cpp");  // returns
    auto r = l2test::run_in_child([] { check_err(NC_EBADTYPE, 321, "cache.cpp"); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    // Unlike allocateMemory, this check writes its message to standard output and leaves standard
    // error empty.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("-E- cache.cpp:321 - netCDF error: ") + nc_strerror(NC_EBADTYPE) + "\n");
}

// Gives each test its own temporary directory and one helper that turns getProdlist's results into
// a pair that can be compared.
class ProductList : public ::testing::Test {
   protected:
    std::string path(const char *name) const { return dir_ + "/" + name; }

    // The list and flag type getProdlist gives for a file.
    std::pair<std::string, int32_t> list_of(const std::string &p) {
        char *list = nullptr;
        // -7 is no expected type, so a type that was never set makes the comparison fail.
        int32_t type = -7;
        getProdlist(p.c_str(), &list, &type);
        EXPECT_NE(list, nullptr);
        // Guards the string constructor, which must not be given a null pointer; the EXPECT above
        // has already recorded the failure.
        std::string s = list ? list : "";
        free(list);
        return {s, type};
    }
    // Must stay declared before dir_, because members are initialised in order of declaration and
    // dir_ asks tmp_ for its path.
    const l2test::temp_dir tmp_;
    const std::string dir_ = tmp_.path();
};

TEST_F(ProductList, Netcdf) {
    const std::string with = path("with.nc"), without = path("without.nc");
    // The two files differ only in "l2_flags", so any difference between the results comes from
    // that variable.
    for (const std::string &p : {with, without}) {
        l2test::nc_builder b(p);
        b.dim("number_of_lines", 2);
        b.dim("pixels_per_line", 3);
        b.dim("bands", 2);
        b.dim("four", 1);
        const std::vector<std::string> lp = {"number_of_lines", "pixels_per_line"};
        const int geo = b.group("geophysical_data");
        b.var(geo, "chl", NC_FLOAT, lp);
        if (p == with) b.var(geo, "l2_flags", NC_SHORT, lp);
        b.var(geo, "rrs", NC_FLOAT, {"number_of_lines", "pixels_per_line", "bands"});
        // One dimension is too few and the four of "cube4" below are too many; neither may be
        // listed, while the three-dimensional "rrs" is.
        b.var(geo, "per_line", NC_FLOAT, {"number_of_lines"});
        b.var(geo, "cube4", NC_FLOAT, {"four", "number_of_lines", "pixels_per_line", "bands"});
        // These have the same shape as a real product, so only their names can keep them out of
        // the list.
        for (const char *skip : {"eng_qual", "s_flags", "nflag", "pixnum"}) b.var(geo, skip, NC_INT, lp);
        b.var(geo, "sst", NC_SHORT, lp);
        const int nav = b.group("navigation_data");
        // Lies in another group than the products and must not be listed.
        b.var(nav, "longitude", NC_FLOAT, lp);
    }
    EXPECT_EQ(list_of(with), std::make_pair(std::string("chl,rrs,sst"), int32_t(NC_SHORT)));
    // Without "l2_flags" the type falls back to NC_INT. Where the flags exist, their type is
    // reported but their name is not listed.
    EXPECT_EQ(list_of(without), std::make_pair(std::string("chl,rrs,sst"), int32_t(NC_INT)));
}

TEST_F(ProductList, Hdf4) {
    const std::string with = path("with.hdf"), without = path("without.hdf");
    for (const std::string &p : {with, without}) {
        l2test::hdf4_builder h(p);
        // The pixel count may be stored in any numeric type.
        if (p == with) {
            // The same width is stored once as an integer and once as a double. Both files must
            // list the same products, so the count has to be converted from the type it is stored
            // in.
            const int32_t pixels = 3;
            h.global_att("Pixels per Scan Line", HDF_INT32, 1, &pixels);
        } else {
            const double pixels = 3;
            h.global_att("Pixels per Scan Line", HDF_FLOAT64, 1, &pixels);
        }
        h.sds("chl", HDF_FLOAT32, {2, 3});
        h.sds("longitude", HDF_FLOAT32, {2, 3});
        if (p == with) h.sds("l2_flags", HDF_INT16, {2, 3});
        h.sds("rrs", HDF_FLOAT32, {2, 3, 2});
        // A single dimension cannot form lines of pixels, even though its size equals the pixel
        // count.
        h.sds("cntl_pt_cols", HDF_INT32, {3});
        h.sds("narrow", HDF_FLOAT32, {2, 2});  // not a row of pixels
        // This and "orb_vec" below have shapes that would pass for products, like "rrs" and "chl",
        // so they have to be excluded by name.
        h.sds("sen_mat", HDF_FLOAT32, {2, 3, 3});
        h.sds("orb_vec", HDF_FLOAT32, {2, 3});
        for (const char *skip : {"eng_qual", "s_flags", "nflag", "pixnum"}) h.sds(skip, HDF_INT32, {2, 3});
        h.sds("sst", HDF_INT16, {2, 3});
    }
    EXPECT_EQ(list_of(with), std::make_pair(std::string("chl,rrs,sst"), int32_t(HDF_INT16)));
    // The fallback flag type for HDF4 is HDF_INT32, the counterpart of NC_INT in the netCDF test.
    EXPECT_EQ(list_of(without), std::make_pair(std::string("chl,rrs,sst"), int32_t(HDF_INT32)));
}

}  // namespace
