// Row-group caches: one layer read per run of marked rows, hits from memory,
// refills, buffer reuse, invalidation, three-dimensional rows, failed reads.
// Layer reads are counted with ds_read_count.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "open_granules.h"
#include "readL2scan.h"
#include "reader_peek.h"

using namespace opentest;

namespace {

// Kept small so that sizes can be worked by hand: a row of "v" is 3 x 2 = 6 bytes, a row of "w" 3
// x 2 x 2 = 12.
constexpr int kLines = 6, kPixels = 3, kBands = 2;

// The same data sets in both formats: "v" (lines x pixels, 16-bit, value =
// offset + cell index) and "w" (lines x pixels x bands).
struct granules {
    // Must stay ahead of the two paths: members are initialised in declaration order, and both
    // paths are made from `dir`.
    temp_dir dir;
    std::string nc = dir.file("c.nc"), hdf = dir.file("c.hdf");

    explicit granules(int16_t offset = 0) {
        const std::vector<int16_t> v = ramp<int16_t>(kLines * kPixels, offset);
        const std::vector<int16_t> w = ramp<int16_t>(kLines * kPixels * kBands, offset);
        {
            // Each builder has a block of its own, so its destructor has run before a test opens
            // the granule.
            l2test::nc_builder b(nc);
            b.dim("y", kLines);
            b.dim("x", kPixels);
            b.dim("z", kBands);
            b.var(b.root(), "v", NC_SHORT, {"y", "x"}, v.data());
            b.var(b.root(), "w", NC_SHORT, {"y", "x", "z"}, w.data());
        }
        {
            l2test::hdf4_builder h(hdf);
            h.sds("v", HDF_INT16, {kLines, kPixels}, v.data());
            h.sds("w", HDF_INT16, {kLines, kPixels, kBands}, w.data());
        }
    }
};

// One data set of a started file; the file is ended with it.
struct dataset {
    ds_handle h{};
    int32_t type;  // the format's code of 16-bit integers
    const char *format;

    dataset(const std::string &path, int32_t fmt, const char *name)
        : type(fmt == DS_FMT_NETCDF4 ? NC_SHORT : HDF_INT16),
          format(fmt == DS_FMT_NETCDF4 ? "netCDF" : "HDF4") {
        // The handle must be filled before selectDS, which looks the name up through it.
        startDS(path.c_str(), fmt, 0, 0, &h);
        h.sid = selectDS(h, name);
    }
    ~dataset() {
        // Access to the data set ends before the file that holds it.
        endaccessDS(h);
        endDS(h);
    }
    // A copy would end the same handle a second time in its destructor.
    dataset(const dataset &) = delete;
    dataset &operator=(const dataset &) = delete;
};

// Reads row r of a two-dimensional data set through `cache`; the layer reads it made.
int64_t cached_row(const dataset &d, int32_t r, unsigned char *marks, rowgroup_cache *cache,
                   std::vector<int16_t> *row, int32_t *status = nullptr) {
    int32_t start[3] = {r, 0, 0}, edges[3] = {1, kPixels, 1};
    // No ramp used here contains -1, so values left from an earlier row cannot pass for a fresh
    // read.
    row->assign(kPixels, -1);
    // The counter keeps running across calls, so only the difference around this one call is
    // meaningful: 0 is a hit, 1 a refill.
    const int64_t before = ds_read_count();
    const int32_t s = readdata_cached(d.h, "v", start, nullptr, edges, row->data(), marks, cache, d.type);
    if (status) *status = s;
    return ds_read_count() - before;
}

std::vector<int16_t> row_values(int32_t r, int16_t offset = 0) {
    // Row 2 gives 6, 7, 8; row 1 with offset 100 gives 103, 104, 105.
    return ramp<int16_t>(kPixels, offset + r * kPixels);
}

}  // namespace

TEST(RowGroupCache, OneReadPerRunThenCopies) {
    granules g;
    for (int32_t fmt : {DS_FMT_NETCDF4, DS_FMT_HDF4}) {
        const dataset d(fmt == DS_FMT_NETCDF4 ? g.nc : g.hdf, fmt, "v");
        SCOPED_TRACE(d.format);
        // The empty state: -1 for both rows means that nothing is held, and there is no buffer
        // until the first refill.
        rowgroup_cache cache{-1, -1, 0, nullptr};
        // One mark more than there are rows: the closing zero ends a run that reaches the last
        // row.
        unsigned char marks[kLines + 1] = {1, 1, 1, 0, 0, 0, 0};
        std::vector<int16_t> row;
        int32_t status = -1;
        // Row 0 loads the whole run 0-2 in one read; rows 1 and 2 are then copied from memory.
        const int64_t reads[3] = {1, 0, 0};
        for (int32_t r = 0; r < 3; ++r) {
            EXPECT_EQ(cached_row(d, r, marks, &cache, &row, &status), reads[r]) << r;
            EXPECT_EQ(status, 0);
            EXPECT_EQ(row, row_values(r));
        }
        EXPECT_EQ(cache.first_row, 0);
        EXPECT_EQ(cache.last_row, 2);
        // In bytes: 3 rows x 3 pixels x 2 = 18.
        EXPECT_EQ(cache.capacity, 3 * kPixels * 2);
        // The reader allocated the buffer, but this cache is the test's own, so the test releases
        // it.
        free(cache.buffer);
    }
}

TEST(RowGroupCache, RunsStartAtTheRequestedRow) {
    granules g;
    const dataset d(g.nc, DS_FMT_NETCDF4, "v");
    rowgroup_cache cache{-1, -1, 0, nullptr};
    unsigned char marks[kLines + 1] = {1, 1, 1, 0, 1, 0, 0};
    std::vector<int16_t> row;
    // Row 2 first: its run ends at the zero mark of row 3; no read-behind.
    EXPECT_EQ(cached_row(d, 2, marks, &cache, &row), 1);
    EXPECT_EQ(cache.first_row, 2);
    EXPECT_EQ(cache.last_row, 2);
    // Row 0 lies before the held row 2, so it misses, and its run 0-2 reads row 2 a second time.
    EXPECT_EQ(cached_row(d, 0, marks, &cache, &row), 1);
    EXPECT_EQ(cache.first_row, 0);
    EXPECT_EQ(cache.last_row, 2);
    EXPECT_EQ(cached_row(d, 1, marks, &cache, &row), 0);
    EXPECT_EQ(row, row_values(1));
    // An unmarked row is a run of its own.
    EXPECT_EQ(cached_row(d, 3, marks, &cache, &row), 1);
    // The run does not go on into row 4, although that row is marked.
    EXPECT_EQ(cache.first_row, 3);
    EXPECT_EQ(cache.last_row, 3);
    EXPECT_EQ(row, row_values(3));
    free(cache.buffer);
}

TEST(RowGroupCache, BuffersAreReusedAndGrowOnlyWhenARunNeedsMore) {
    granules g;
    const dataset d(g.hdf, DS_FMT_HDF4, "v");
    rowgroup_cache cache{-1, -1, 0, nullptr};
    unsigned char marks[kLines + 1] = {1, 1, 1, 0, 1, 0, 0};
    std::vector<int16_t> row;
    cached_row(d, 0, marks, &cache, &row);
    unsigned char *buffer = cache.buffer;
    EXPECT_EQ(cache.capacity, 18);
    cached_row(d, 4, marks, &cache, &row);  // one row: the buffer stays
    EXPECT_EQ(cache.buffer, buffer);
    EXPECT_EQ(cache.capacity, 18);
    EXPECT_EQ(row, row_values(4));

    // The cache now holds only row 4, so row 0 misses; its run of 5 rows needs 5 x 6 = 30 bytes,
    // more than the 18 there are.
    unsigned char longer[kLines + 1] = {1, 1, 1, 1, 1, 0, 0};
    EXPECT_EQ(cached_row(d, 0, longer, &cache, &row), 1);
    EXPECT_EQ(cache.capacity, 30);
    EXPECT_EQ(cache.last_row, 4);
    EXPECT_EQ(row, row_values(0));

    // Asked for wider rows than it holds, a cache refills rather than copy past its buffer.
    int32_t start[3] = {4, 0, 0}, edges[3] = {1, kPixels, 1};
    // Row 4 is among the held rows 0-4, so its number alone would make it a hit. At 12 bytes a row
    // it would sit at bytes 48-59, beyond the 30 held. The destination is 32-bit to have room for
    // the wider row.
    int32_t wide[kPixels] = {};
    const int64_t before = ds_read_count();
    readdata_cached(d.h, "v", start, nullptr, edges, wide, marks, &cache, HDF_INT32);
    EXPECT_EQ(ds_read_count() - before, 1);
    free(cache.buffer);
}

TEST(RowGroupCache, FreeInvalidatesAndInitDropsTheFixedBuffers) {
    granules g;
    const dataset d(g.nc, DS_FMT_NETCDF4, "v");
    unsigned char marks[kLines + 1] = {1, 1, 1, 1, 1, 1, 0};
    std::vector<int16_t> row;
    // free_rowgroup_cache and init_rowgroup_cache take no argument and act on the reader's own
    // caches, so a local cache would not show their effect.
    l2::reader_context &rc = l2::reader_testing::context();  // its caches, driven through the interface
    // Loads rows 1-5: the run starts at the row asked for and stops at the closing zero. Row 2 is
    // therefore in memory before the invalidation below.
    ASSERT_EQ(cached_row(d, 1, marks, &rc.cache_latitude, &row), 1);
    unsigned char *buffer = rc.cache_latitude.buffer;

    free_rowgroup_cache();
    EXPECT_EQ(rc.cache_latitude.first_row, -1);
    EXPECT_EQ(rc.cache_latitude.last_row, -1);
    EXPECT_EQ(rc.cache_latitude.buffer, buffer);                      // kept for reuse
    EXPECT_EQ(cached_row(d, 2, marks, &rc.cache_latitude, &row), 1);  // held before: read again
    EXPECT_EQ(row, row_values(2));

    // Goes further than free_rowgroup_cache: capacity and buffer are reset too, not just the row
    // range.
    init_rowgroup_cache();
    for (const rowgroup_cache *c :
         {&rc.cache_l2_flags, &rc.cache_eng_qual, &rc.cache_s_flags, &rc.cache_nflag, &rc.cache_pixnum,
          &rc.cache_longitude, &rc.cache_latitude}) {
        EXPECT_EQ(c->first_row, -1);
        EXPECT_EQ(c->last_row, -1);
        EXPECT_EQ(c->capacity, 0);
        EXPECT_EQ(c->buffer, nullptr);
    }
}

TEST(RowGroupCache, ProductCachesAreInvalidatedWithTheFixedOnes) {
    l2prod_struct *l2 = fresh_record();
    ASSERT_EQ(open_l2(L2_FIXTURE_DIR "/open_full.nc", "chlor_a,sst", l2), 0);
    unsigned char marks[5] = {1, 1, 1, 1, 0};
    int32_t start[3] = {0, 0, 0}, edges[3] = {1, 5, 1};
    int16_t row[5];
    const l2::reader_context &rc = l2test::reader_state();
    // Called directly because cached_row is fixed to the name "v" and to rows of kPixels values.
    // The four marks make one run, rows 0-3.
    ASSERT_EQ(readdata_cached(l2test::slot_of(l2->file_index)->prod[0].ds_id, "chlor_a", start, nullptr,
                              edges, row, marks, rc.cache_l2_data[0], NC_SHORT),
              0);
    EXPECT_EQ(rc.cache_l2_data[0]->last_row, 3);
    EXPECT_EQ(row[4], 4);
    free_rowgroup_cache();
    EXPECT_EQ(rc.cache_l2_data[0]->first_row, -1);
    EXPECT_EQ(rc.cache_l2_data[0]->last_row, -1);
    // 4 rows x 5 pixels x 2 bytes: the size outlives the invalidation, as only the rows are
    // forgotten.
    EXPECT_EQ(rc.cache_l2_data[0]->capacity, 40);
}

TEST(RowGroupCache, ThreeDimensionalRowsHoldEveryBand) {
    granules g;
    for (int32_t fmt : {DS_FMT_NETCDF4, DS_FMT_HDF4}) {
        const dataset d(fmt == DS_FMT_NETCDF4 ? g.nc : g.hdf, fmt, "w");
        SCOPED_TRACE(d.format);
        rowgroup_cache cache{-1, -1, 0, nullptr};
        // The run starts at row 1, so a row's place in the buffer counts from the run's first row,
        // not from row 0 of the file.
        unsigned char marks[kLines + 1] = {0, 1, 1, 0, 0, 0, 0};
        int32_t start[3] = {1, 0, 0}, edges[3] = {1, kPixels, kBands};
        std::vector<int16_t> row(kPixels * kBands, -1);
        for (int32_t r = 1; r <= 2; ++r) {
            start[0] = r;
            ASSERT_EQ(readdata_cached(d.h, "w", start, nullptr, edges, row.data(), marks, &cache, d.type), 0);
            // Row 1 holds 6 to 11 and row 2 holds 12 to 17, the bands of a pixel lying next to
            // each other.
            EXPECT_EQ(row, ramp<int16_t>(kPixels * kBands, static_cast<int16_t>(r * kPixels * kBands)));
        }
        EXPECT_EQ(cache.capacity, 2 * kPixels * kBands * 2);  // k times the size of a 2-D row
        free(cache.buffer);
    }
}

TEST(RowGroupCache, AFailedRefillClaimsNoRows) {
    granules g;
    const dataset d(g.nc, DS_FMT_NETCDF4, "v");
    rowgroup_cache cache{-1, -1, 0, nullptr};
    // The marks run past the last row, so the run's read fails.
    unsigned char marks[kLines + 2] = {0, 0, 0, 0, 0, 1, 1, 0};
    std::vector<int16_t> row;
    // Starts as success, so the check below passes only if the failure is reported.
    int32_t status = 0;
    // The run is rows 5-6 but the file ends at row 5. The failed attempt still counts as one layer
    // read.
    EXPECT_EQ(cached_row(d, 5, marks, &cache, &row, &status), 1);
    EXPECT_NE(status, 0);
    // If the range still named row 5, the next request would be answered from a buffer that was
    // never properly filled.
    EXPECT_EQ(cache.first_row, -1);
    EXPECT_EQ(cache.last_row, -1);
    EXPECT_EQ(cached_row(d, 5, marks, &cache, &row, &status), 1);  // never served from memory
    EXPECT_NE(status, 0);
    free(cache.buffer);
}

TEST(RowGroupCache, KeyedByRowOnlyAcrossFiles) {
    // The offsets make the files distinguishable: row 1 is 3, 4, 5 in the first and 103, 104, 105
    // in the second.
    granules a(0), b(100);
    const dataset da(a.nc, DS_FMT_NETCDF4, "v"), db(b.nc, DS_FMT_NETCDF4, "v");
    unsigned char marks[kLines + 1] = {1, 1, 0, 0, 0, 0, 0};
    std::vector<int16_t> row;
    rowgroup_cache *nflag = &l2::reader_testing::context().cache_nflag;
    cached_row(da, 0, marks, nflag, &row);
    // The first call left rows 0-1 in the cache, so row 1 counts as held although another file is
    // asked.
    cached_row(db, 1, marks, nflag, &row);
    EXPECT_EQ(row, row_values(1));  // the other file's row: the caller must invalidate
    free_rowgroup_cache();
    cached_row(db, 1, marks, nflag, &row);
    EXPECT_EQ(row, row_values(1, 100));
}

TEST(RowGroupCache, WithoutMarksEveryRowIsReadDirectly) {
    granules g;
    const dataset d(g.hdf, DS_FMT_HDF4, "v");
    rowgroup_cache cache{-1, -1, 0, nullptr};
    int32_t start[3] = {0, 0, 0}, edges[3] = {1, kPixels, 1};
    std::vector<int16_t> row(kPixels);
    const int64_t before = ds_read_count();
    for (int32_t r = 0; r < 3; ++r) {
        start[0] = r;
        // Null marks bypass the cache, which stays empty and leaves nothing to free. The last
        // argument here is the element size in bytes, where readdata_cached takes the format's
        // type code.
        ASSERT_EQ(l2::read_row(d.h, "v", start, edges, row.data(), nullptr, &cache, sizeof(int16_t)), 0);
        EXPECT_EQ(row, row_values(r));
    }
    EXPECT_EQ(ds_read_count() - before, 3);
    EXPECT_EQ(cache.first_row, -1);
    EXPECT_EQ(cache.buffer, nullptr);
}
