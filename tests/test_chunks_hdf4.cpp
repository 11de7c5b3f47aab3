// Our chunk decoder against SDreaddata: HDF4 storage layouts written with the
// SD API, read through the access layer (decoder on) and with SDreaddata on
// an SD open of its own, bit for bit and status for status; chunks with
// corrupted bytes; readL2 of a corrupted HDF4 granule; and chunk streams that
// HDF4 never finishes decoding. Each with 1, 2 and 8 decode threads, and with
// reads gathered for the decode threads (gatherDS).
#define DATAINFO_MASTER  // SDgetdatainfo
#include <gtest/gtest.h>
#include <mfhdf.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chunks/decoder.h"
#include "dataset_access.h"
#include "decoder_check.h"
#include "hdf4_builder.h"
#include "readL2scan.h"
#include "sample_writer.h"
#include "slab_check.h"
#include "test_support.h"

namespace {

using l2::chunks::decoder_counters;
using l2test::slurp;
using l2test::spill;

const int32_t kThreadCounts[] = {1, 2, 8};

// Values that compress (runs and ramps) with some noise, NaN among the
// floats, in the host's order.
std::vector<unsigned char> ramp(int32 type, size_t n, unsigned seed) {
    const size_t size = static_cast<size_t>(DFKNTsize(type & DFNT_MASK));
    std::vector<unsigned char> out(n * size);
    uint32_t noise = seed * 2246822519u + 7;
    for (size_t i = 0; i < n; ++i) {
        noise = noise * 1103515245u + 12345u;
        const int64_t v = int64_t(i / 3 % 200) - 90 + ((noise >> 27) == 0 ? int64_t(noise >> 12) : 0);
        unsigned char *p = out.data() + i * size;
        if ((type & DFNT_MASK) == DFNT_FLOAT32) {
            const float f = (noise >> 28) == 3 ? std::nanf("") : float(v) * 0.5f;
            std::memcpy(p, &f, 4);
        } else if ((type & DFNT_MASK) == DFNT_FLOAT64) {
            const double f = double(v) * 0.375;
            std::memcpy(p, &f, 8);
        } else {
            std::memcpy(p, &v, size);  // little-endian host: the low bytes
        }
    }
    return out;
}

enum : unsigned {
    kFirstRows = 1u << 0,   // only the first third of the rows and one block are written
    kNothing = 1u << 1,     // no value written
    kFill = 1u << 2,        // "_FillValue" set before the chunking
    kFillAfter = 1u << 3,   // "_FillValue" set after it: unwritten chunks hold HDF4's default
    kLeftToHdf4 = 1u << 4,  // the decoder must not serve it
    kUnlimited = 1u << 5,   // the first dimension is unlimited
    kExternal = 1u << 6,    // the values are in an external file
};

struct h4_case {
    const char *label;
    int32 type;
    std::vector<int32_t> dims;
    std::vector<int32_t> chunks;  // empty: not chunked
    int deflate;
    unsigned flags;
    int32 coder = 0;  // another coder than deflate
    bool has(unsigned f) const { return (flags & f) != 0; }
};

const h4_case kLayouts[] = {
    {"deflate int16, partial edge chunks", DFNT_INT16, {23, 17}, {5, 4}, 4, 0},
    {"deflate int32", DFNT_INT32, {23, 17}, {5, 4}, 2, 0},
    {"deflate float32 with NaN, whole rows per chunk", DFNT_FLOAT32, {19, 11}, {4, 11}, 6, 0},
    {"deflate float64", DFNT_FLOAT64, {13, 9}, {5, 5}, 1, 0},
    {"chunked without compression uint8", DFNT_UINT8, {23, 17}, {6, 5}, 0, 0},
    {"chunked without compression uint16", DFNT_UINT16, {11, 10}, {4, 3}, 0, 0},
    {"contiguous float32", DFNT_FLOAT32, {23, 17}, {}, 0, 0},
    {"contiguous int8", DFNT_INT8, {9, 30}, {}, 0, 0},
    {"little-endian int16, deflate", DFNT_LITEND | DFNT_INT16, {17, 9}, {4, 4}, 3, 0},
    {"int8 chunks never written read as the default fill", DFNT_INT8, {23, 17}, {5, 4}, 3, kFirstRows},
    {"uchar8 chunks never written read as the default fill", DFNT_UCHAR8, {23, 17}, {5, 4}, 0, kFirstRows},
    {"float32 chunks never written read as _FillValue",
     DFNT_FLOAT32,
     {23, 17},
     {5, 4},
     3,
     kFirstRows | kFill},
    {"int32 nothing written, default fill", DFNT_INT32, {14, 9}, {6, 4}, 1, kNothing},
    {"float64 nothing written, default fill", DFNT_FLOAT64, {6, 5}, {3, 5}, 0, kNothing},
    {"_FillValue after the chunking: unwritten chunks go to HDF4",
     DFNT_INT16,
     {23, 17},
     {5, 4},
     3,
     kFirstRows | kFillAfter},
    {"3-D int16 partial along every dimension", DFNT_INT16, {11, 9, 7}, {4, 4, 3}, 5, 0},
    {"3-D float32 uncompressed chunks", DFNT_FLOAT32, {10, 13, 4}, {3, 5, 4}, 0, 0},
    {"3-D int32 never-written chunks", DFNT_INT32, {12, 5, 6}, {5, 5, 4}, 2, kFirstRows},
    {"3-D uint8 contiguous", DFNT_UINT8, {5, 6, 7}, {}, 0, 0},
    {"1-D int32 deflate", DFNT_INT32, {1000}, {64}, 6, 0},
    {"RLE chunks", DFNT_INT16, {23, 17}, {5, 4}, 0, kLeftToHdf4, COMP_CODE_RLE},
    {"skipping Huffman chunks", DFNT_INT32, {16, 12}, {4, 6}, 0, kLeftToHdf4, COMP_CODE_SKPHUFF},
    {"skipping Huffman, not chunked", DFNT_INT16, {16, 12}, {}, 0, kLeftToHdf4, COMP_CODE_SKPHUFF},
    {"deflate, not chunked", DFNT_INT16, {16, 12}, {}, 0, kLeftToHdf4, COMP_CODE_DEFLATE},
    {"contiguous, nothing written", DFNT_INT16, {9, 7}, {}, 0, kNothing | kLeftToHdf4},
    {"unlimited first dimension", DFNT_INT16, {13, 9}, {}, 0, kUnlimited | kLeftToHdf4},
    {"values in an external file", DFNT_INT16, {13, 9}, {}, 0, kExternal | kLeftToHdf4},
};

void write_case(const std::string &file, const h4_case &c) {
    l2test::hdf4_builder b(file);
    std::vector<int32_t> dims = c.dims;
    if (c.has(kUnlimited)) dims[0] = 0;
    size_t n = 1;
    for (int32_t d : c.dims) n *= size_t(d);
    const std::vector<unsigned char> fill = ramp(c.type, 1, 77);
    l2test::sds_storage more;
    more.coder = c.coder;
    if (c.has(kFill)) more.fill = fill.data();
    if (c.has(kExternal)) more.external = file + ".values";
    const int32_t s = b.sds("v", c.type, dims, nullptr, {}, c.chunks, c.deflate, more);
    if (c.has(kFillAfter)) b.att(s, "_FillValue", c.type, 1, fill.data());
    const std::vector<unsigned char> data = ramp(c.type, n, unsigned(c.type));
    std::vector<int32_t> start(c.dims.size(), 0), count = c.dims;
    if (c.has(kFirstRows)) count[0] = c.dims[0] / 3;  // the rest stays unwritten
    if (!c.has(kNothing)) b.put(s, start, count, data.data());
    if (c.has(kFirstRows)) {
        // And one block in the middle of a later row of chunks.
        std::vector<int32_t> st(c.dims.size(), 1), ct(c.dims.size(), 2);
        st[0] = c.dims[0] - 4;
        b.put(s, st, ct, data.data());
    }
    b.close();
}

// The access layer (decoder on) and SDreaddata on an SD open of its own.
struct both_sides {
    ds_handle ds{};
    int32 truth_file = FAIL, truth = FAIL;
    std::vector<size_t> shape;
    size_t elem = 0;

    both_sides(const std::string &file, const char *name) {
        EXPECT_EQ(startDS(file.c_str(), DS_FMT_HDF4, 0, 0, &ds), 0);
        ds.sid = selectDS(ds, name);
        EXPECT_NE(ds.sid, -1);
        truth_file = SDstart(file.c_str(), DFACC_READ);
        EXPECT_NE(truth_file, FAIL);
        truth = SDselect(truth_file, SDnametoindex(truth_file, name));
        EXPECT_NE(truth, FAIL);
        char n[H4_MAX_NC_NAME + 1];
        int32 rank = 0, dims[H4_MAX_VAR_DIMS], type = 0, natts = 0;
        EXPECT_NE(SDgetinfo(truth, n, &rank, dims, &type, &natts), FAIL);
        shape.assign(dims, dims + rank);
        elem = size_t(DFKNTsize(type & DFNT_MASK));
    }
    ~both_sides() {
        endDS(ds);
        SDendaccess(truth);
        SDend(truth_file);
    }

    // One hyperslab both ways: the same status and, when read, the same
    // bytes; nothing written around our destination. Gathered: a read that
    // the decode threads deliver must be SDreaddata's; one they do not
    // deliver is read as usual. Returns whether the run delivered it.
    bool compare(const l2test::slab &s, bool gathered = false) const {
        size_t n = 1;
        std::vector<int32> st, ct;
        for (size_t d = 0; d < s.start.size(); ++d) {
            n *= s.count[d];
            st.push_back(int32(s.start[d]));
            ct.push_back(int32(s.count[d]));
        }
        l2test::guarded_dest ours(n * elem);
        std::vector<unsigned char> theirs(n * elem, 0x5A);
        const int want = SDreaddata(truth, st.data(), nullptr, ct.data(), theirs.data()) == FAIL ? -1 : 0;
        bool delivered = false;
        if (gathered) {
            const int32_t ticket = gatherDS(ds, st.data(), ct.data(), ours.data());
            runGatheredDS();
            delivered = ticket >= 0 && gatheredOkDS(ticket);
        }
        const int got = delivered ? 0 : readDS(ds, "v", st.data(), nullptr, ct.data(), ours.data());
        const std::string where = (gathered ? "gathered, " : "") + s.where();
        EXPECT_EQ(got, want) << where;
        if (got == want) ours.expect(where, want == 0 ? theirs.data() : nullptr);
        return delivered;
    }

    // Every slab read, then (with more than one decode thread) every slab
    // gathered, and single lines backwards after a gather of their chunks
    // only. Returns how many gathered reads the runs delivered.
    int compare_all(int32_t threads = 1) const {
        l2_set_decode_threads(threads);
        const std::vector<l2test::slab> walk = l2test::slab_walk(shape);
        for (const l2test::slab &s : walk) compare(s);
        int delivered = 0;
        if (threads > 1) {
            for (const l2test::slab &s : walk) delivered += compare(s, true);
            for (size_t r = shape[0]; r-- > 0;) {
                l2test::slab line{std::vector<size_t>(shape.size(), 0), shape};
                line.start[0] = r;
                line.count[0] = 1;
                std::vector<int32_t> st(line.start.begin(), line.start.end()),
                    ct(line.count.begin(), line.count.end());
                gatherDS(ds, st.data(), ct.data(), nullptr);
                runGatheredDS();
                compare(line);
            }
        }
        l2_set_decode_threads(1);
        return delivered;
    }
};

class ChunksHdf4 : public l2test::decoder_test {};

TEST_F(ChunksHdf4, LayoutsReadAsSdreaddataReadsThem) {
    for (const h4_case &c : kLayouts) {
        SCOPED_TRACE(c.label);
        const std::string file = path("layout.hdf");
        write_case(file, c);
        for (const int32_t threads : kThreadCounts) {
            SCOPED_TRACE("decode threads " + std::to_string(threads));
            const l2::chunks::counters before = decoder_counters();
            const int delivered = both_sides(file, "v").compare_all(threads);
            const l2::chunks::counters after = decoder_counters();
            if (c.has(kLeftToHdf4)) {
                EXPECT_EQ(after.reads, before.reads) << "the decoder served a layout it should leave";
                EXPECT_EQ(delivered, 0);
            } else {
                EXPECT_GT(after.reads, before.reads) << "the decoder served nothing";
                if (threads > 1 && !c.has(kFillAfter)) {
                    EXPECT_GT(delivered, 0) << "no gathered read delivered";
                }
            }
            EXPECT_EQ(after.retries > before.retries, c.has(kFillAfter));
        }
    }
}

struct block {
    int32 offset, length;
};

// The stored block of every written chunk of data set `name`, chunk by chunk.
std::vector<block> blocks_of(const std::string &file, const char *name) {
    std::vector<block> out;
    const int32 sd = SDstart(file.c_str(), DFACC_READ);
    const int32 s = SDselect(sd, SDnametoindex(sd, name));
    char n[H4_MAX_NC_NAME + 1];
    int32 rank = 0, dims[H4_MAX_VAR_DIMS], type = 0, natts = 0, flags = 0;
    HDF_CHUNK_DEF def;
    if (SDgetinfo(s, n, &rank, dims, &type, &natts) != FAIL && SDgetchunkinfo(s, &def, &flags) != FAIL &&
        flags != HDF_NONE) {
        int32 nchunks[2] = {1, 1}, coord[H4_MAX_VAR_DIMS] = {};
        for (int32 d = 0; d < rank && d < 2; ++d)
            nchunks[d] = (dims[d] + def.chunk_lengths[d] - 1) / def.chunk_lengths[d];
        for (coord[0] = 0; coord[0] < nchunks[0]; ++coord[0])
            for (coord[1] = 0; coord[1] < nchunks[1]; ++coord[1]) {
                block b{};
                if (SDgetdatainfo(s, coord, 0, 1, &b.offset, &b.length) == 1) out.push_back(b);
            }
    }
    SDendaccess(s);
    SDend(sd);
    return out;
}

// Bit flips across a compressed chunk (its zlib header, the stream, the
// Adler-32) and an uncompressed one: every read ends as SDreaddata's does.
TEST_F(ChunksHdf4, CorruptedChunksReadAsSdreaddataReadsThem) {
    const h4_case cases[] = {
        {"deflate int16", DFNT_INT16, {23, 17}, {5, 4}, 4, 0},
        {"uncompressed chunks float32", DFNT_FLOAT32, {12, 10}, {5, 4}, 0, 0},
    };
    for (const h4_case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string clean = path("clean.hdf"), file = path("corrupt.hdf");
        write_case(clean, c);
        const std::vector<block> blocks = blocks_of(clean, "v");
        ASSERT_GE(blocks.size(), 4u);
        const block &b = blocks[3];
        const std::vector<unsigned char> bytes = slurp(clean);
        std::vector<int32> positions = {0, 1, 2, b.length / 3, b.length / 2, b.length - 5, b.length - 1};
        for (int32 k = 3; k < b.length; k += std::max<int32>(1, b.length / 9)) positions.push_back(k);
        for (int32 at : positions) {
            SCOPED_TRACE("byte " + std::to_string(at) + " of " + std::to_string(b.length));
            std::vector<unsigned char> broken = bytes;
            broken[size_t(b.offset + at)] ^= 0x24;
            spill(file, broken);
            for (const int32_t threads : {1, 8}) {
                SCOPED_TRACE("decode threads " + std::to_string(threads));
                both_sides(file, "v").compare_all(threads);
            }
        }
    }
}

// ---- readL2 of a granule with a corrupted chunk -------------------------------

// A small granule of deflated chunks: 30 lines of 20 pixels, 8 lines a chunk.
l2sample::options small_granule() {
    l2sample::options o;
    o.fmt = l2sample::format::hdf4;
    o.lines = 30;
    o.pixels = 20;
    o.chunk_lines = 8;
    o.deflate = 4;
    return o;
}

// A product chunk that does not decode: readL2 ends exactly as without the
// decoder (output, status and all).
TEST_F(ChunksHdf4, ReadL2OfACorruptedChunkEndsAsBefore) {
    const l2sample::options o = small_granule();
    const std::string file = path("sample.hdf");
    l2sample::write_sample(file, o);
    const l2sample::scene sc(o);
    std::string plist;
    for (const l2sample::product &p : sc.products()) plist += (plist.empty() ? "" : ",") + p.name;
    const std::vector<block> blocks = blocks_of(file, sc.products().front().name.c_str());
    ASSERT_GE(blocks.size(), 2u);
    std::vector<unsigned char> bytes = slurp(file);
    bytes[size_t(blocks[1].offset + blocks[1].length / 2)] ^= 0x40;
    spill(file, bytes);

    const l2test::child_result without = l2test::expect_readl2_ends_alike(file, plist);
    EXPECT_TRUE(without.exited);
    EXPECT_NE(without.status, 0);
}

// ---- Damaged deflate streams -------------------------------------------------

// zlib streams of a single stored block: the header, the block's own header
// and its bytes, then (for a last block) the Adler-32 of the values.
std::vector<unsigned char> stored_stream(const std::vector<unsigned char> &values, bool last) {
    const size_t n = last ? values.size() : 0xFFFF;
    std::vector<unsigned char> s = {0x78, 0x01};
    s.push_back(last ? 1 : 0);
    for (size_t v : {n, ~n}) {
        s.push_back(static_cast<unsigned char>(v));
        s.push_back(static_cast<unsigned char>(v >> 8));
    }
    s.insert(s.end(), values.begin(), values.end());
    if (last) {
        uint32_t a = 1, b = 0;
        for (unsigned char v : values) {
            a = (a + v) % 65521;
            b = (b + a) % 65521;
        }
        for (int k = 3; k >= 0; --k) s.push_back(static_cast<unsigned char>((b << 16 | a) >> (8 * k)));
    }
    return s;
}

// What SDreaddata does with a chunk of that stream.
enum class sd_read { returns, fails, spins };

struct damaged_stream {
    const char *label;
    sd_read hdf4;
    // The bytes that replace the start of a block of `length` bytes (the
    // rest of it is left as it was).
    std::vector<unsigned char> (*stream)(size_t length);
};

const damaged_stream kDamaged[] = {
    // A valid header with the preset-dictionary bit, and a dictionary id.
    {"asks for a preset dictionary", sd_read::spins,
     [](size_t) { return std::vector<unsigned char>{0x78, 0xBB, 0x00, 0x00, 0x00, 0x01}; }},
    {"ends before the chunk is full", sd_read::returns,
     [](size_t length) {
         std::vector<unsigned char> s = stored_stream({1, 2, 3, 4}, true);
         s.resize(length, 0);
         return s;
     }},
    // A stored block longer than the chunk, cut off at the block's end.
    {"runs out of bytes before the chunk is full", sd_read::fails,
     [](size_t length) { return stored_stream(std::vector<unsigned char>(length - 7, 0x33), false); }},
};

// A granule whose first product has the stream in its second row of chunks.
struct damaged_granule {
    std::string file, product;
    int32 lines = 0, pixels = 0;
    int32 first = 0, last = 0;  // the lines of the damaged chunk: [first, last)

    damaged_granule(const std::string &path, const damaged_stream &d) : file(path) {
        const l2sample::options o = small_granule();
        l2sample::write_sample(file, o);
        product = l2sample::scene(o).products().front().name;
        lines = o.lines;
        pixels = o.pixels;
        first = o.chunk_lines;
        last = 2 * o.chunk_lines;

        const int32 sd = SDstart(file.c_str(), DFACC_READ);
        const int32 s = SDselect(sd, SDnametoindex(sd, product.c_str()));
        int32 coord[H4_MAX_VAR_DIMS] = {1}, offset = 0, length = 0;
        EXPECT_EQ(SDgetdatainfo(s, coord, 0, 1, &offset, &length), 1);
        char name[H4_MAX_NC_NAME + 1];
        int32 rank = 0, dims[H4_MAX_VAR_DIMS], type = 0, natts = 0;
        EXPECT_NE(SDgetinfo(s, name, &rank, dims, &type, &natts), FAIL);
        EXPECT_EQ(rank, 2);
        SDendaccess(s);
        SDend(sd);
        // Stored in fewer bytes than the chunk holds, so a stored block over
        // the whole block still leaves the chunk short.
        EXPECT_LT(size_t(length), size_t(o.chunk_lines * o.pixels * DFKNTsize(type & DFNT_MASK)));
        const std::vector<unsigned char> stream = d.stream(size_t(length));
        EXPECT_LE(stream.size(), size_t(length));
        std::vector<unsigned char> bytes = slurp(file);
        std::copy(stream.begin(), stream.end(), bytes.begin() + offset);
        spill(file, bytes);
    }
};

// A child that a spinning read cannot keep: SIGALRM ends it.
template <class F>
l2test::child_result within(unsigned seconds, F fn) {
    return l2test::run_in_child([&] {
        alarm(seconds);
        fn();
    });
}

// How SDreaddata ends on the damaged chunk; the access layer's status of
// every line ('0' or 'F'); and readL2 of every line.
TEST_F(ChunksHdf4, DamagedDeflateStreams) {
    for (const damaged_stream &d : kDamaged) {
        SCOPED_TRACE(d.label);
        const damaged_granule g(path("damaged.hdf"), d);
        std::vector<unsigned char> row(size_t(g.pixels) * 8);

        const l2test::child_result sd = within(2, [&] {
            const int32 f = SDstart(g.file.c_str(), DFACC_READ);
            const int32 s = SDselect(f, SDnametoindex(f, g.product.c_str()));
            int32 start[2] = {g.first, 0}, edges[2] = {1, g.pixels};
            std::exit(SDreaddata(s, start, nullptr, edges, row.data()) == FAIL ? 1 : 0);
        });
        EXPECT_TRUE(sd.exited || sd.signal == SIGALRM) << "signal " << sd.signal;
        const sd_read seen = sd.signal == SIGALRM          ? sd_read::spins
                             : sd.exited && sd.status == 0 ? sd_read::returns
                                                           : sd_read::fails;
        EXPECT_EQ(seen, d.hdf4);

        // Gathered with 8 threads: a line the run does not deliver is read as usual.
        for (const int32_t threads : {1, 8}) {
            SCOPED_TRACE("decode threads " + std::to_string(threads));
            const l2test::child_result access = within(10, [&] {
                l2_set_decode_threads(threads);
                ds_handle ds{};
                if (startDS(g.file.c_str(), DS_FMT_HDF4, 0, 0, &ds) != 0) std::exit(2);
                ds.sid = selectDS(ds, g.product.c_str());
                for (int32 line = 0; line < g.lines; ++line) {
                    int32 start[2] = {line, 0}, edges[2] = {1, g.pixels};
                    const int32_t ticket = gatherDS(ds, start, edges, row.data());
                    runGatheredDS();
                    const bool ok = (ticket >= 0 && gatheredOkDS(ticket)) ||
                                    readDS(ds, g.product.c_str(), start, nullptr, edges, row.data()) == 0;
                    std::printf("%c", ok ? '0' : 'F');
                }
                endDS(ds);
            });
            // Every kind is a failed read here: SDreaddata spins on one, and on
            // a stream that ends early it returns values the file does not hold.
            std::string statuses(size_t(g.lines), '0');
            statuses.replace(size_t(g.first), size_t(g.last - g.first), size_t(g.last - g.first), 'F');
            EXPECT_TRUE(access.exited) << "signal " << access.signal;
            EXPECT_EQ(access.out, statuses);

            const l2test::child_result l2 = within(10, [&] {
                l2_set_decode_threads(threads);
                l2prod_struct rec{};
                openL2(g.file.c_str(), g.product.c_str(), &rec);
                for (int line = 0; line < rec.n_lines; ++line)
                    readL2(&rec, rec.file_index, line, -1, nullptr);
            });
            EXPECT_TRUE(l2.exited) << "signal " << l2.signal;
            EXPECT_EQ(l2.status, 255);
            EXPECT_EQ(l2.out, "Read Error: 0 (" + g.file + ") 0\n");
            EXPECT_EQ(l2.err, "");
        }
    }
}

}  // namespace
