// libFuzzer target for the HDF4 side of the chunk decoder, differential: an
// HDF4 file written once with the SD API (chunked deflate with partial edge
// chunks, chunks never written, uncompressed chunks, 3-D), whose stored chunk
// blocks the input damages; every data set is then read line by line, in an
// order the input picks, through the access layer (our decoder) and with
// SDreaddata, into buffers of exactly their size. A different status or
// different bytes abort.
//
// HDF4's own deflate decoder never returns when a chunk's stream asks for a
// preset dictionary (SDreaddata spins in inflate): a read that meets such a
// chunk must fail through the access layer, and SDreaddata is not asked. A
// stream that ends before its chunk is full reads in HDF4 as a success whose
// values past its end are whatever its buffer held: that read must fail too.
//
// Input: 4 bytes per edit (block, position within it: 2 bytes, XOR mask);
// the first byte also chooses the order of the reads.
#define DATAINFO_MASTER  // SDgetdatainfo
#include <mfhdf.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dataset_access.h"

namespace {

struct data_set {
    const char *name;
    int32 type;
    int32 rank;
    int32 dims[3];
    int32 chunks[3];
    bool deflate;
    int32 written_rows;  // rows written from the top; the rest never are
};

const data_set kSets[] = {
    {"deflate_int16", DFNT_INT16, 2, {20, 13, 0}, {6, 5, 0}, true, 20},
    {"sparse_int8", DFNT_INT8, 2, {17, 9, 0}, {4, 4, 0}, true, 6},
    {"plain_float32", DFNT_FLOAT32, 2, {11, 7, 0}, {4, 3, 0}, false, 11},
    {"cube_int32", DFNT_INT32, 3, {7, 5, 4}, {3, 5, 3}, true, 7},
};

struct block {
    int32 offset, length;
    size_t set;      // index in kSets
    size_t decoded;  // bytes of the chunk
    int32 row;       // of chunks, along the first dimension
};

struct fixture {
    std::string path, damaged;
    std::vector<unsigned char> bytes;
    std::vector<block> blocks;
};

[[noreturn]] void give_up(const char *what) {
    std::fprintf(stderr, "fuzz_chunks_hdf4: %s\n", what);
    abort();
}

void write_template(const std::string &path) {
    const int32 sd = SDstart(path.c_str(), DFACC_CREATE);
    if (sd == FAIL) give_up("SDstart");
    for (const data_set &d : kSets) {
        int32 dims[3] = {d.dims[0], d.dims[1], d.dims[2]};
        const int32 s = SDcreate(sd, d.name, d.type, d.rank, dims);
        HDF_CHUNK_DEF def{};
        for (int32 k = 0; k < d.rank; ++k) def.comp.chunk_lengths[k] = d.chunks[k];
        def.comp.comp_type = COMP_CODE_DEFLATE;
        def.comp.cinfo.deflate.level = 3;
        if (s == FAIL || SDsetchunk(s, def, d.deflate ? HDF_COMP : HDF_CHUNK) == FAIL) give_up("SDsetchunk");
        size_t n = size_t(d.written_rows);
        for (int32 k = 1; k < d.rank; ++k) n *= size_t(d.dims[k]);
        std::vector<unsigned char> values(n * size_t(DFKNTsize(d.type)));
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<unsigned char>(i / 7 * 13 + (i % 5));
        int32 start[3] = {}, edges[3] = {d.written_rows, d.dims[1], d.dims[2]};
        if (SDwritedata(s, start, nullptr, edges, values.data()) == FAIL) give_up("SDwritedata");
        SDendaccess(s);
    }
    SDend(sd);
}

std::vector<block> blocks_of(const std::string &path) {
    std::vector<block> out;
    const int32 sd = SDstart(path.c_str(), DFACC_READ);
    for (size_t i = 0; i < std::size(kSets); ++i) {
        const data_set &d = kSets[i];
        const int32 s = SDselect(sd, SDnametoindex(sd, d.name));
        size_t decoded = size_t(DFKNTsize(d.type));
        for (int32 k = 0; k < d.rank; ++k) decoded *= size_t(d.chunks[k]);
        int32 n[3] = {1, 1, 1}, c[3] = {};
        for (int32 k = 0; k < d.rank; ++k) n[k] = (d.dims[k] + d.chunks[k] - 1) / d.chunks[k];
        for (c[0] = 0; c[0] < n[0]; ++c[0])
            for (c[1] = 0; c[1] < n[1]; ++c[1])
                for (c[2] = 0; c[2] < n[2]; ++c[2]) {
                    block b{0, 0, i, decoded, c[0]};
                    if (SDgetdatainfo(s, c, 0, 1, &b.offset, &b.length) == 1) out.push_back(b);
                }
        SDendaccess(s);
    }
    SDend(sd);
    if (out.empty()) give_up("no chunk blocks");
    return out;
}

const fixture &the_fixture() {
    static const fixture f = [] {
        char dir[] = "/tmp/fuzz_chunks_hdf4.XXXXXX";
        if (!mkdtemp(dir)) give_up("mkdtemp");
        fixture x;
        x.path = std::string(dir) + "/template.hdf";
        x.damaged = std::string(dir) + "/damaged.hdf";
        write_template(x.path);
        std::ifstream in(x.path, std::ios::binary);
        x.bytes.assign(std::istreambuf_iterator<char>(in), {});
        x.blocks = blocks_of(x.path);
        return x;
    }();
    return f;
}

// How HDF4 decodes a chunk, in increasing order of what a read can check.
enum stream_end : unsigned char { kDecodes, kShort, kSpins };

// Both sides of one read of rows [row, row + rows); ends: per row of chunks,
// the worst of its chunks.
void compare(const ds_handle &ds, int32 truth, const data_set &d, const std::vector<stream_end> &ends,
             int32 row, int32 rows) {
    int32 start[3] = {row, 0, 0}, edges[3] = {rows, d.dims[1], d.dims[2]};
    size_t n = size_t(DFKNTsize(d.type)) * size_t(rows);
    for (int32 k = 1; k < d.rank; ++k) n *= size_t(d.dims[k]);
    std::vector<unsigned char> ours(n), theirs(n);
    stream_end end = kDecodes;
    for (int32 r = row / d.chunks[0]; r <= (row + rows - 1) / d.chunks[0]; ++r)
        end = std::max(end, ends[size_t(r)]);
    // SDreaddata is not to be trusted with these: the read must fail.
    const bool untrusted = end != kDecodes;
    const int want = untrusted                                                         ? -1
                     : SDreaddata(truth, start, nullptr, edges, theirs.data()) == FAIL ? -1
                                                                                       : 0;
    const int got = readDS(ds, d.name, start, nullptr, edges, ours.data());
    if (got != want)
        give_up(untrusted ? "a read that SDreaddata hangs on or fills by chance did not fail"
                          : "status differs from SDreaddata's");
    if (want == 0 && end == kDecodes && ours != theirs) give_up("values differ from SDreaddata's");
}

// HDF4 spins on a compressed chunk when inflate asks for a preset
// dictionary, which its loop neither supplies nor gives up on; it returns
// from any other end of the stream.
stream_end hdf4_end(const unsigned char *raw, const block &b) {
    std::vector<unsigned char> out(b.decoded);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) give_up("inflateInit");
    z.next_in = const_cast<unsigned char *>(raw);
    z.avail_in = uInt(b.length);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    int status = Z_OK;
    while (status == Z_OK && z.avail_out > 0 && z.avail_in > 0) status = inflate(&z, Z_NO_FLUSH);
    inflateEnd(&z);
    if (status == Z_NEED_DICT) return kSpins;
    return status == Z_STREAM_END && z.avail_out > 0 ? kShort : kDecodes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fixture &f = the_fixture();
    std::vector<unsigned char> bytes = f.bytes;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const block &b = f.blocks[data[i] % f.blocks.size()];
        const size_t at = size_t(b.offset) + (size_t(data[i + 1]) << 8 | data[i + 2]) % size_t(b.length);
        bytes[at] ^= data[i + 3] ? data[i + 3] : 1;
    }
    {
        std::ofstream out(f.damaged, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    const uint8_t order = size ? data[0] : 0;
    std::vector<std::vector<stream_end>> ends(std::size(kSets));
    for (size_t i = 0; i < std::size(kSets); ++i) ends[i].assign(size_t(kSets[i].dims[0]), kDecodes);
    for (const block &b : f.blocks) {
        stream_end &e = ends[b.set][size_t(b.row)];
        if (kSets[b.set].deflate) e = std::max(e, hdf4_end(bytes.data() + b.offset, b));
    }

    ds_handle file{};
    if (startDS(f.damaged.c_str(), DS_FMT_HDF4, 0, 0, &file) != 0) give_up("startDS");
    const int32 truth_file = SDstart(f.damaged.c_str(), DFACC_READ);
    for (size_t i = 0; i < std::size(kSets); ++i) {
        const data_set &d = kSets[i];
        ds_handle ds = file;
        ds.sid = selectDS(file, d.name);
        const int32 truth = SDselect(truth_file, SDnametoindex(truth_file, d.name));
        if (ds.sid == -1 || truth == FAIL) give_up("select");
        const int32 lines = d.dims[0];
        for (int32 k = 0; k < lines; ++k) compare(ds, truth, d, ends[i], (order & 1) ? lines - 1 - k : k, 1);
        if (order & 2) compare(ds, truth, d, ends[i], 0, lines);
        if (order & 4) compare(ds, truth, d, ends[i], lines / 2, lines - lines / 2);
        SDendaccess(truth);
        endaccessDS(ds);
    }
    SDend(truth_file);
    endDS(file);
    return 0;
}
