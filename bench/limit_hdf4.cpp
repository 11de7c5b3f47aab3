// The HDF4 side of the limit: whole data sets read with one SDreaddata each;
// and their stored chunks for the inflate floor. mfhdf.h stays in this
// translation unit (it clashes with netcdf.h).
#define DATAINFO_MASTER  // SDgetdatainfo
#include <mfhdf.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataset_access.h"
#include "support.h"

namespace l2bench {

namespace {

// A selected data set with its type and shape. It is a plain value without a destructor: whoever
// calls select must pass sid to SDendaccess.
struct sds_ref {
    int32 sid = FAIL;
    int32 type = 0;
    int32 rank = 0;
    int32 dims[H4_MAX_VAR_DIMS] = {};
    size_t count = 1;
};

// Opens a data set by name and throws if the file has none of that name, so a missing data set
// stops the run instead of making the limit look faster.
sds_ref select(int32 sd, const char *name) {
    sds_ref s;
    const int32 index = SDnametoindex(sd, name);
    if (index == FAIL || (s.sid = SDselect(sd, index)) == FAIL)
        throw std::runtime_error(std::string("SDselect ") + name);
    char n[H4_MAX_NC_NAME + 1];
    int32 natts = 0;
    if (SDgetinfo(s.sid, n, &s.rank, s.dims, &s.type, &natts) == FAIL)
        throw std::runtime_error(std::string("SDgetinfo ") + name);
    // Drops the flag bits, such as the one for little-endian storage, and keeps the base number
    // type, which DFKNTsize and normTypeDS are then given.
    s.type &= DFNT_MASK;
    for (int32 i = 0; i < s.rank; ++i) s.count *= static_cast<size_t>(s.dims[i]);
    return s;
}

// All lines and pixels; along a third dimension `depth` values from `slice`
// (-1: all of them). Returns the number of values read.
size_t read_slab(const sds_ref &s, int32 slice, int32 depth, std::vector<unsigned char> *buf) {
    int32 start[H4_MAX_VAR_DIMS] = {};
    int32 edges[H4_MAX_VAR_DIMS];
    size_t n = 1;
    for (int32 i = 0; i < s.rank; ++i) {
        edges[i] = s.dims[i];
        // Only the third dimension can be cut; data sets of rank 1 or 2 ignore slice and depth.
        // For 1000 x 400 x 8 with slice 2 and depth 1, edges become 1000, 400, 1 and n is 400000;
        // depth -1 gives 3200000.
        if (i == 2 && depth >= 0) {
            start[i] = slice;
            edges[i] = depth;
        }
        n *= static_cast<size_t>(edges[i]);
    }
    const size_t bytes = n * static_cast<size_t>(DFKNTsize(s.type));
    // Grows but never shrinks, so a reused buffer can be longer than this read. Callers must go by
    // the returned count, not by the buffer's size.
    if (buf->size() < bytes) buf->resize(bytes);
    // The null stride asks for every element, which lets the library read the slab in one call.
    if (SDreaddata(s.sid, start, nullptr, edges, buf->data()) == FAIL) throw std::runtime_error("SDreaddata");
    return n;
}

// A missing attribute leaves *dest as it was, so the caller's default stands. T must match the
// attribute's stored type, because SDreadattr copies the value without converting it.
template <class T>
void attr(int32 sid, const char *name, T *dest) {
    const int32 index = SDfindattr(sid, name);
    if (index != FAIL) SDreadattr(sid, index, dest);
}

decode_params params_of(const sds_ref &s) {
    decode_params p;
    set_kind(DS_FMT_HDF4, normTypeDS(DS_FMT_HDF4, s.type), &p);
    attr(s.sid, "slope", &p.slope);
    attr(s.sid, "intercept", &p.intercept);
    // A slope of zero would turn every stored value into the same number, so it is taken as no
    // scaling.
    if (p.slope == 0.0f) p.slope = 1.0f;
    attr(s.sid, "bad_value_scaled", &p.bad);
    return p;
}

// Every data set that limit_hdf4 reads, by name.
std::vector<std::string> limit_names(const std::vector<limit_item> &items) {
    // The order matters: products come first, in the order of items, and limit_hdf4 skips that
    // many names to reach the others.
    std::vector<std::string> names;
    for (const limit_item &it : items) names.push_back(it.var);
    for (const char *name : {"l2_flags", "eng_qual", "s_flags", "nflag", "pixnum", "longitude", "latitude"})
        names.push_back(name);
    return names;
}

}  // namespace

void limit_hdf4(const std::string &path, const std::vector<limit_item> &items, limit_buffers *b) {
    const int32 sd = SDstart(path.c_str(), DFACC_READ);
    if (sd == FAIL) throw std::runtime_error("SDstart " + path);
    // The 7 is the number of fixed names in limit_names; the two must change together, or the
    // second loop would run past b->stored.
    const size_t n_sets = items.size() + 7;
    // Buffers are only ever enlarged, so a caller that passes the same limit_buffers again doesn't
    // pay for allocation on each run. Only bytes_read starts afresh.
    if (b->stored.size() < n_sets) b->stored.resize(n_sets);
    if (b->decoded.size() < items.size()) b->decoded.resize(items.size());
    b->bytes_read = 0;
    size_t k = 0;
    for (size_t i = 0; i < items.size(); ++i, ++k) {
        const sds_ref s = select(sd, items[i].var.c_str());
        const size_t n = read_slab(s, items[i].slice_start, items[i].depth, &b->stored[k]);
        b->bytes_read += n * static_cast<size_t>(DFKNTsize(s.type));
        std::vector<float> &out = b->decoded[i];
        if (out.size() < n) out.resize(n);
        decode(params_of(s), b->stored[k].data(), out.data(), n);
        SDendaccess(s.sid);
    }
    const std::vector<std::string> names = limit_names(items);
    // k carries on from the products. With 3 items, i and k both run from 3 to 9. These data sets
    // are read whole and not decoded.
    for (size_t i = items.size(); i < names.size(); ++i) {
        const sds_ref s = select(sd, names[i].c_str());
        b->bytes_read += read_slab(s, 0, -1, &b->stored[k++]) * static_cast<size_t>(DFKNTsize(s.type));
        SDendaccess(s.sid);
    }
    SDend(sd);
}

// The library only tells where each chunk lies; the bytes are read with a plain stream, which
// keeps them compressed. Slices are ignored: a product's chunks are all returned, even if items
// asks for a single slice.
std::vector<stored_chunk> hdf4_stored_chunks(const std::string &path, const std::vector<limit_item> &items) {
    const int32 sd = SDstart(path.c_str(), DFACC_READ);
    if (sd == FAIL) throw std::runtime_error("SDstart " + path);
    std::ifstream file(path, std::ios::binary);
    std::vector<stored_chunk> out;
    for (const std::string &name : limit_names(items)) {
        const sds_ref s = select(sd, name.c_str());
        HDF_CHUNK_DEF def;
        int32 flags = HDF_NONE;
        // Must equal HDF_COMP exactly, so contiguous data sets and chunked but uncompressed ones
        // are both refused.
        if (SDgetchunkinfo(s.sid, &def, &flags) == FAIL || flags != HDF_COMP)
            throw std::runtime_error("not deflated in chunks: " + name);
        // Bytes of a full chunk, used for edge chunks too, as these are stored at full size.
        // Chunks of 100 x 50 two-byte values give 10000.
        size_t decoded = static_cast<size_t>(DFKNTsize(s.type));
        int32 nchunks[H4_MAX_VAR_DIMS], coord[H4_MAX_VAR_DIMS] = {};
        for (int32 d = 0; d < s.rank; ++d) {
            decoded *= static_cast<size_t>(def.chunk_lengths[d]);
            // Rounds up to count a partial chunk at the edge: 1000 lines in chunks of 300 make
            // (1000 + 299) / 300 = 4.
            nchunks[d] = (s.dims[d] + def.chunk_lengths[d] - 1) / def.chunk_lengths[d];
        }
        // Every chunk coordinate in row-major order.
        for (bool more = true; more;) {
            int32 offset = 0, length = 0;
            // Asks for one block and insists on one, since a single offset and length must
            // describe the whole chunk. A chunk with no data stored fails here as well.
            if (SDgetdatainfo(s.sid, coord, 0, 1, &offset, &length) != 1)
                throw std::runtime_error("SDgetdatainfo " + name);
            stored_chunk c;
            c.stored.resize(static_cast<size_t>(length));
            c.decoded = decoded;
            file.seekg(offset);
            if (!file.read(reinterpret_cast<char *>(c.stored.data()), length))
                throw std::runtime_error("read " + path);
            out.push_back(std::move(c));
            // Counts like an odometer, last dimension fastest. With 2 x 3 chunks, (0,2) wraps to
            // (1,0); after (1,2) every digit wraps, d ends at -1 and the loop stops.
            int32 d = s.rank - 1;
            while (d >= 0 && ++coord[d] == nchunks[d]) coord[d--] = 0;
            more = d >= 0;
        }
        SDendaccess(s.sid);
    }
    SDend(sd);
    return out;
}

}  // namespace l2bench
