// The HDF4 side of the chunk decoder: classification of a data set's storage
// through the SD API and its chunk index. mfhdf.h clashes with netcdf.h, so
// neither this file nor access_hdf4.cpp includes the latter.
#define DATAINFO_MASTER  // SDgetdatainfo
#include "chunks/hdf4_chunks.h"

#include <libdeflate.h>
#include <mfhdf.h>

#include <cstring>
#include <vector>

#include "chunks/raw_file.h"

namespace l2::chunks {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "HDF4 values are swapped for a little-endian host");

class hdf4_file : public raw_file {};

std::shared_ptr<const hdf4_file> open_hdf4_file(const char *path) {
    auto f = std::make_shared<hdf4_file>();
    return f->open(path) ? f : nullptr;
}

namespace {

// The value a data set reads as where nothing was written, when it has no
// usable "_FillValue": HDF4's defaults (checked against SDreaddata in the tests).
void default_fill(int32 type, unsigned char *out) {
    switch (type) {
        case DFNT_INT8:
        case DFNT_UINT8:
            out[0] = 0x81;
            break;
        case DFNT_INT16:
        case DFNT_UINT16: {
            const int16_t v = -32767;
            std::memcpy(out, &v, 2);
            break;
        }
        case DFNT_INT32:
        case DFNT_UINT32: {
            const int32_t v = -2147483647;
            std::memcpy(out, &v, 4);
            break;
        }
        case DFNT_FLOAT32: {
            const uint32_t v = 0x7cf00000u;
            std::memcpy(out, &v, 4);
            break;
        }
        case DFNT_FLOAT64: {
            const uint64_t v = 0x479e000000000000u;
            std::memcpy(out, &v, 8);
            break;
        }
        default:  // characters
            std::memset(out, 0, 8);
    }
}

size_t value_size(int32 type) {
    switch (type) {
        case DFNT_CHAR8:
        case DFNT_UCHAR8:
        case DFNT_INT8:
        case DFNT_UINT8:
            return 1;
        case DFNT_INT16:
        case DFNT_UINT16:
            return 2;
        case DFNT_INT32:
        case DFNT_UINT32:
        case DFNT_FLOAT32:
            return 4;
        case DFNT_FLOAT64:
            return 8;
        default:
            return 0;
    }
}

// "_FillValue" when it is one value of the data set's own type.
bool stored_fill(int32 sid, int32 type, unsigned char *out) {
    const int32 index = SDfindattr(sid, "_FillValue");
    char name[H4_MAX_NC_NAME + 1];
    int32 att_type = 0, count = 0;
    return index != FAIL && SDattrinfo(sid, index, name, &att_type, &count) != FAIL &&
           (att_type & DFNT_MASK) == type && count == 1 && SDreadattr(sid, index, out) != FAIL;
}

// A chunk's block from SDgetdatainfo, the file's bytes by pread. The fill of
// chunks never written is the one the chunked element holds, which the SD
// API does not show (it may predate "_FillValue"): the first such chunk is
// asked of SDreaddata once, and unless it agrees those reads stay with it.
class h4_source : public source {
   public:
    h4_source(int32 sid, const layout &l, std::shared_ptr<const hdf4_file> file)
        : sid_(sid), rank_(l.rank), elem_(l.elem), file_(std::move(file)) {
        for (int d = 0; d < rank_; ++d) chunk_[d] = l.chunk[d];
        std::memcpy(fill_, l.fill, sizeof fill_);
    }

    bool locate(const uint64_t *first, chunk_loc *out) override {
        int32 coord[MAX_RANK];
        for (int d = 0; d < rank_; ++d) coord[d] = static_cast<int32>(first[d] / chunk_[d]);
        int32 offset[2] = {}, length[2] = {};
        const intn blocks = SDgetdatainfo(sid_, coord, 0, 2, offset, length);
        if (blocks == 0) {
            out->allocated = false;
            return fill_agrees(first);
        }
        if (blocks != 1 || offset[0] < 0 || length[0] < 0) return false;  // linked blocks, failure
        out->allocated = true;
        out->addr = static_cast<uint64_t>(offset[0]);
        out->size = static_cast<uint64_t>(length[0]);
        out->mask = 0;
        return true;
    }

    bool fetch(uint64_t addr, size_t n, unsigned char *out) override { return file_->read(addr, n, out); }

   private:
    bool fill_agrees(const uint64_t *first) {
        if (fill_known_ == 0) {
            int32 start[MAX_RANK], edges[MAX_RANK];
            unsigned char value[8] = {};
            for (int d = 0; d < rank_; ++d) {
                start[d] = static_cast<int32>(first[d]);
                edges[d] = 1;
            }
            const bool same = SDreaddata(sid_, start, nullptr, edges, value) != FAIL &&
                              std::memcmp(value, fill_, elem_) == 0;
            fill_known_ = same ? 1 : -1;
        }
        return fill_known_ == 1;
    }

    int32 sid_;
    int rank_;
    size_t elem_;
    uint64_t chunk_[MAX_RANK] = {};
    unsigned char fill_[8] = {};
    int fill_known_ = 0;  // 1: agrees, -1: differs
    std::shared_ptr<const hdf4_file> file_;
};

// The storage of sid when the decoder reproduces SDreaddata on it exactly.
bool classify(int32 sid, layout *out) {
    char name[H4_MAX_NC_NAME + 1];
    int32 rank = 0, dims[H4_MAX_VAR_DIMS], type = 0, natts = 0;
    if (SDgetinfo(sid, name, &rank, dims, &type, &natts) == FAIL || rank < 1 || rank > MAX_RANK) return false;
    // Plain types are big-endian in the file; the little-endian modifier
    // needs no swap; native and other modifiers are left to HDF4.
    const int32 base = type & DFNT_MASK, modifier = type & ~DFNT_MASK;
    layout l;
    l.rank = rank;
    l.elem = value_size(base);
    if (l.elem == 0 || (modifier != 0 && modifier != DFNT_LITEND)) return false;
    l.swap = modifier == 0 && l.elem > 1;
    // Records of an unlimited dimension may be linked blocks of any length.
    if (SDisrecord(sid)) return false;
    for (int d = 0; d < rank; ++d) {
        if (dims[d] <= 0) return false;
        l.dims[d] = static_cast<uint64_t>(dims[d]);
    }

    HDF_CHUNK_DEF def;
    int32 flags = HDF_NONE;
    comp_coder_t coder = COMP_CODE_NONE;
    comp_info cinfo;
    if (SDgetchunkinfo(sid, &def, &flags) == FAIL || SDgetcompinfo(sid, &coder, &cinfo) == FAIL) return false;
    if (flags == HDF_NONE) {
        // Asked only here: a chunked element is never external, and HDF4
        // leaks the chunk description when asked of one.
        int32 ext_offset = 0, ext_length = 0;
        if (coder != COMP_CODE_NONE || SDgetexternalinfo(sid, 0, nullptr, &ext_offset, &ext_length) > 0)
            return false;
        int32 off[2] = {}, len[2] = {};
        // One block of exactly all values; storage never written is left to
        // HDF4 (rare, and it fills it however its fill mode says).
        if (SDgetdatainfo(sid, nullptr, 0, 2, off, len) != 1 || off[0] < 0) return false;
        uint64_t bytes = l.elem;
        for (int d = 0; d < rank; ++d) bytes *= l.dims[d];
        if (static_cast<uint64_t>(len[0]) != bytes) return false;
        l.contiguous = true;
        l.allocated = true;
        l.addr = static_cast<uint64_t>(off[0]);
    } else if (flags == HDF_CHUNK || flags == HDF_COMP) {  // HDF_COMP holds the chunk bit
        if (flags == HDF_CHUNK ? coder != COMP_CODE_NONE : coder != COMP_CODE_DEFLATE) return false;
        // chunk_lengths is the first member of every variant of the definition.
        for (int d = 0; d < rank; ++d) {
            if (def.chunk_lengths[d] <= 0) return false;
            l.chunk[d] = static_cast<uint64_t>(def.chunk_lengths[d]);
        }
        if (flags == HDF_COMP) l.deflate_at = 0;
    } else {
        return false;  // NBIT and anything newer
    }
    if (!stored_fill(sid, base, l.fill)) default_fill(base, l.fill);
    *out = l;
    return true;
}

// The zlib header as zlib takes it with a window of 2^15 (HDF4's): method 8,
// a window no larger, the check bits, then the dictionary bit and the four
// bytes of the dictionary's id. A shorter stream runs out before zlib asks.
bool asks_dictionary(const unsigned char *head, int32 length) {
    return length >= 6 && (head[0] & 0x0F) == 8 && (head[0] >> 4) <= 7 &&
           (head[0] * 256 + head[1]) % 31 == 0 && (head[1] & 0x20) != 0;
}

}  // namespace

std::unique_ptr<reader> hdf4_reader(int32_t sid, std::shared_ptr<const hdf4_file> file) {
    layout l;
    if (!file || !classify(sid, &l)) return nullptr;
    return reader::make(l, std::make_unique<h4_source>(sid, l, std::move(file)));
}

bool hdf4_read_unsafe(int32_t sid, const hdf4_file &file, const size_t *start, const size_t *count) {
    char name[H4_MAX_NC_NAME + 1];
    int32 rank = 0, dims[H4_MAX_VAR_DIMS], type = 0, natts = 0;
    HDF_CHUNK_DEF def;
    int32 flags = HDF_NONE;
    comp_coder_t coder = COMP_CODE_NONE;
    comp_info cinfo;
    if (SDgetinfo(sid, name, &rank, dims, &type, &natts) == FAIL || rank < 1 || rank > MAX_RANK ||
        SDgetchunkinfo(sid, &def, &flags) == FAIL || flags != HDF_COMP ||
        SDgetcompinfo(sid, &coder, &cinfo) == FAIL || coder != COMP_CODE_DEFLATE)
        return false;
    // The chunks the hyperslab touches; SDreaddata refuses one outside the
    // data set before it decodes anything.
    int32 lo[MAX_RANK], hi[MAX_RANK], c[MAX_RANK];
    uint64_t chunk_bytes = value_size(type & DFNT_MASK);
    for (int d = 0; d < rank; ++d) {
        const size_t ch = static_cast<size_t>(def.chunk_lengths[d]);
        if (ch == 0 || count[d] == 0 || start[d] > static_cast<size_t>(dims[d]) ||
            count[d] > static_cast<size_t>(dims[d]) - start[d])
            return false;
        c[d] = lo[d] = static_cast<int32>(start[d] / ch);
        hi[d] = static_cast<int32>((start[d] + count[d] - 1) / ch);
        chunk_bytes *= ch;
    }
    // A rare path (our reader already failed this read): the buffers are made here.
    std::vector<unsigned char> block, chunk(static_cast<size_t>(chunk_bytes));
    libdeflate_decompressor *inflater = libdeflate_alloc_decompressor();
    bool unsafe = false;
    for (;;) {
        int32 offset[2] = {}, length[2] = {};
        if (SDgetdatainfo(sid, c, 0, 2, offset, length) == 1 && offset[0] >= 0 && length[0] > 0) {
            block.resize(static_cast<size_t>(length[0]));
            if (file.read(static_cast<uint64_t>(offset[0]), block.size(), block.data())) {
                size_t got = 0;
                unsafe = asks_dictionary(block.data(), length[0]) ||
                         (inflater && chunk_bytes > 0 &&
                          libdeflate_zlib_decompress(inflater, block.data(), block.size(), chunk.data(),
                                                     chunk.size(), &got) == LIBDEFLATE_SUCCESS &&
                          got < chunk.size());
            }
        }
        int d = rank - 1;
        for (; d >= 0 && c[d] == hi[d]; --d) c[d] = lo[d];
        if (unsafe || d < 0) break;
        ++c[d];
    }
    if (inflater) libdeflate_free_decompressor(inflater);
    return unsafe;
}

}  // namespace l2::chunks
