// Values a reader must not get wrong on unusual granules: data sets that share
// a name, 32-bit fill values, row caches shared by several files, reads of a
// closed file and coverage times that cannot be read.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "open_granules.h"
#include "readL2scan.h"
#include "test_support.h"

using namespace opentest;

namespace {

// Copies n values out of a plain buffer so that a whole row can be compared with a vector in one
// EXPECT_EQ. The caller must make sure that p has at least n elements, since nothing here checks
// it.
template <typename T>
std::vector<T> row_of(const T *p, int n) {
    return std::vector<T>(p, p + n);
}

// Cell values base, base + 1, ... of a lines x pixels data set in type T.
template <typename T>
std::vector<T> cells_from(const hdf_granule &g, int64_t base) {
    // The sum is formed in 64 bits and converted last, so the same sequence serves integer and
    // floating types alike. The caller keeps base plus the cell count within T: for int16_t with
    // base 1000 and 3 x 50 cells the last value is 1149.
    std::vector<T> v(g.cells());
    for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<T>(base + static_cast<int64_t>(k));
    return v;
}

}  // namespace

// ---- Two data sets of one name -----------------------------------------------

// HDF4 allows two data sets of one name; the reader uses the first one, as the
// selection by name does, for its type as well as its values.
TEST(DuplicateNames, FlagsTypeAndValuesComeFromTheFirstDataSet) {
    // Stored in native byte order, a data set is read without conversion,
    // straight into the caller's buffer, where a sanitizer sees an overrun.
    constexpr int32_t kNativeFloat64 = 0x1000 | HDF_FLOAT64;
    // One order of two number types under the same name. opens tells whether openL2 should accept
    // the file, which depends on the type of the first data set alone.
    struct dup_case {
        const char *what;
        int32_t first, second;
        bool opens;
    };
    // The two types differ in each case, so a reader that took the type from one data set and the
    // values from the other would show it. The last case pairs an unusable first type with a
    // usable second one: the open must fail although an int32 data set of that name exists.
    const dup_case cases[] = {
        {"32-bit, then 64-bit", HDF_INT32, HDF_FLOAT64, true},
        {"16-bit, then 32-bit", HDF_INT16, HDF_INT32, true},
        {"64-bit, then 32-bit", kNativeFloat64, HDF_INT32, false},
    };
    for (const dup_case &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        const std::string path = dir.file("dup.hdf");
        {
            hdf_granule g(path, 3, 50);
            const auto first16 = cells_from<int16_t>(g, 1000);
            const auto first32 = cells_from<int32_t>(g, 1000);
            const auto first64 = cells_from<double>(g, 1000);
            // Picks the array whose element type fits c.first. The last branch is reached by
            // kNativeFloat64, which has the extra 0x1000 bit and so does not equal HDF_FLOAT64.
            const void *first = c.first == HDF_INT16   ? static_cast<const void *>(first16.data())
                                : c.first == HDF_INT32 ? static_cast<const void *>(first32.data())
                                                       : static_cast<const void *>(first64.data());
            g.h.sds("l2_flags", c.first, {g.lines, g.pixels}, first);
            const auto second32 = cells_from<int32_t>(g, 5000);
            const auto second64 = cells_from<double>(g, 5000);
            // The second data set counts from 5000, so a read from the wrong one would give 5100
            // where 1100 is expected.
            g.h.sds("l2_flags", c.second, {g.lines, g.pixels},
                    c.second == HDF_INT32 ? static_cast<const void *>(second32.data())
                                          : static_cast<const void *>(second64.data()));
        }
        // The product list names the flags' type of the first one.
        char *list = nullptr;
        int32_t type = -1;
        ASSERT_EQ(getProdlist(path.c_str(), &list, &type), 0);
        // The mask drops the byte order bit and keeps the plain type: 0x1006 becomes 6 for the
        // native 64-bit case, the same number that the openL2 message reports below.
        EXPECT_EQ(type, c.first & 0xFF);
        free(list);

        // Runs in a child because openL2 ends the process in the rejected case. The flags come
        // back as printed text, since memory written by the child is not seen by the parent.
        const auto r = l2test::run_in_child([&] {
            l2prod_struct l2{};
            openL2(path.c_str(), "chlor_a", &l2);
            readL2(&l2, l2.file_index, 2, -1, nullptr);
            // The first flag words of line 2: 1000 + 100, 1000 + 101, ...
            for (int p = 0; p < 5; ++p) std::printf("%d ", l2.l2_flags[p]);
        });
        ASSERT_TRUE(r.exited) << r.err;
        if (c.opens) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "1100 1101 1102 1103 1104 ");
        } else {
            // The message is expected on standard output, and the flag loop must not have printed
            // anything after it.
            EXPECT_EQ(r.status, 1);
            expect_located(r.out, "open.cpp",
                           "openL2 - l2_flags has number type 6; 16- or 32-bit integers are required.\n");
        }
    }
}

// The same rule for an ordinary product: the first "chl" is int16 counting from 0, the second
// float counting from 500. The name must appear once in the list, and the values must come from
// the int16 data set.
TEST(DuplicateNames, ProductsAreListedOnceAndReadFromTheFirst) {
    temp_dir dir;
    const std::string path = dir.file("dup.hdf");
    {
        hdf_granule g(path);
        g.product("chl", HDF_INT16);  // 0, 1, 2, ...
        const auto second = cells_from<float>(g, 500);
        g.h.sds("chl", HDF_FLOAT32, {g.lines, g.pixels}, second.data());
    }
    char *list = nullptr;
    int32_t type = -1;
    ASSERT_EQ(getProdlist(path.c_str(), &list, &type), 0);
    EXPECT_STREQ(list, "chlor_a,chl");
    free(list);

    l2prod_struct *l2 = fresh_record();
    // No product list is given, and the record then holds both listed products in list order, so
    // index 1 below is "chl".
    ASSERT_EQ(open_l2(path.c_str(), nullptr, l2), 0);
    ASSERT_EQ(l2->n_products, 2);
    ASSERT_EQ(readL2(l2, l2->file_index, 1, -1, nullptr), 0);
    EXPECT_EQ(row_of(l2->product_data[1], 5), (std::vector<float>{5, 6, 7, 8, 9}));
}

// ---- 32-bit fill values ----------------------------------------------------------

namespace {

using l2test::bits;

// Turns floats into their bit patterns, because a NaN never compares equal to itself and a
// comparison of float vectors would fail on each correctly filled cell.
std::vector<uint32_t> bit_row(const float *p, int n) {
    std::vector<uint32_t> out;
    for (int k = 0; k < n; ++k) out.push_back(bits(p[k]));
    return out;
}

// One stored line with its fill attribute and the values expected back. attr is 64 bits wide so
// that it can also carry a fill that no int32 can hold.
struct fill_case {
    const char *what;
    bool netcdf;
    int32_t attr_type;  // type of the fill attribute (nc_type or HDF code); 0: none
    int64_t attr;
    std::vector<int32_t> stored;   // line 0
    std::vector<uint32_t> expect;  // bits of the values read (slope 2)
    int16_t record_bad;            // bad_value_scaled of the record, as before
};

// Writes the stored values of one case to a netCDF or HDF4 file and returns its path. The fill
// attribute is written in the type the case names, or left out when attr_type is 0.
std::string write_fill_granule(const temp_dir &dir, const fill_case &c) {
    const std::string path = dir.file(c.netcdf ? "fill.nc" : "fill.hdf");
    // The cells after the stored ones stay 0. stored must not have more than 20 entries, or the
    // copy would run past the end.
    std::vector<int32_t> cells(20, 0);
    std::copy(c.stored.begin(), c.stored.end(), cells.begin());
    // A slope of 2 separates scaled values from those passed through: a stored 1 must read as 2,
    // while -32767 must read as -32767 and not as -65534.
    const float two = 2.0f;
    if (c.netcdf) {
        nc_granule g(path);
        const int v = g.b.var(g.geo, "v", NC_INT, {g.ldim, g.pdim});
        g.b.att(g.geo, v, "scale_factor", NC_FLOAT, 1, &two);
        if (c.attr_type != 0) {
            const int32_t fill = static_cast<int32_t>(c.attr);
            g.b.att(g.geo, v, "_FillValue", NC_INT, 1, &fill);
        }
        g.b.put(g.geo, v, cells.data());
    } else {
        hdf_granule g(path);
        const int32_t s = g.h.sds("v", HDF_INT32, {g.lines, g.pixels}, cells.data());
        g.h.att(s, "slope", HDF_FLOAT32, 1, &two);
        // The attribute's type matters as much as its value, so each type has its own variable;
        // passing the 64-bit attr directly would give the builder bytes of the wrong width.
        if (c.attr_type == HDF_INT32) {
            const int32_t bad = static_cast<int32_t>(c.attr);
            g.h.att(s, "bad_value_scaled", HDF_INT32, 1, &bad);
        } else if (c.attr_type == HDF_INT16) {
            const int16_t bad = static_cast<int16_t>(c.attr);
            g.h.att(s, "bad_value_scaled", HDF_INT16, 1, &bad);
        } else if (c.attr_type == HDF_FLOAT64) {
            const double bad = static_cast<double>(c.attr);
            g.h.att(s, "bad_value_scaled", HDF_FLOAT64, 1, &bad);
        }
    }
    return path;
}

}  // namespace

// Each case stores the fill itself next to a value that agrees with it only in the low 16 bits.
// Only the first may become NaN; the other has to be scaled like any number.
TEST(Int32FillValues, EveryStoredValueIsComparedWithTheWholeFill) {
    const uint32_t nan = 0x7FC00000u, sat = bits(-32767.0f);
    // 70000 - 65536 = 4464, so a comparison cut to 16 bits would take 4464 for the fill; it must
    // read as 8928. In the same way 64537 is 65536 - 999, and 98304 is 65536 + 32768. INT32_MAX
    // doubled is 4294967294, which rounds to 4294967296 as a float. The record's 16-bit field
    // holds 4464 for the netCDF fill 70000 but 32767 for the HDF4 one.
    const fill_case cases[] = {
        {"netCDF _FillValue 70000",
         true,
         NC_INT,
         70000,
         {70000, 4464, -32768, -32767, 1},
         {nan, bits(8928.0f), bits(-65536.0f), sat, bits(2.0f)},
         4464},
        {"netCDF _FillValue of the default int fill",
         true,
         NC_INT,
         NC_FILL_INT,
         {NC_FILL_INT, 1, -32768, -32767, 5},
         {nan, bits(2.0f), bits(-65536.0f), sat, bits(10.0f)},
         1},
        {"netCDF without _FillValue: the default int fill only",
         true,
         0,
         0,
         {NC_FILL_INT, 1, -32768, -32767, 5},
         {nan, bits(2.0f), bits(-65536.0f), sat, bits(10.0f)},
         -32768},
        {"HDF4 32-bit bad_value_scaled 70000",
         false,
         HDF_INT32,
         70000,
         {70000, 4464, 32767, -32767, 1},
         {nan, bits(8928.0f), bits(65534.0f), sat, bits(2.0f)},
         32767},
        {"HDF4 16-bit bad_value_scaled -999",
         false,
         HDF_INT16,
         -999,
         {-999, 64537, -32768, -32767, 1},
         {nan, bits(129074.0f), bits(-65536.0f), sat, bits(2.0f)},
         -999},
        {"HDF4 bad_value_scaled that no 32-bit integer holds",
         false,
         HDF_FLOAT64,
         int64_t{1} << 40,
         {32767, INT32_MAX, 0, -32767, 1},
         {bits(65534.0f), bits(4294967296.0f), bits(0.0f), sat, bits(2.0f)},
         32767},
        {"HDF4 without bad_value_scaled: -32768",
         false,
         0,
         0,
         {-32768, 32768, 98304, -32767, 1},
         {nan, bits(65536.0f), bits(196608.0f), sat, bits(2.0f)},
         -32768},
    };
    for (const fill_case &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        const std::string path = write_fill_granule(dir, c);
        // Each file is read both without row marks and with them, and the two ways must give the
        // same bits.
        for (bool marks : {false, true}) {
            l2prod_struct *l2 = fresh_record();
            ASSERT_EQ(open_l2(path.c_str(), "v", l2), 0);
            EXPECT_EQ(l2->bad_value_scaled[0], c.record_bad);
            unsigned char row_marks[5] = {1, 1, 1, 1, 0};
            // Empties the shared row cache, so that rows left by an earlier pass cannot answer
            // this read.
            free_rowgroup_cache();
            ASSERT_EQ(readL2(l2, l2->file_index, 0, -1, marks ? row_marks : nullptr), 0);
            EXPECT_EQ(bit_row(l2->product_data[0], 5), c.expect);
            close_l2(l2, l2->file_index);
        }
    }
}

// ---- Row caches and files ------------------------------------------------------

namespace {

// A netCDF granule whose product "v", flags and geolocation all start at `base`.
void write_cache_granule(const std::string &path, int base) {
    // The granule has 4 lines of 5 pixels, the layout that expect_line relies on when it computes
    // cell numbers.
    nc_granule g(path, 4, 5, "number_of_lines", "pixels_per_line", false, false);
    std::vector<int16_t> v(g.cells());
    std::vector<int32_t> flags(g.cells());
    std::vector<float> lon(g.cells()), lat(g.cells());
    for (size_t k = 0; k < g.cells(); ++k) {
        v[k] = static_cast<int16_t>(base + k);
        flags[k] = base + static_cast<int32_t>(k);
        // The longitudes of two files overlap as a range: base 0 gives 0 to 19 and base 100 gives
        // 10 to 29. At any one cell they still differ by 10, so rows from the wrong file are
        // noticed. Latitude is the negative of longitude, which also exposes a swap of the two.
        lon[k] = static_cast<float>(base) / 10.0f + static_cast<float>(k);
        lat[k] = -static_cast<float>(base) / 10.0f - static_cast<float>(k);
    }
    g.b.var(g.nav, "longitude", NC_FLOAT, {g.ldim, g.pdim}, lon.data());
    g.b.var(g.nav, "latitude", NC_FLOAT, {g.ldim, g.pdim}, lat.data());
    g.b.var(g.geo, "v", NC_SHORT, {g.ldim, g.pdim}, v.data());
    const int f = g.b.var(g.geo, "l2_flags", NC_INT, {g.ldim, g.pdim}, flags.data());
    g.b.att_text(g.geo, f, "flag_meanings", "A B C");
}

// Line r of a granule written with `base`, as read.
void expect_line(const l2prod_struct *l2, int r, int base) {
    SCOPED_TRACE("line " + std::to_string(r) + " of the granule from " + std::to_string(base));
    for (int p = 0; p < 5; ++p) {
        const int k = r * 5 + p;
        EXPECT_EQ(l2->product_data[0][p], static_cast<float>(base + k));
        EXPECT_EQ(l2->l2_flags[p], base + k);
        // Exact comparison is fine here because the expression is the same as the one used by
        // write_cache_granule, with the same rounding.
        EXPECT_EQ(l2->longitude[p], static_cast<float>(base) / 10.0f + static_cast<float>(k));
        EXPECT_EQ(l2->latitude[p], -static_cast<float>(base) / 10.0f - static_cast<float>(k));
    }
}

}  // namespace

TEST(RowCachesAcrossFiles, AFileNeverReceivesAnotherFilesRows) {
    temp_dir dir;
    const std::string pa = dir.file("a.nc"), pb = dir.file("b.nc");
    write_cache_granule(pa, 0);
    write_cache_granule(pb, 100);
    for (bool free_between : {false, true}) {
        SCOPED_TRACE(free_between ? "freed between files" : "not freed");
        l2prod_struct *a = fresh_record();
        l2prod_struct *b = fresh_record();
        ASSERT_EQ(open_l2(pa.c_str(), "v", a), 0);
        ASSERT_EQ(open_l2(pb.c_str(), "v", b), 0);
        unsigned char marks[5] = {1, 1, 1, 1, 0};
        // Emptied once at the start of each pass, so the first read cannot be served by rows that
        // an earlier test or pass left behind.
        free_rowgroup_cache();
        ASSERT_EQ(readL2(a, a->file_index, 0, -1, marks), 0);
        expect_line(a, 0, 0);
        if (free_between) free_rowgroup_cache();
        ASSERT_EQ(readL2(b, b->file_index, 1, -1, marks), 0);
        expect_line(b, 1, 100);
        if (free_between) free_rowgroup_cache();
        // Going back to a after b shows that the read of b did not leave its rows to be taken for
        // those of a.
        ASSERT_EQ(readL2(a, a->file_index, 2, -1, marks), 0);
        expect_line(a, 2, 0);

        // The geolocation read on its own keeps files apart as well.
        int32_t start[3] = {3, 0, 0}, edges[3] = {1, 5, 1};
        ASSERT_EQ(readlonlat(b, b->file_index, start, edges, marks), 0);
        EXPECT_EQ(b->longitude[0], 10.0f + 15.0f);
        close_l2(a, a->file_index);
        close_l2(b, b->file_index);
    }
}

// A file replaced between close and reopen (or a second open of its record)
// is read afresh, not from the rows cached before.
TEST(RowCachesAcrossFiles, ReopenAndOpenAgainRefill) {
    // Two ways to reach the replaced file through a used record: reopenL2 with its file index, or
    // a second openL2 on the same record.
    for (bool reopen : {true, false}) {
        SCOPED_TRACE(reopen ? "reopenL2" : "openL2 of the same record");
        temp_dir dir;
        const std::string path = dir.file("g.nc"), next = dir.file("next.nc");
        write_cache_granule(path, 0);
        l2prod_struct *l2 = fresh_record();
        ASSERT_EQ(open_l2(path.c_str(), "v", l2), 0);
        unsigned char marks[5] = {1, 1, 1, 1, 0};
        free_rowgroup_cache();
        ASSERT_EQ(readL2(l2, l2->file_index, 0, -1, marks), 0);
        expect_line(l2, 0, 0);
        close_l2(l2, l2->file_index);

        // The new granule is written under another name and then renamed over the old one, so the
        // path stays the same while the content changes from base 0 to base 300.
        write_cache_granule(next, 300);
        std::filesystem::rename(next, path);
        if (reopen)
            ASSERT_EQ(reopen_l2(l2->file_index, l2), 0);
        else
            ASSERT_EQ(open_l2(path.c_str(), "v", l2), 0);
        ASSERT_EQ(readL2(l2, l2->file_index, 1, -1, marks), 0);
        expect_line(l2, 1, 300);
        close_l2(l2, l2->file_index);
    }
}

// ---- Closed files ----------------------------------------------------------------

namespace {

// An HDF4 granule whose product "v" holds base, base + 1, ...
std::string write_closed_granule(const temp_dir &dir, const std::string &name, int base) {
    const std::string path = dir.file(name);
    hdf_granule g(path);
    const auto v = cells_from<int16_t>(g, base);
    const int32_t s = g.h.sds("v", HDF_INT16, {g.lines, g.pixels}, v.data());
    g.h.att_text(s, "units", "mg m^-3");
    // The title is the file name, so that a later metadata read shows which file it came from.
    g.h.global_att_text("Title", name);
    return path;
}

}  // namespace

// Closes A, opens B, and then uses A's old file index. readL2, readlonlat and closeL2 must end the
// process with a message that names A's path, whereas readL2meta and getL3units report through
// their results. The order of the two opens matters: B has to be opened after A is closed, so that
// a stale handle would reach B instead of simply failing.
TEST(ClosedFiles, ReadsOfAClosedFileEndTheProcess) {
    temp_dir dir;
    const std::string pa = write_closed_granule(dir, "a.hdf", 0);
    const std::string pb = write_closed_granule(dir, "b.hdf", 100);
    // Records on the stack: the forked children end through exit, and a
    // leak check there sees them as the parent holds them.
    l2prod_struct ra{}, rb{};
    l2prod_struct *a = &ra, *b = &rb;
    ASSERT_EQ(openL2(pa.c_str(), "v", a), 0);
    // The index is kept apart, because it is used after the close and again for the reopen.
    const int32_t fa = a->file_index;
    ASSERT_EQ(closeL2(a, fa), 0);
    // HDF4 hands B the identifiers that A had.
    ASSERT_EQ(openL2(pb.c_str(), "v", b), 0);

    const std::string not_open = "file " + std::to_string(fa) + " (" + pa + ") is not open.\n";
    {
        // Each fatal call gets its own child, so the parent's records and open files stay as they
        // are for the checks that follow.
        const auto r = l2test::run_in_child([&] { readL2(a, fa, 0, -1, nullptr); });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        expect_located(r.out, "open.cpp", "readL2 - " + not_open);
        // Standard error must be empty: the report goes to standard output, and the child must end
        // without any further complaint.
        EXPECT_EQ(r.err, "");
    }
    {
        int32_t start[3] = {0, 0, 0}, edges[3] = {1, 5, 1};
        const auto r = l2test::run_in_child([&] { readlonlat(a, fa, start, edges, nullptr); });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        expect_located(r.out, "open.cpp", "readlonlat - " + not_open);
    }
    {
        // A second close would end handles that now belong to B.
        const auto r = l2test::run_in_child([&] { closeL2(a, fa); });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        expect_located(r.out, "open.cpp", "closeL2 - " + not_open);
    }
    granule_meta_struct meta{};
    // This call returns an error instead of ending the process, so it can run in the parent.
    EXPECT_EQ(readL2meta(&meta, fa), -1);
    char name[] = "v";
    // The preset text shows that getL3units really writes an empty string for a closed file and
    // does not just leave the buffer alone.
    char units[300] = "unchanged";
    // getL3units takes the caller's array of records, indexed by file index.
    std::vector<l2prod_struct> records(static_cast<size_t>(fa) + 1);
    // A plain copy of the record, placed at the slot that the file index selects. records is never
    // given to freeL2; the cleanup goes through a alone, so nothing is released twice.
    records[fa] = *a;
    EXPECT_EQ(getL3units(records.data(), fa, name, units), 0);
    EXPECT_STREQ(units, "");

    // B is unharmed, and A reads its own values once reopened.
    ASSERT_EQ(readL2(b, b->file_index, 0, -1, nullptr), 0);
    // Values from 100 up prove that the rejected calls on A did not disturb B's open file.
    EXPECT_EQ(row_of(b->product_data[0], 5), (std::vector<float>{100, 101, 102, 103, 104}));
    ASSERT_EQ(reopenL2(fa, a), 0);
    ASSERT_EQ(readL2(a, fa, 1, -1, nullptr), 0);
    EXPECT_EQ(row_of(a->product_data[0], 5), (std::vector<float>{5, 6, 7, 8, 9}));
    ASSERT_EQ(readL2meta(&meta, fa), 0);
    EXPECT_STREQ(meta.title, "a.hdf");
    freeL2meta(&meta);
    // The same call that gave an empty text while A was closed now finds the units again.
    EXPECT_EQ(getL3units(records.data(), fa, name, units), 0);
    EXPECT_STREQ(units, "mg m^-3");
    closeL2(b, b->file_index);
    closeL2(a, fa);
    freeL2(a);
    freeL2(b);
}

// ---- Coverage times ----------------------------------------------------------------

TEST(CoverageTimes, ATimeThatCannotBeReadEndsTheOpen) {
    // A coverage time that is present but unreadable must stop openL2 with a message quoting the
    // attribute, its text and the path.
    struct time_case {
        const char *attr, *text;
    };
    // The texts fail in different ways: no date at all, month 13, extra text after a complete
    // time, and 30 February, which does not exist even in the leap year 2024.
    const time_case cases[] = {
        {"time_coverage_start", "garbage"},
        {"time_coverage_start", "2024-13-02T00:00:00Z"},
        {"time_coverage_end", "2024-01-02T03:09:05.000Z and more"},
        {"time_coverage_end", "2024-02-30T00:00:00Z"},
    };
    for (const time_case &c : cases) {
        SCOPED_TRACE(std::string(c.attr) + " \"" + c.text + "\"");
        temp_dir dir;
        const std::string path = dir.file("t.nc");
        {
            nc_granule g(path);
            g.b.att_text(g.b.root(), NC_GLOBAL, c.attr, c.text);
        }
        // The open is expected to end the process, so it happens in a child, and the parent checks
        // the exit status and the output.
        const auto r = l2test::run_in_child([&] {
            l2prod_struct l2{};
            openL2(path.c_str(), "chlor_a", &l2);
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        expect_located(
            r.out, "open.cpp",
            std::string("openL2 - could not read ") + c.attr + " \"" + c.text + "\" of " + path + ".\n");
        EXPECT_EQ(r.err, "");
    }
}
