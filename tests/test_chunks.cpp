// Our chunk decoder against netCDF-C: storage layouts written with netCDF-C
// and HDF5, read through the access layer (decoder on) and with nc_get_vara
// on an open of its own, bit for bit; corrupted chunks; and readL2 over
// sample granules with the decoder on and off.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <netcdf.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
#include "chunks/decoder.h"
#include "dataset_access.h"
#include "decoder_check.h"
#include "readL2scan.h"
#include "sample_writer.h"
#include "slab_check.h"
#include "test_support.h"

namespace {

using l2::chunks::decoder_counters;

void nc_ok(int status, const char *what) {
    if (status != NC_NOERR) throw std::runtime_error(std::string(what) + ": " + nc_strerror(status));
}

size_t type_size(nc_type t) {
    switch (t) {
        case NC_BYTE:
        case NC_UBYTE:
            return 1;
        case NC_SHORT:
        case NC_USHORT:
            return 2;
        case NC_DOUBLE:
        case NC_INT64:
            return 8;
        default:
            return 4;
    }
}

// Values that compress (runs and ramps) with some noise, as stored bytes.
std::vector<unsigned char> values(nc_type t, size_t n, unsigned seed) {
    const size_t size = type_size(t);
    std::vector<unsigned char> out(n * size);
    uint32_t noise = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const int64_t base = int64_t(i / 5 % 300) - 120 + ((noise >> 28) == 0 ? int64_t(noise >> 8) : 0);
        unsigned char *p = out.data() + i * size;
        if (t == NC_FLOAT) {
            const float f =
                (noise >> 29) == 1 ? std::numeric_limits<float>::quiet_NaN() : float(base) * 0.25f;
            std::memcpy(p, &f, 4);
        } else if (t == NC_DOUBLE) {
            const double f = double(base) * 0.125;
            std::memcpy(p, &f, 8);
        } else {
            const int64_t v = base;
            std::memcpy(p, &v, size);  // little-endian host: the low bytes
        }
    }
    return out;
}

// What a layout case writes beyond its type, shape, chunks and deflate level.
enum : unsigned {
    kShuffle = 1u << 0,
    kBigEndian = 1u << 1,
    kFletcher32 = 1u << 2,
    kSzip = 1u << 3,
    kNoFill = 1u << 4,        // NC_NOFILL: storage never written is HDF5's to read
    kFirstRows = 1u << 5,     // only the first third of the rows and one block are written
    kNothing = 1u << 6,       // no value written
    kSkipFilters = 1u << 7,   // two chunks rewritten with H5Dwrite_chunk, filters skipped
    kLeftToNetcdf = 1u << 8,  // the decoder must not serve it
};

// One variable of a storage layout, in group "data" of a file of its own.
struct layout_case {
    const char *label;
    nc_type type;
    std::vector<size_t> dims;    // dims[0] == 0: unlimited, `rows` rows written
    std::vector<size_t> chunks;  // empty: contiguous
    int deflate;
    unsigned flags;
    size_t rows = 0;    // unlimited: rows of the variable
    size_t longer = 0;  // unlimited: rows of a second variable on the same dimension
    bool has(unsigned f) const { return (flags & f) != 0; }
};

const layout_case kLayouts[] = {
    {"shuffle+deflate int16, partial edge chunks", NC_SHORT, {23, 17}, {5, 4}, 4, kShuffle},
    {"deflate without shuffle int32", NC_INT, {23, 17}, {5, 4}, 2, 0},
    {"chunked without filters uint8", NC_UBYTE, {23, 17}, {6, 5}, 0, 0},
    {"contiguous float32", NC_FLOAT, {23, 17}, {}, 0, 0},
    {"big-endian int16, shuffle+deflate", NC_SHORT, {23, 17}, {4, 6}, 4, kShuffle | kBigEndian},
    {"big-endian float32, contiguous", NC_FLOAT, {19, 11}, {}, 0, kBigEndian},
    {"big-endian int32, no filter", NC_INT, {19, 11}, {7, 3}, 0, kBigEndian},
    {"chunks never written read as fill, int8", NC_BYTE, {23, 17}, {5, 4}, 3, kShuffle | kFirstRows},
    {"nothing written, float32", NC_FLOAT, {20, 9}, {6, 4}, 1, kShuffle | kNothing},
    {"contiguous, nothing written, int16", NC_SHORT, {9, 7}, {}, 0, kNothing},
    {"no fill value, chunks never written (those reads go to netCDF)",
     NC_INT,
     {23, 17},
     {5, 4},
     3,
     kShuffle | kFirstRows | kNoFill},
    {"3-D int16 partial along every dimension", NC_SHORT, {11, 9, 7}, {4, 4, 3}, 5, kShuffle},
    {"3-D float32, chunks whole along the third", NC_FLOAT, {10, 13, 4}, {3, 5, 4}, 4, kShuffle},
    {"3-D uint8 contiguous", NC_UBYTE, {5, 6, 7}, {}, 0, 0},
    {"1-D int32 deflate", NC_INT, {1000}, {64}, 6, 0},
    {"float64 shuffle+deflate", NC_DOUBLE, {17, 9}, {5, 5}, 1, kShuffle},
    {"chunks whose filters were skipped", NC_SHORT, {16, 12}, {4, 6}, 4, kShuffle | kSkipFilters},
    {"unlimited dimension", NC_SHORT, {0, 9}, {4, 5}, 4, kShuffle, 13},
    {"unlimited dimension longer than the variable",
     NC_SHORT,
     {0, 9},
     {4, 5},
     4,
     kShuffle | kLeftToNetcdf,
     13,
     20},
    {"fletcher32", NC_SHORT, {23, 17}, {5, 4}, 4, kShuffle | kFletcher32 | kLeftToNetcdf},
    {"szip", NC_INT, {16, 16}, {8, 8}, 0, kSzip | kLeftToNetcdf},
};

class Chunks : public l2test::decoder_test {};

// The whole variable as written (fill where nothing was), row-major.
void write_case(const std::string &file, const layout_case &c) {
    int nc, grp, var;
    nc_ok(nc_create(file.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc), "nc_create");
    nc_ok(nc_def_grp(nc, "data", &grp), "nc_def_grp");
    std::vector<int> dimids;
    std::vector<size_t> shape = c.dims;
    for (size_t d = 0; d < c.dims.size(); ++d) {
        int id;
        nc_ok(nc_def_dim(grp, ("d" + std::to_string(d)).c_str(), c.dims[d] ? c.dims[d] : NC_UNLIMITED, &id),
              "nc_def_dim");
        dimids.push_back(id);
    }
    if (shape[0] == 0) shape[0] = c.rows;
    nc_ok(nc_def_var(grp, "v", c.type, int(dimids.size()), dimids.data(), &var), "nc_def_var");
    if (c.chunks.empty()) {
        nc_ok(nc_def_var_chunking(grp, var, NC_CONTIGUOUS, nullptr), "contiguous");
    } else {
        nc_ok(nc_def_var_chunking(grp, var, NC_CHUNKED, c.chunks.data()), "chunking");
        if (c.deflate || c.has(kShuffle))
            nc_ok(nc_def_var_deflate(grp, var, c.has(kShuffle), c.deflate > 0, c.deflate), "deflate");
    }
    if (c.has(kBigEndian)) nc_ok(nc_def_var_endian(grp, var, NC_ENDIAN_BIG), "endian");
    if (c.has(kNoFill)) nc_ok(nc_def_var_fill(grp, var, NC_NOFILL, nullptr), "no fill");
    if (c.has(kFletcher32)) nc_ok(nc_def_var_fletcher32(grp, var, NC_FLETCHER32), "fletcher32");
    if (c.has(kSzip)) nc_ok(nc_def_var_szip(grp, var, 32, 8), "szip");
    int other = -1;
    if (c.longer)
        nc_ok(nc_def_var(grp, "longer", NC_SHORT, int(dimids.size()), dimids.data(), &other), "longer");

    size_t n = 1;
    for (size_t s : shape) n *= s;
    const std::vector<unsigned char> data = values(c.type, n, unsigned(c.type));
    std::vector<size_t> start(shape.size(), 0), count = shape;
    if (c.has(kFirstRows)) count[0] = shape[0] / 3;  // the rest stays unallocated
    if (!c.has(kNothing)) nc_ok(nc_put_vara(grp, var, start.data(), count.data(), data.data()), "put");
    if (c.has(kFirstRows)) {
        // And one block in the middle of a later row of chunks.
        std::vector<size_t> st(shape.size(), 1), ct(shape.size(), 2);
        st[0] = shape[0] - 4;
        nc_ok(nc_put_vara(grp, var, st.data(), ct.data(), data.data()), "put block");
    }
    if (c.longer) {
        count[0] = c.longer;
        const std::vector<unsigned char> more = values(NC_SHORT, c.longer * n / shape[0], 3);
        nc_ok(nc_put_vara(grp, other, start.data(), count.data(), more.data()), "put longer");
    }
    nc_ok(nc_close(nc), "nc_close");
}

// HDF5's shuffle, as the filter writes it.
std::vector<unsigned char> shuffled(const std::vector<unsigned char> &in, size_t elem) {
    std::vector<unsigned char> out(in.size());
    const size_t n = in.size() / elem;
    for (size_t i = 0; i < n; ++i)
        for (size_t b = 0; b < elem; ++b) out[b * n + i] = in[i * elem + b];
    return out;
}

// Rewrites chunk (0, 0) with deflate skipped (shuffled values) and chunk
// (1, 1) with both filters skipped (plain values).
void skip_filters(const std::string &file, const layout_case &c) {
    const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    const hid_t ds = H5Dopen2(f, "/data/v", H5P_DEFAULT);
    ASSERT_GE(ds, 0);
    const size_t elem = type_size(c.type), n = c.chunks[0] * c.chunks[1];
    const std::vector<unsigned char> plain = values(c.type, n, 99);
    const std::vector<unsigned char> shuf = shuffled(plain, elem);
    const hsize_t first[2] = {0, 0}, second[2] = {hsize_t(c.chunks[0]), hsize_t(c.chunks[1])};
    ASSERT_GE(H5Dwrite_chunk(ds, H5P_DEFAULT, 0x2, first, shuf.size(), shuf.data()), 0);
    ASSERT_GE(H5Dwrite_chunk(ds, H5P_DEFAULT, 0x3, second, plain.size(), plain.data()), 0);
    unsigned mask = 0;
    haddr_t addr;
    hsize_t size;
    ASSERT_GE(H5Dget_chunk_info_by_coord(ds, first, &mask, &addr, &size), 0);
    EXPECT_EQ(mask, 0x2u);
    H5Dclose(ds);
    H5Fclose(f);
}

// Both sides of a comparison: the access layer (decoder on) and netCDF-C on
// an open of its own.
struct both_sides {
    ds_handle ds{};
    int truth_file = -1, truth = -1, truth_var = -1;
    std::vector<size_t> shape;
    size_t elem = 0;
    // Both destinations start alike, for storage that neither side writes
    // (never written, no fill value); otherwise differently, so that a value
    // we fail to write shows.
    bool same_start = false;

    both_sides(const std::string &file, const char *group, const char *name) {
        ds_handle f;
        EXPECT_EQ(startDS(file.c_str(), DS_FMT_NETCDF4, 0, 0, &f), 0);
        int grp = f.fid;
        if (group) nc_ok(nc_inq_ncid(f.fid, group, &grp), "group");
        ds = f;
        ds.fid = grp;
        ds.sid = selectDS(ds, name);
        EXPECT_NE(ds.sid, -1);
        nc_ok(nc_open(file.c_str(), NC_NOWRITE, &truth_file), "truth open");
        int tgrp = truth_file;
        if (group) nc_ok(nc_inq_ncid(truth_file, group, &tgrp), "group");
        nc_ok(nc_inq_varid(tgrp, name, &truth_var), "varid");
        truth = tgrp;
        int rank, dimids[NC_MAX_VAR_DIMS];
        nc_type t;
        nc_ok(nc_inq_var(truth, truth_var, nullptr, &t, &rank, dimids, nullptr), "inq");
        elem = type_size(t);
        for (int d = 0; d < rank; ++d) {
            size_t len;
            nc_ok(nc_inq_dimlen(truth, dimids[d], &len), "dimlen");
            shape.push_back(len);
        }
    }
    ~both_sides() {
        endDS(ds);
        nc_close(truth_file);
    }

    // One hyperslab both ways: same status and, when read, the same bytes;
    // nothing written around the destination. Gathered: a read that the
    // decode threads deliver must be netCDF's; one they do not deliver is
    // read as usual.
    void compare(const std::vector<size_t> &start, const std::vector<size_t> &count,
                 bool gathered = false) const {
        const l2test::slab slab{start, count};
        size_t n = 1;
        int32_t st[3] = {}, ct[3] = {};
        for (size_t d = 0; d < start.size(); ++d) {
            n *= count[d];
            st[d] = int32_t(start[d]);
            ct[d] = int32_t(count[d]);
        }
        l2test::guarded_dest ours(n * elem);
        std::vector<unsigned char> theirs(n * elem, same_start ? l2test::guarded_dest::kMark : 0x5A);
        const int want = nc_get_vara(truth, truth_var, start.data(), count.data(), theirs.data());
        int got = -1;
        if (gathered) {
            const int32_t ticket = gatherDS(ds, st, ct, ours.data());
            runGatheredDS();
            if (ticket >= 0 && gatheredOkDS(ticket)) got = NC_NOERR;
        }
        if (got != NC_NOERR) got = readDS(ds, "v", st, nullptr, ct, ours.data());
        const std::string where = (gathered ? "gathered, " : "") + slab.where();
        ASSERT_EQ(got, want) << where;
        ours.expect(where, want == NC_NOERR ? theirs.data() : nullptr);
        // Where the decoder says the read's values are, they are.
        const void *held = want == NC_NOERR ? heldDS(ds, st, ct) : nullptr;
        if (held) {
            EXPECT_EQ(std::memcmp(held, theirs.data(), n * elem), 0) << where << ", held";
        }
    }

    // Runs of three lines gathered for the decode threads (gatherDS), then
    // single lines after a gather of their chunks only (which reads the next
    // chunk row ahead): backwards, forwards, and in jumps both ways.
    void compare_gathered() const {
        const size_t lines = shape[0];
        for (size_t r = 0; r < lines; r += 3)
            compare(row(r), rows_count(std::min<size_t>(3, lines - r)), true);
        std::vector<size_t> order;
        for (size_t r = lines; r-- > 0;) order.push_back(r);
        for (size_t r = 0; r < lines; ++r) order.push_back(r);
        size_t step = 7;
        while (std::gcd(step, lines) != 1) ++step;
        for (size_t i = 0, r = lines / 2; i < lines; ++i, r = (r + step) % lines) order.push_back(r);
        for (const size_t r : order) {
            int32_t st[3] = {int32_t(r), 0, 0}, ct[3] = {1, 1, 1};
            for (size_t d = 1; d < shape.size(); ++d) ct[d] = int32_t(shape[d]);
            gatherDS(ds, st, ct, nullptr);
            runGatheredDS();
            compare(row(r), rows_count(1));
        }
    }

    std::vector<size_t> row(size_t r) const {
        std::vector<size_t> s(shape.size(), 0);
        s[0] = r;
        return s;
    }
    std::vector<size_t> rows_count(size_t rows) const {
        std::vector<size_t> c = shape;
        c[0] = rows;
        return c;
    }

    void compare_all() const {
        for (const l2test::slab &s : l2test::slab_walk(shape)) compare(s.start, s.count);
    }
};

// Decode thread counts that every comparison runs with: the values must not
// depend on them.
const int32_t kThreadCounts[] = {1, 2, 8};

TEST_F(Chunks, LayoutsReadAsNetcdfReadsThem) {
    for (const layout_case &c : kLayouts)
        for (const int32_t threads : kThreadCounts) {
            SCOPED_TRACE(c.label);
            SCOPED_TRACE("decode threads " + std::to_string(threads));
            l2_set_decode_threads(threads);
            const std::string file = path("layout.nc");
            write_case(file, c);
            if (c.has(kSkipFilters)) skip_filters(file, c);
            const l2::chunks::counters before = decoder_counters();
            {
                both_sides s(file, "data", "v");
                s.same_start = c.has(kNoFill);
                s.compare_all();
                if (threads > 1) s.compare_gathered();
            }
            const l2::chunks::counters after = decoder_counters();
            if (!c.has(kLeftToNetcdf)) {
                EXPECT_GT(after.reads, before.reads) << "the decoder served nothing";
            } else {
                EXPECT_EQ(after.reads, before.reads) << "the decoder served a layout it should leave";
            }
            EXPECT_EQ(after.retries > before.retries, c.has(kNoFill));
        }
}

TEST_F(Chunks, VariablesOfTheRootAndOfNestedGroups) {
    const std::string file = path("groups.nc");
    const std::vector<unsigned char> data = values(NC_SHORT, 12 * 7, 5);
    {
        int nc, inner, deeper, y, x, v, w;
        nc_ok(nc_create(file.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc), "create");
        nc_ok(nc_def_dim(nc, "y", 12, &y), "dim");
        nc_ok(nc_def_dim(nc, "x", 7, &x), "dim");
        const int dims[2] = {y, x};
        const size_t chunks[2] = {5, 3};
        nc_ok(nc_def_var(nc, "top", NC_SHORT, 2, dims, &v), "var");
        nc_ok(nc_def_var_chunking(nc, v, NC_CHUNKED, chunks), "chunking");
        nc_ok(nc_def_var_deflate(nc, v, 1, 1, 3), "deflate");
        nc_ok(nc_def_grp(nc, "outer", &inner), "grp");
        nc_ok(nc_def_grp(inner, "inner", &deeper), "grp");
        nc_ok(nc_def_var(deeper, "deep", NC_SHORT, 2, dims, &w), "var");
        nc_ok(nc_def_var_chunking(deeper, w, NC_CHUNKED, chunks), "chunking");
        nc_ok(nc_def_var_deflate(deeper, w, 1, 1, 3), "deflate");
        nc_ok(nc_put_var(nc, v, data.data()), "put");
        std::vector<unsigned char> other(data.rbegin(), data.rend());
        nc_ok(nc_put_var(deeper, w, other.data()), "put");
        nc_ok(nc_close(nc), "close");
    }
    const l2::chunks::counters before = decoder_counters();
    {
        const both_sides top(file, nullptr, "top");
        top.compare_all();
    }
    {
        ds_handle f;
        ASSERT_EQ(startDS(file.c_str(), DS_FMT_NETCDF4, 0, 0, &f), 0);
        int outer, inner;
        nc_ok(nc_inq_ncid(f.fid, "outer", &outer), "outer");
        nc_ok(nc_inq_ncid(outer, "inner", &inner), "inner");
        ds_handle ds = f;
        ds.fid = inner;
        ds.sid = selectDS(ds, "deep");
        ASSERT_NE(ds.sid, -1);
        std::vector<int16_t> got(12 * 7);
        const int32_t st[2] = {0, 0}, ct[2] = {12, 7};
        ASSERT_EQ(readDS(ds, "deep", st, nullptr, ct, got.data()), 0);
        std::vector<unsigned char> want(data.rbegin(), data.rend());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size()), 0);
        endDS(f);
    }
    EXPECT_GT(decoder_counters().reads, before.reads + 12);
}

// HDF5 fills its chunk cache only for reads left to netCDF-C: the first one
// turns the cache off (netCDF reopens the data set), and our reader, which
// let go of its own open of it, reads on.
TEST_F(Chunks, ChunkCacheOffFromTheFirstReadLeftToNetcdf) {
    const std::string file = path("cache.nc");
    write_case(file, {"cache", NC_SHORT, {30, 20}, {5, 20}, 4, kShuffle});
    const both_sides s(file, "data", "v");
    auto cache_size = [&] {
        size_t size = 0, nelems = 0;
        float preemption = 0;
        EXPECT_EQ(nc_get_var_chunk_cache(s.ds.fid, s.ds.sid, &size, &nelems, &preemption), NC_NOERR);
        return size;
    };
    const size_t at_selection = cache_size();
    EXPECT_GT(at_selection, 0u);
    for (size_t r = 0; r < 10; ++r) s.compare(s.row(r), s.rows_count(1));
    EXPECT_EQ(cache_size(), at_selection);
    s.compare(s.row(30), s.rows_count(1));  // past the end: netCDF-C's error
    EXPECT_EQ(cache_size(), 0u);
    const uint64_t served = decoder_counters().reads;
    for (size_t r = 10; r < 30; ++r) s.compare(s.row(r), s.rows_count(1));  // chunks not located yet
    EXPECT_EQ(decoder_counters().reads, served + 20);
}

// ---- Corrupted chunks ---------------------------------------------------------

struct chunk_info {
    hsize_t first[2];
    haddr_t addr;
    hsize_t size;
};

std::vector<chunk_info> chunks_of(const std::string &file, const char *name) {
    std::vector<chunk_info> out;
    const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t ds = H5Dopen2(f, name, H5P_DEFAULT);
    const hid_t space = H5Dget_space(ds);
    hsize_t n = 0;
    H5Dget_num_chunks(ds, space, &n);
    for (hsize_t i = 0; i < n; ++i) {
        chunk_info c{};
        unsigned mask;
        H5Dget_chunk_info(ds, space, i, c.first, &mask, &c.addr, &c.size);
        out.push_back(c);
    }
    H5Sclose(space);
    H5Dclose(ds);
    H5Fclose(f);
    return out;
}

using l2test::slurp;
using l2test::spill;

// Where the chunk index (a version-1 B-tree) keeps a chunk's entry: its key
// (stored size, filter mask, offsets, 0) and then its address.
size_t index_entry(const std::vector<unsigned char> &file, const chunk_info &c) {
    std::vector<unsigned char> key(4 + 4 + 8 * 3 + 8, 0);
    const uint32_t size = uint32_t(c.size);
    std::memcpy(&key[0], &size, 4);
    std::memcpy(&key[8], &c.first[0], 8);
    std::memcpy(&key[16], &c.first[1], 8);
    std::memcpy(&key[32], &c.addr, 8);
    const auto at = std::search(file.begin(), file.end(), key.begin(), key.end());
    return at == file.end() ? SIZE_MAX : size_t(at - file.begin());
}

TEST_F(Chunks, CorruptedChunksEndAsNetcdfEnds) {
    const std::string pristine = path("pristine.nc");
    const layout_case c{"corrupted", NC_SHORT, {40, 30}, {8, 10}, 6, kShuffle};
    write_case(pristine, c);
    const std::vector<unsigned char> bytes = slurp(pristine);
    const std::vector<chunk_info> chunks = chunks_of(pristine, "/data/v");
    ASSERT_EQ(chunks.size(), 15u);

    struct damage {
        const char *label;
        bool retried;  // whether our decoder must give up and hand over
        std::function<void(std::vector<unsigned char> *)> apply;
    };
    auto entry = [&](const chunk_info &k, std::vector<unsigned char> *f) {
        const size_t at = index_entry(*f, k);
        if (at == SIZE_MAX) throw std::runtime_error("chunk index entry not found");
        return at;
    };
    const chunk_info &a = chunks[4], &b = chunks[7], &last = chunks.back();
    const damage cases[] = {
        {"a bit flipped in the middle of a chunk", true,
         [&](std::vector<unsigned char> *f) { (*f)[a.addr + a.size / 2] ^= 0x10; }},
        {"the checksum of a chunk", true,
         [&](std::vector<unsigned char> *f) { (*f)[b.addr + b.size - 1] ^= 0x01; }},
        {"bytes of a chunk zeroed", true,
         [&](std::vector<unsigned char> *f) { std::fill_n(f->begin() + long(a.addr) + 2, 12, 0); }},
        {"a chunk shorter in the index", true,
         [&](std::vector<unsigned char> *f) {
             const uint32_t size = uint32_t(a.size - 9);
             std::memcpy(&(*f)[entry(a, f)], &size, 4);
         }},
        {"a chunk longer in the index (bytes after the stream are ignored)", false,
         [&](std::vector<unsigned char> *f) {
             const uint32_t size = uint32_t(a.size + 40);
             std::memcpy(&(*f)[entry(a, f)], &size, 4);
         }},
        {"a chunk reaching past the end of the file", true,
         [&](std::vector<unsigned char> *f) {
             const uint32_t size = uint32_t(f->size());
             std::memcpy(&(*f)[entry(last, f)], &size, 4);
         }},
        {"a chunk address past the end of the file", true,
         [&](std::vector<unsigned char> *f) {
             const uint64_t addr = f->size() + 4096;
             std::memcpy(&(*f)[entry(b, f) + 32], &addr, 8);
         }},
        {"a chunk pointing at another chunk's bytes", false,
         [&](std::vector<unsigned char> *f) {
             const size_t at = entry(b, f);
             const uint32_t size = uint32_t(a.size);
             std::memcpy(&(*f)[at + 32], &a.addr, 8);
             std::memcpy(&(*f)[at], &size, 4);
         }},
        {"a chunk decoding to more values than it holds", true,
         [&](std::vector<unsigned char> *f) {
             std::vector<unsigned char> plain(8 * 10 * 2 + 100, 7), stream(a.size);
             uLongf n = stream.size();
             ASSERT_EQ(compress2(stream.data(), &n, plain.data(), plain.size(), 9), Z_OK);
             std::copy_n(stream.begin(), n, f->begin() + long(a.addr));
         }},
    };
    for (const damage &d : cases)
        for (const int32_t threads : {1, 8}) {
            SCOPED_TRACE(d.label);
            SCOPED_TRACE("decode threads " + std::to_string(threads));
            l2_set_decode_threads(threads);
            std::vector<unsigned char> damaged = bytes;
            ASSERT_NO_THROW(d.apply(&damaged));
            const std::string file = path("damaged.nc");
            spill(file, damaged);
            const l2::chunks::counters before = decoder_counters();
            {
                const both_sides s(file, "data", "v");
                s.compare_all();
                if (threads > 1) s.compare_gathered();
            }
            const l2::chunks::counters after = decoder_counters();
            EXPECT_GT(after.reads, before.reads);
            EXPECT_EQ(after.retries > before.retries, d.retried);
        }
}

// A single line's gather that decodes its chunk row sends the next two in
// the direction of reading in flight, and the first line of a row decoded
// ahead sends the one after those; the other lines of a row decode nothing,
// and a jump elsewhere reads ahead from there. Each step's count is of its
// gather and its flights.
TEST_F(Chunks, ReadAheadDecodesTheNextChunkRowsInFlight) {
    const std::string file = path("ahead.nc");
    write_case(file, {"ahead", NC_SHORT, {40, 30}, {8, 10}, 4, kShuffle});  // 5 x 3 chunks
    l2_set_decode_threads(2);
    const both_sides s(file, "data", "v");
    struct step {
        size_t line;
        uint64_t decoded;
    };
    const step steps[] = {
        {0, 9},                              // rows 0, 1 and 2
        {7, 0},  {8, 3},  {15, 0}, {16, 3},  // row 1 reached: row 3; row 2 reached: row 4
        {31, 0}, {30, 0},                    // row 3 reached: row 4 is there
        {5, 3},                              // row 0; none before it
        {9, 9},                              // rows 1, 2 and 3
        {39, 3},                             // row 4, the last
        {26, 3},                             // row 3 reached, backwards: row 1 (row 2 is there)
        {25, 0}, {17, 3}, {8, 0},            // row 2 reached: row 0; row 1 reached
    };
    for (const step &st : steps) {
        SCOPED_TRACE("line " + std::to_string(st.line));
        const uint64_t before = decoder_counters().chunks;
        const int32_t start[2] = {int32_t(st.line), 0}, count[2] = {1, 30};
        gatherDS(s.ds, start, count, nullptr);
        runGatheredDS();
        l2::chunks::land_ahead();
        EXPECT_EQ(decoder_counters().chunks - before, st.decoded);
        s.compare(s.row(st.line), s.rows_count(1));
        EXPECT_EQ(decoder_counters().chunks - before, st.decoded) << "the read decoded again";
    }
}

// A chunk row in flight is waited for by a close of its file, and by a
// fork(): the child reads every row as netCDF-C reads it.
TEST_F(Chunks, ARowInFlightIsWaitedForByACloseAndByAFork) {
    const std::string file = path("flight.nc");
    write_case(file, {"flight", NC_SHORT, {40, 30}, {8, 30}, 4, kShuffle});
    l2_set_decode_threads(8);
    auto send_row_1 = [](const both_sides &s) {
        const int32_t start[2] = {0, 0}, count[2] = {1, 30};
        EXPECT_GE(gatherDS(s.ds, start, count, nullptr), 0);
        runGatheredDS();  // row 0 decoded, row 1 in flight
    };
    {
        const both_sides s(file, "data", "v");
        send_row_1(s);
    }
    const both_sides s(file, "data", "v");
    send_row_1(s);
    const l2test::child_result child = l2test::run_in_child([&] {
        int differ = 0;
        for (int32_t r = 0; r < 40; ++r) {
            const int32_t start[2] = {r, 0}, count[2] = {1, 30};
            const size_t st[2] = {size_t(r), 0}, ct[2] = {1, 30};
            int16_t ours[30] = {}, theirs[30] = {1};
            differ += readDS(s.ds, "v", start, nullptr, count, ours) != 0 ||
                      nc_get_vara_short(s.truth, s.truth_var, st, ct, theirs) != NC_NOERR ||
                      std::memcmp(ours, theirs, sizeof ours) != 0;
        }
        std::printf("%d rows differ\n", differ);
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, "0 rows differ\n") << child.err;
    s.compare(s.row(9), s.rows_count(1));  // the parent's flight, landed
}

// ---- Rows handed out as they land ------------------------------------------

// Rows [first, end) of a two-dimensional variable gathered to be handed out
// row by row (gatherRowsDS), as the row-group caches gather them.
struct handed_read {
    const both_sides &s;
    int32_t first, cols;
    std::vector<unsigned char> buf;
    int32_t ticket = -1;

    handed_read(const both_sides &sides, int32_t from)
        : s(sides),
          first(from),
          cols(int32_t(sides.shape[1])),
          buf((sides.shape[0] - size_t(from)) * row_bytes()) {
        const int32_t st[2] = {first, 0}, ct[2] = {int32_t(s.shape[0]) - first, cols};
        ticket = gatherRowsDS(s.ds, st, ct, buf.data());
        runGatheredDS();
    }
    size_t row_bytes() const { return s.shape[1] * s.elem; }
    int32_t arrive(int32_t row) {
        const int32_t st[2] = {first, 0}, ct[2] = {1, cols};
        return arriveDS(s.ds, st, ct, buf.data(), row);
    }
    // netCDF's bytes of rows [r, r + n) against ours.
    bool netcdfs(size_t r, size_t n = 1) const {
        std::vector<unsigned char> theirs(n * row_bytes());
        const size_t st[2] = {r, 0}, ct[2] = {n, s.shape[1]};
        return nc_get_vara(s.truth, s.truth_var, st, ct, theirs.data()) == NC_NOERR &&
               std::memcmp(theirs.data(), buf.data() + (r - size_t(first)) * row_bytes(), theirs.size()) == 0;
    }
};

// 25 chunk rows of 3 chunks: enough for the threads to be still at work
// when the first row is handed out.
const layout_case kHandedOut{"handed out", NC_SHORT, {200, 120}, {8, 40}, 4, kShuffle};

// Every row is netCDF's once it has arrived, the first one at the end of
// the run; a read the threads cannot take in flight is delivered whole; a
// read asked of another row or start ends, and writes nothing afterwards.
TEST_F(Chunks, RowsAreHandedOutAsTheirChunkRowsLand) {
    const std::string file = path("handed.nc");
    write_case(file, kHandedOut);
    const both_sides s(file, "data", "v");
    for (const int32_t threads : {2, 8}) {
        SCOPED_TRACE("decode threads " + std::to_string(threads));
        l2_set_decode_threads(threads);
        handed_read h(s, 3);
        ASSERT_GE(h.ticket, 0);
        EXPECT_GE(gatheredRowsDS(h.ticket), 5);  // the first chunk row's rows at least
        EXPECT_EQ(gatheredOkDS(h.ticket), gatheredRowsDS(h.ticket) == 197);
        for (int32_t r = 3; r < 200; ++r) {
            ASSERT_GE(h.arrive(r), r - 3 + 1) << "row " << r;
            ASSERT_TRUE(h.netcdfs(size_t(r))) << "row " << r;
        }
        EXPECT_EQ(h.arrive(199), 197);

        handed_read jump(s, 0);
        ASSERT_GT(jump.arrive(0), 0);
        const int32_t st[2] = {50, 0}, ct[2] = {1, 120};
        EXPECT_EQ(arriveDS(s.ds, st, ct, jump.buf.data(), 60), 0);  // another run: this one ends
        EXPECT_EQ(jump.arrive(100), 0);
        std::fill(jump.buf.begin(), jump.buf.end(), 0x11);
        landGatheredDS();
        EXPECT_EQ(std::count(jump.buf.begin(), jump.buf.end(), 0x11), long(jump.buf.size()));
    }
    l2_set_decode_threads(1);
    handed_read one(s, 0);  // nothing to hand out: read as usual
    EXPECT_EQ(one.ticket, -1);
}

// A chunk that fails in flight ends the run where its row is reached: the
// rows before it were netCDF's, that row is refused (again when asked again),
// and the whole read then reads as netCDF reads it.
TEST_F(Chunks, AChunkFailingInFlightEndsTheRunAtItsRow) {
    const std::string pristine = path("pristine.nc");
    write_case(pristine, kHandedOut);
    const std::vector<chunk_info> chunks = chunks_of(pristine, "/data/v");
    const auto bad = std::find_if(chunks.begin(), chunks.end(),
                                  [](const chunk_info &c) { return c.first[0] == 16 && c.first[1] == 40; });
    ASSERT_NE(bad, chunks.end());
    struct damage {
        const char *label;
        std::function<void(std::vector<unsigned char> *)> apply;
    };
    const damage cases[] = {
        {"a bit flipped", [&](std::vector<unsigned char> *f) { (*f)[bad->addr + bad->size / 2] ^= 0x10; }},
        {"a stream longer than the chunk",
         [&](std::vector<unsigned char> *f) {
             std::vector<unsigned char> plain(8 * 40 * 2 + 64, 3), stream(bad->size);
             uLongf n = stream.size();
             ASSERT_EQ(compress2(stream.data(), &n, plain.data(), plain.size(), 9), Z_OK);
             std::copy_n(stream.begin(), n, f->begin() + long(bad->addr));
         }},
    };
    for (const damage &d : cases)
        for (const int32_t threads : {2, 8}) {
            SCOPED_TRACE(d.label);
            SCOPED_TRACE("decode threads " + std::to_string(threads));
            std::vector<unsigned char> bytes = slurp(pristine);
            ASSERT_NO_FATAL_FAILURE(d.apply(&bytes));
            const std::string file = path("damaged.nc");
            spill(file, bytes);
            l2_set_decode_threads(threads);
            const both_sides s(file, "data", "v");
            handed_read h(s, 3);
            ASSERT_GE(h.ticket, 0);
            for (int32_t r = 3; r < 16; ++r) {
                ASSERT_GE(h.arrive(r), r - 3 + 1) << "row " << r;
                EXPECT_TRUE(h.netcdfs(size_t(r))) << "row " << r;
            }
            EXPECT_EQ(h.arrive(16), -1);
            EXPECT_EQ(h.arrive(17), -1);
            const uint64_t retries = decoder_counters().retries;
            s.compare(s.row(3), s.rows_count(197));
            EXPECT_GT(decoder_counters().retries, retries);
            EXPECT_EQ(h.arrive(17), 0);  // read again: no longer handed out
        }
}

// What is in flight is waited for by a close of the file (the destination
// may go right after), by fork() (the child's rows are netCDF's) and by a
// change of the thread count (the rows still arrive, without threads).
TEST_F(Chunks, ARunHandedOutIsWaitedForByACloseAForkAndAThreadCount) {
    const std::string file = path("handed.nc");
    write_case(file, kHandedOut);
    l2_set_decode_threads(8);
    {
        auto closed = std::make_unique<both_sides>(file, "data", "v");
        auto h = std::make_unique<handed_read>(*closed, 0);
        ASSERT_GT(h->arrive(0), 0);
        std::vector<unsigned char> buf = std::move(h->buf);
        closed.reset();
        std::fill(buf.begin(), buf.end(), 0x11);
        landGatheredDS();
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0x11), long(buf.size()));
    }
    const both_sides s(file, "data", "v");
    handed_read h(s, 0);
    const l2test::child_result child = l2test::run_in_child([&] {
        int differ = 0;
        for (int32_t r = 0; r < 200; ++r) differ += h.arrive(r) <= r || !h.netcdfs(size_t(r));
        std::printf("%d rows differ\n", differ);
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, "0 rows differ\n") << child.err;
    for (int32_t r = 0; r < 200; ++r) ASSERT_TRUE(h.arrive(r) > r && h.netcdfs(size_t(r))) << "row " << r;
    handed_read fewer(s, 5);
    l2_set_decode_threads(1);
    for (int32_t r = 5; r < 200; ++r)
        ASSERT_TRUE(fewer.arrive(r) > r - 5 && fewer.netcdfs(size_t(r))) << "row " << r;
}

// A read's values are held where they are only when they are one piece of a
// kept chunk: within one chunk, contiguous in it, of the kept chunk row.
TEST_F(Chunks, HeldValuesAreOnePieceOfAKeptChunk) {
    const std::string file = path("held.nc");
    write_case(file, {"held", NC_SHORT, {40, 30}, {8, 30}, 4, kShuffle});  // full-width chunks
    const both_sides s(file, "data", "v");
    s.compare(s.row(5), s.rows_count(1));  // keeps chunk row 0 (lines 0-7)
    const struct {
        const char *label;
        int32_t start[2], count[2];
        bool held;
    } cases[] = {
        {"the row read", {5, 0}, {1, 30}, true},
        {"another row of the kept chunk row", {7, 0}, {1, 30}, true},
        {"rows of the kept chunk row", {2, 0}, {3, 30}, true},
        {"part of a row", {6, 10}, {1, 10}, true},
        {"a block of rows, part of each", {2, 10}, {3, 10}, false},
        {"rows into the next chunk row", {6, 0}, {3, 30}, false},
        {"a row of a chunk row not kept", {9, 0}, {1, 30}, false},
        {"outside the data set", {39, 0}, {2, 30}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const void *held = heldDS(s.ds, c.start, c.count);
        EXPECT_EQ(held != nullptr, c.held);
        if (held)
            s.compare({size_t(c.start[0]), size_t(c.start[1])}, {size_t(c.count[0]), size_t(c.count[1])});
    }
    // Rows of more than one chunk are never held.
    const std::string narrow = path("narrow.nc");
    write_case(narrow, {"narrow", NC_SHORT, {40, 30}, {8, 10}, 4, kShuffle});
    const both_sides n(narrow, "data", "v");
    n.compare(n.row(5), n.rows_count(1));
    const int32_t start[2] = {5, 0}, count[2] = {1, 30};
    EXPECT_EQ(heldDS(n.ds, start, count), nullptr);
}

// One chunk's bytes that are not exactly a chunk never decode, and never
// write past the chunk.
TEST(ChunkDecode, OnlyExactlyAChunkDecodes) {
    l2::chunks::layout l;
    l.rank = 1;
    l.elem = 2;
    l.shuffle_at = 0;
    l.deflate_at = 1;
    const size_t bytes = 200;
    std::vector<unsigned char> plain(bytes), longer(bytes + 2, 3);
    for (size_t i = 0; i < bytes; ++i) plain[i] = static_cast<unsigned char>(i * 7 + i / 16);
    auto zlib = [](const std::vector<unsigned char> &in, size_t n) {
        std::vector<unsigned char> out(compressBound(n));
        uLongf len = out.size();
        EXPECT_EQ(compress2(out.data(), &len, in.data(), n, 6), Z_OK);
        out.resize(len);
        return out;
    };
    const std::vector<unsigned char> shuf = shuffled(plain, 2), stream = zlib(shuf, bytes);
    std::vector<unsigned char> truncated(stream.begin(), stream.end() - 5), flipped = stream;
    flipped[stream.size() / 2] ^= 0x08;
    const struct {
        const char *label;
        uint32_t mask;
        std::vector<unsigned char> raw;
        bool decodes;
    } cases[] = {
        {"shuffle+deflate", 0, stream, true},
        {"deflate skipped", 0x2, shuf, true},
        {"both skipped", 0x3, plain, true},
        {"shuffle skipped", 0x1, zlib(plain, bytes), true},
        {"fewer values", 0, zlib(shuf, bytes - 2), false},
        {"more values", 0, zlib(longer, bytes + 2), false},
        {"truncated stream", 0, truncated, false},
        {"a bit flipped", 0, flipped, false},
        {"empty", 0, {}, false},
        {"deflate skipped, a byte short", 0x2, std::vector<unsigned char>(shuf.begin(), shuf.end() - 1),
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<unsigned char> out(bytes + 32, 0xEE);
        EXPECT_EQ(l2::chunks::decode_chunk(l, c.mask, c.raw.data(), c.raw.size(), out.data(), bytes),
                  c.decodes);
        EXPECT_TRUE(std::all_of(out.begin() + bytes, out.end(), [](unsigned char v) { return v == 0xEE; }));
        if (c.decodes) {
            EXPECT_EQ(std::memcmp(out.data(), plain.data(), bytes), 0);
        }
    }
}

// Storage described by the test itself: every read is of `file`.
class memory_source : public l2::chunks::source {
   public:
    explicit memory_source(std::vector<unsigned char> file) : file_(std::move(file)) {}
    bool locate(const uint64_t *, l2::chunks::chunk_loc *) override { return false; }
    bool fetch(uint64_t addr, size_t n, unsigned char *out) override {
        if (addr > file_.size() || n > file_.size() - addr) return false;
        std::memcpy(out, file_.data() + addr, n);
        return true;
    }

   private:
    std::vector<unsigned char> file_;
};

// Contiguous storage whose offsets wrap past 2^64 is never read at the
// wrapped offset (HDF5 reports such storage as an error).
TEST(ChunkDecode, ContiguousStorageThatWrapsIsNotRead) {
    l2::chunks::layout l;
    l.rank = 1;
    l.elem = 4;
    l.contiguous = true;
    l.allocated = true;
    l.dims[0] = 40000;  // pieces of 64 KiB: the second starts 64 KiB on
    l.addr = UINT64_MAX - 1000;
    auto r =
        l2::chunks::reader::make(l, std::make_unique<memory_source>(std::vector<unsigned char>(1 << 20, 7)));
    ASSERT_NE(r, nullptr);
    std::vector<int32_t> out(10, -1);
    const size_t start[1] = {20000}, count[1] = {10};
    EXPECT_FALSE(r->read(start, count, out.data()));
}

// ---- readL2 with the decoder on and off ---------------------------------------

std::string product_list(const l2sample::scene &sc) {
    std::string list;
    for (const l2sample::product &p : sc.products()) list += (list.empty() ? "" : ",") + p.name;
    return list;
}

template <class T>
void append(std::vector<unsigned char> *out, const T *p, size_t n) {
    if (!p) return;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(p);
    out->insert(out->end(), b, b + n * sizeof(T));
}

// Everything readL2 fills for every line: forward without and with row
// marks (two runs), then backwards without.
std::vector<unsigned char> read_everything(const std::string &file, const std::string &plist) {
    std::vector<unsigned char> out;
    l2prod_struct l2{};
    openL2(file.c_str(), plist.c_str(), &l2);
    const int lines = l2.n_lines, n = l2.n_pixels;
    std::vector<unsigned char> marks(size_t(lines) + 1, 1);
    marks[size_t(lines)] = 0;
    marks[size_t(lines) / 2] = 0;
    for (int pass = 0; pass < 3; ++pass) {
        free_rowgroup_cache();
        for (int k = 0; k < lines; ++k) {
            const int line = pass == 2 ? lines - 1 - k : k;
            EXPECT_EQ(readL2(&l2, l2.file_index, line, -1, pass == 1 ? marks.data() : nullptr), 0);
            for (int i = 0; i < l2.n_products; ++i)
                append(&out, l2.product_data[i], size_t(n) * size_t(l2.values_per_pixel[i]));
            append(&out, l2.l2_flags, size_t(n));
            append(&out, l2.latitude, size_t(n));
            append(&out, l2.longitude, size_t(n));
            append(&out, l2.pixnum, size_t(n));
            append(&out, l2.eng_qual, 4);
            append(&out, l2.s_flags, 4);
            append(&out, l2.nflag, 8);
        }
    }
    closeL2(&l2, l2.file_index);
    freeL2(&l2);
    return out;
}

struct sample_case {
    const char *label;
    l2sample::geolocation geo;
    bool chunked;
    int deflate;
    bool shuffle;
    l2sample::format fmt = l2sample::format::netcdf;
};

TEST_F(Chunks, ReadL2GivesTheSameWithAndWithoutTheDecoder) {
    const sample_case cases[] = {
        {"shuffle+deflate, full geolocation", l2sample::geolocation::full, true, 4, true},
        {"deflate only, control points", l2sample::geolocation::control, true, 2, false},
        {"chunked without filters, navigation", l2sample::geolocation::navigation, true, 0, false},
        {"contiguous", l2sample::geolocation::full, false, 0, false},
        {"HDF4 deflate, full geolocation", l2sample::geolocation::full, true, 4, false,
         l2sample::format::hdf4},
        {"HDF4 chunked without compression, control points", l2sample::geolocation::control, true, 0, false,
         l2sample::format::hdf4},
        {"HDF4 contiguous, navigation", l2sample::geolocation::navigation, false, 0, false,
         l2sample::format::hdf4},
    };
    for (const sample_case &c : cases) {
        SCOPED_TRACE(c.label);
        l2sample::options o;
        o.fmt = c.fmt;
        o.geo = c.geo;
        o.lines = 37;
        o.pixels = 45;
        o.n_wave3d = 4;
        o.n_bands = 3;
        o.chunk_lines = 8;
        o.chunked = c.chunked;
        o.deflate = c.deflate;
        o.shuffle = c.shuffle;
        const std::string file = path(c.fmt == l2sample::format::hdf4 ? "sample.hdf" : "sample.nc");
        l2sample::write_sample(file, o);
        const std::string plist = product_list(l2sample::scene(o));

        const l2::chunks::counters before = decoder_counters();
        const std::vector<unsigned char> on = read_everything(file, plist);
        const l2::chunks::counters middle = decoder_counters();
        for (const int32_t threads : kThreadCounts) {
            l2_set_decode_threads(threads);
            EXPECT_TRUE(read_everything(file, plist) == on) << "differs with decode threads " << threads;
        }
        l2_set_decode_threads(1);
        const l2::chunks::counters threaded = decoder_counters();
        EXPECT_EQ(threaded.retries, middle.retries);
        l2::chunks::set_decoder_enabled(false);
        const std::vector<unsigned char> off = read_everything(file, plist);
        l2::chunks::set_decoder_enabled(true);
        EXPECT_GT(middle.reads, before.reads);
        EXPECT_EQ(middle.retries, before.retries);
        EXPECT_EQ(decoder_counters().reads, threaded.reads);
        ASSERT_EQ(on.size(), off.size());
        EXPECT_TRUE(on == off) << "readL2 differs with the decoder";
    }
    freeL2(nullptr);
}

// A netCDF4 sample granule in chunks of 8 lines.
l2sample::options small_sample(int lines, int pixels) {
    l2sample::options o;
    o.fmt = l2sample::format::netcdf;
    o.lines = lines;
    o.pixels = pixels;
    o.chunk_lines = 8;
    return o;
}

// A product chunk that does not decode: readL2 ends exactly as without the
// decoder (netCDF-C reports the read as failed), with decode threads too,
// and with row marks, where the run is handed out as it lands.
TEST_F(Chunks, ReadL2OfACorruptedChunkEndsAsBefore) {
    const l2sample::options o = small_sample(30, 20);
    const std::string file = path("sample.nc");
    l2sample::write_sample(file, o);
    const l2sample::scene sc(o);
    const std::string plist = product_list(sc);
    const std::string var = "/geophysical_data/" + sc.products().front().name;
    const std::vector<chunk_info> chunks = chunks_of(file, var.c_str());
    ASSERT_GE(chunks.size(), 2u);
    std::vector<unsigned char> bytes = slurp(file);
    bytes[chunks[1].addr + chunks[1].size / 2] ^= 0x40;
    spill(file, bytes);

    for (const int32_t threads : {1, 8})
        for (const bool marks : {false, true}) {
            SCOPED_TRACE("decode threads " + std::to_string(threads) + (marks ? ", row marks" : ""));
            const l2test::child_result without =
                l2test::expect_readl2_ends_alike(file, plist, threads, marks);
            EXPECT_TRUE(without.exited);
            EXPECT_EQ(without.status, 255);
            EXPECT_NE(without.out.find("Read Error: "), std::string::npos) << without.out;
        }
}

// The tool forks its workers after the decode threads may have started: a
// child reads with threads of its own, and reads what the parent reads.
TEST_F(Chunks, ChildAfterForkDecodesWithThreadsOfItsOwn) {
    const l2sample::options o = small_sample(40, 50);
    const std::string file = path("fork.nc");
    l2sample::write_sample(file, o);
    const std::string plist = product_list(l2sample::scene(o));
    EXPECT_EQ(l2_set_decode_threads(4), 1);
    const std::vector<unsigned char> parent = read_everything(file, plist);  // threads started here
    const std::string expected(parent.begin(), parent.end());
    const l2test::child_result child = l2test::run_in_child([&] {
        const uint64_t chunks = decoder_counters().chunks;
        const std::vector<unsigned char> got = read_everything(file, plist);
        const bool same = std::string(got.begin(), got.end()) == expected;
        std::printf("%s %s\n", same ? "same" : "different",
                    decoder_counters().chunks > chunks ? "decoded" : "-");
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, "same decoded\n") << child.err;
    EXPECT_EQ(l2_set_decode_threads(1), 4);
}

TEST(DecodeThreads, CountsOutsideTheRangeChangeNothing) {
    EXPECT_EQ(l2_set_decode_threads(3), 1);
    for (const int32_t n : {0, -1, 257, INT32_MIN}) EXPECT_EQ(l2_set_decode_threads(n), L2_ERROR) << n;
    EXPECT_EQ(l2_set_decode_threads(256), 3);
    EXPECT_EQ(l2_set_decode_threads(1), 256);
}

}  // namespace
