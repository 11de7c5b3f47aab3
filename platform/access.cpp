// The dataset access layer: format-neutral entry points that dispatch on the
// handle's format type to the HDF4 or the netCDF backend.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "access_internal.h"
#include "chunks/decoder.h"
#include "chunks/pool.h"
#include "common/fatal.h"

namespace l2::access {
namespace {

// Turns calls on a dataset handle into calls on the HDF4 or the netCDF backend, chosen by the
// handle's format type, and converts arrays between number types with clamping. An unknown format
// is refused before a backend is reached; startDS treats it as fatal, the other calls report it in
// their result. Reads can also be gathered for joint decoding: gatherDS or gatherRowsDS returns a
// ticket, runGatheredDS runs what is queued, and the outcome is then asked for by ticket. The
// queue, its results and the read counter are shared by the whole process and have no lock, so
// calls must not overlap.
int64_t read_count = 0;

// The backends in the order in which they are asked to recognize a file;
// the last one takes every file.
struct format_entry {
    int32_t fftype;
    const backend *be;
};
const format_entry formats[] = {{DS_FMT_HDF4, &hdf4_backend}, {DS_FMT_NETCDF4, &netcdf_backend}};

// Searches by code, not by table position, so the table order matters only to formatDS. Callers
// must test for null.
const backend *backend_for(int32_t fftype) {
    for (const format_entry &e : formats)
        if (e.fftype == fftype) return e.be;
    return nullptr;
}

// The owner of the attributes a handle addresses; false when there is none.
bool owner_of(const ds_handle &ds, att_owner *o) {
    // The sign of fid selects the owner. A handle with fid 7 addresses the file's own attributes
    // whatever its sid; fid -7 with sid 3 gives {7, 3}, the attributes of data set 3.
    if (ds.fid >= 0) {
        *o = {ds.fid, -1};
        return true;
    }
    // INT32_MIN has no positive counterpart, so negating it below would overflow.
    if (ds.sid == -1 || ds.fid == INT32_MIN) return false;
    *o = {-ds.fid, ds.sid};
    return true;
}

// Converts one value and clamps instead of wrapping: to uint8_t, 300 gives 255 and -5 gives 0. The
// integer cases are split by signedness so that each comparison is made between values of the same
// signedness.
template <class D, class S>
D saturate(S v) {
    if constexpr (std::is_floating_point_v<D>) {
        if constexpr (std::is_same_v<D, float> && std::is_same_v<S, double>) {
            // Casting a double beyond float's range is undefined, so overflow is mapped to
            // infinity by hand. NaN fails both tests and passes through the cast as NaN.
            if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
            if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
        }
        return static_cast<D>(v);
    } else if constexpr (std::is_floating_point_v<S>) {
        // Must come first: NaN fails both range tests below and would reach a cast that is
        // undefined for it.
        if (std::isnan(v)) return 0;
        // The limits as doubles round up for 64-bit types, so compare with >=.
        if (v <= static_cast<S>(std::numeric_limits<D>::min())) return std::numeric_limits<D>::min();
        // For int64_t the limit becomes 9223372036854775808.0, one more than the type can hold.
        // With a plain > that very value would slip through to the cast.
        if (v >= static_cast<S>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
        // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<D>(v);
    } else if constexpr (std::is_signed_v<S>) {
        const int64_t x = v;
        if constexpr (std::is_signed_v<D>) {
            if (x < std::numeric_limits<D>::min()) return std::numeric_limits<D>::min();
            if (x > std::numeric_limits<D>::max()) return std::numeric_limits<D>::max();
        } else {
            // Negatives have to leave before the unsigned comparison, where -1 would turn into a
            // huge number and clamp to the maximum instead of 0.
            if (x < 0) return 0;
            if (static_cast<uint64_t>(x) > std::numeric_limits<D>::max())
                return std::numeric_limits<D>::max();
        }
        return static_cast<D>(x);
    } else {
        const uint64_t x = v;
        if (x > static_cast<uint64_t>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
        return static_cast<D>(x);
    }
}

// Both buffers are accessed as typed arrays, so they must be aligned for S and D and hold n
// elements. They must not overlap when D is wider than S, because writes would run ahead of the
// reads.
template <class D, class S>
void convert_loop(const void *src, size_t n, void *dest) {
    const S *s = static_cast<const S *>(src);
    D *d = static_cast<D *>(dest);
    for (size_t i = 0; i < n; ++i) d[i] = saturate<D>(s[i]);
}

// Second half of the type dispatch: convert_values has fixed D, and the source code picks S here.
// On false nothing has been written.
template <class D>
bool convert_to(int32_t src_type, const void *src, size_t n, void *dest) {
    switch (src_type) {
        case DS_INT8:
            convert_loop<D, int8_t>(src, n, dest);
            return true;
        case DS_INT16:
            convert_loop<D, int16_t>(src, n, dest);
            return true;
        case DS_INT32:
            convert_loop<D, int32_t>(src, n, dest);
            return true;
        case DS_FLOAT32:
            convert_loop<D, float>(src, n, dest);
            return true;
        case DS_FLOAT64:
            convert_loop<D, double>(src, n, dest);
            return true;
        case DS_UINT8:
            convert_loop<D, uint8_t>(src, n, dest);
            return true;
        case DS_UINT16:
            convert_loop<D, uint16_t>(src, n, dest);
            return true;
        case DS_UINT32:
            convert_loop<D, uint32_t>(src, n, dest);
            return true;
        case DS_INT64:
            convert_loop<D, int64_t>(src, n, dest);
            return true;
        case DS_UINT64:
            convert_loop<D, uint64_t>(src, n, dest);
            return true;
        default:
            return false;  // text and everything outside the numeric types
    }
}

}  // namespace

// Rejects negative entries, which would become huge as size_t. Upper bounds are not compared with
// the data set's extents here. On false, st and ct may be partly filled; rank 0 is accepted.
bool request_in(int32_t rank, const int32_t *start, const int32_t *count, size_t *st, size_t *ct) {
    for (int32_t i = 0; i < rank; ++i) {
        if (start[i] < 0 || count[i] < 0) return false;
        st[i] = static_cast<size_t>(start[i]);
        ct[i] = static_cast<size_t>(count[i]);
    }
    return true;
}

// Besides finding the reader, this has the backend translate start and count into st and ct, which
// the callers here size to MAX_READ_RANK. Callers treat null as a request that cannot go through
// the chunk decoder.
chunks::reader *decoder_of(ds_handle ds, const int32_t *start, const int32_t *count, size_t *st, size_t *ct) {
    if (ds.fftype == DS_FMT_NETCDF4) return netcdf_request(ds.fid, ds.sid, start, count, st, ct);
    if (ds.fftype == DS_FMT_HDF4) return hdf4_request(ds.fid, ds.sid, start, count, st, ct);
    return nullptr;
}

// The 0 for an unknown code doubles as a validity test; readDSTyped uses it to refuse a
// destination type.
size_t ds_type_size(int32_t ds_type) {
    switch (ds_type) {
        case DS_INT8:
        case DS_CHAR:
        case DS_UINT8:
            return 1;
        case DS_INT16:
        case DS_UINT16:
            return 2;
        case DS_INT32:
        case DS_UINT32:
        case DS_FLOAT32:
            return 4;
        case DS_FLOAT64:
        case DS_INT64:
        case DS_UINT64:
            return 8;
        default:
            return 0;
    }
}

// Text converts only to text, byte for byte; a mix of text and number is refused. For numbers the
// destination type is chosen here and the source type in convert_to, which together cover each
// pair of numeric types.
bool convert_values(int32_t src_type, const void *src, size_t n, int32_t dest_type, void *dest) {
    if (src_type == DS_CHAR || dest_type == DS_CHAR) {
        if (src_type != dest_type) return false;
        // With no elements the pointers may be null, which memcpy does not permit even for zero
        // bytes.
        if (n) std::memcpy(dest, src, n);
        return true;
    }
    switch (dest_type) {
        case DS_INT8:
            return convert_to<int8_t>(src_type, src, n, dest);
        case DS_INT16:
            return convert_to<int16_t>(src_type, src, n, dest);
        case DS_INT32:
            return convert_to<int32_t>(src_type, src, n, dest);
        case DS_FLOAT32:
            return convert_to<float>(src_type, src, n, dest);
        case DS_FLOAT64:
            return convert_to<double>(src_type, src, n, dest);
        case DS_UINT8:
            return convert_to<uint8_t>(src_type, src, n, dest);
        case DS_UINT16:
            return convert_to<uint16_t>(src_type, src, n, dest);
        case DS_UINT32:
            return convert_to<uint32_t>(src_type, src, n, dest);
        case DS_INT64:
            return convert_to<int64_t>(src_type, src, n, dest);
        case DS_UINT64:
            return convert_to<uint64_t>(src_type, src, n, dest);
        default:
            return false;
    }
}

// Copies up to the first NUL or len bytes, whichever comes first: the five bytes "ab\0cd" give
// "ab". The result is terminated, comes from malloc and must be released with free; null means out
// of memory. With len 0 the text is not touched and may be null.
char *dup_text(const char *text, size_t len) {
    const void *nul = len ? std::memchr(text, '\0', len) : nullptr;
    if (nul) len = static_cast<size_t>(static_cast<const char *>(nul) - text);
    char *out = static_cast<char *>(std::malloc(len + 1));
    if (!out) return nullptr;
    if (len) std::memcpy(out, text, len);
    out[len] = '\0';
    return out;
}

}  // namespace l2::access

using l2::access::att_owner;
using l2::access::backend;
using l2::access::backend_for;
using l2::access::owner_of;

extern "C" {

int32_t startDS(const char *path, int32_t fftype, int32_t /*mode*/, int32_t /*reserved*/, ds_handle *ds) {
    const backend *be = backend_for(fftype);
    if (!be)
        l2::fatal(stdout, 1, "-E- %s:%d - startDS - could not open \"%s\" as %s: %s\n", L2_SRC_FILE, __LINE__,
                  path, "an unknown format", "no such format type");
    int32_t fid = -1;
    std::string err;
    if (be->start(path, &fid, &err) != 0)
        l2::fatal(stdout, 1, "-E- %s:%d - startDS - could not open \"%s\" as %s: %s\n", L2_SRC_FILE, __LINE__,
                  path, be->format_name, err.c_str());
    // The handle is filled only after the backend has opened the file. A sid of -1 makes it a
    // file-level handle, with no data set selected.
    ds->fid = fid;
    ds->sid = -1;
    ds->fftype = fftype;
    ds->reserved = 0;
    return 0;
}

// The handle is passed by value, so the id found is only returned; the caller has to store it in
// sid to address the data set.
int32_t selectDS(ds_handle ds, const char *name) {
    const backend *be = backend_for(ds.fftype);
    return be && name ? be->select(ds.fid, name) : -1;
}

int32_t checkDS(ds_handle ds, const char *name) {
    const backend *be = backend_for(ds.fftype);
    return be && name ? be->check(ds.fid, name) : -1;
}

int32_t getDimsDS(ds_handle ds, const char *name, int32_t *dims, int32_t max_dims) {
    const backend *be = backend_for(ds.fftype);
    // A name is required only while no data set is selected; the backend receives both sid and
    // name.
    if (!be || (ds.sid == -1 && !name)) return -1;
    // Without an array the limit drops to 0, so the backend is given no room to write. A negative
    // limit is raised to 0 below for the same reason.
    if (!dims) max_dims = 0;
    return be->dims(ds.fid, ds.sid, name, dims, max_dims < 0 ? 0 : max_dims);
}

int32_t getTypeDS(ds_handle ds, const char *name, int32_t *type) {
    const backend *be = backend_for(ds.fftype);
    if (!be || !type || (ds.sid == -1 && !name)) return -1;
    return be->type(ds.fid, ds.sid, name, type);
}

// The stride is ignored, so the values read are those of a contiguous block. Refused arguments
// leave the read counter alone, but a read that fails in the backend has been counted.
int32_t readDS(ds_handle ds, const char *name, const int32_t *start, const int32_t * /*stride*/,
               const int32_t *count, void *data) {
    const backend *be = backend_for(ds.fftype);
    if (!be || !start || !count || !data || (ds.sid == -1 && !name)) return -1;
    ++l2::access::read_count;
    return be->read(ds.fid, ds.sid, name, start, count, l2::access::STORED_TYPE, data);
}

int32_t readDSTyped(ds_handle ds, const char *name, const int32_t *start, const int32_t *count,
                    int32_t dest_type, void *data) {
    const backend *be = backend_for(ds.fftype);
    if (!be || !start || !count || !data || (ds.sid == -1 && !name)) return -1;
    if (l2::access::ds_type_size(dest_type) == 0) return -1;
    ++l2::access::read_count;
    return be->read(ds.fid, ds.sid, name, start, count, dest_type, data);
}

namespace {
// The readers of the reads gathered since the last run (of either format),
// and then what each delivered, by ticket.
std::vector<l2::chunks::reader *> gathered;
// Parallel to the queue: entry i belongs to ticket i. Both result lists are filled by
// runGatheredDS.
std::vector<unsigned char> gathered_ok;
std::vector<int32_t> gathered_rows;
// True from a run until the next gather request that passes the first checks. During that time
// tickets can be looked up.
bool gathered_ran = false;

// Queues one read and returns its ticket, or -1 when it was not taken and the caller has to get
// the data another way. At least two decode threads are required. A null data pointer is passed on
// to the reader; gatherRowsDS refuses it beforehand.
int32_t gather(ds_handle ds, const int32_t *start, const int32_t *count, void *data, bool rows) {
    if (ds.sid == -1 || !start || !count || l2::chunks::decode_threads() < 2) return -1;  // nothing to gain
    if (ds.fftype != DS_FMT_NETCDF4 && ds.fftype != DS_FMT_HDF4) return -1;
    // The first request after a run drops the old results, and numbering starts again at 0. This
    // happens before the new request is accepted, so even one refused further down invalidates the
    // earlier tickets.
    if (gathered_ran) {
        gathered.clear();
        gathered_ok.clear();
        gathered_rows.clear();
        gathered_ran = false;
    }
    try {
        // Room is secured in all three lists before the reader accepts the request. The later
        // push_back calls then need no allocation, so a read already queued in its reader cannot
        // be left without a ticket.
        gathered.reserve(gathered.size() + 1);
        gathered_ok.reserve(gathered.size() + 1);
        gathered_rows.reserve(gathered.size() + 1);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    size_t st[l2::access::MAX_READ_RANK], ct[l2::access::MAX_READ_RANK];
    l2::chunks::reader *r = l2::access::decoder_of(ds, start, count, st, ct);
    // A refusal adds nothing to the queue, so the next accepted read gets the number this one
    // would have had.
    if (!r || !r->gather(st, ct, data, rows)) return -1;
    gathered.push_back(r);
    return static_cast<int32_t>(gathered.size() - 1);
}
}  // namespace

int32_t gatherDS(ds_handle ds, const int32_t *start, const int32_t *count, void *data) {
    return gather(ds, start, count, data, false);
}

int32_t gatherRowsDS(ds_handle ds, const int32_t *start, const int32_t *count, void *data) {
    return data ? gather(ds, start, count, data, true) : -1;
}

// Runs the queued reads, then copies each reader's outcome into the lists, so that look-ups by
// ticket no longer touch the readers. Clearing keeps the capacity reserved while gathering.
void runGatheredDS(void) {
    l2::chunks::run_gathered();
    gathered_ok.clear();
    gathered_rows.clear();
    for (const l2::chunks::reader *r : gathered) {
        gathered_ok.push_back(r->gathered_ok());
        gathered_rows.push_back(static_cast<int32_t>(r->gathered_rows()));
    }
    gathered_ran = true;
}

// 0 is also the answer for an unknown ticket or before a run, so it does not tell these apart from
// a read that delivered no rows.
int32_t gatheredRowsDS(int32_t ticket) {
    return gathered_ran && ticket >= 0 && size_t(ticket) < gathered_rows.size()
               ? gathered_rows[size_t(ticket)]
               : 0;
}

int32_t arriveDS(ds_handle ds, const int32_t *start, const int32_t *count, const void *data, int32_t row) {
    // A negative row must be refused here because it is cast to uint64_t below, where -1 would
    // become the largest row number.
    if (ds.sid == -1 || !start || !count || !data || row < 0) return 0;
    size_t st[l2::access::MAX_READ_RANK], ct[l2::access::MAX_READ_RANK];
    l2::chunks::reader *r = l2::access::decoder_of(ds, start, count, st, ct);
    return r ? static_cast<int32_t>(r->arrive(st, ct, data, uint64_t(row))) : 0;
}

// Works on the decoder only; the queue and the results kept by ticket here stay as they are.
void landGatheredDS(void) { l2::chunks::drop_handed_out(); }

const void *heldDS(ds_handle ds, const int32_t *start, const int32_t *count) {
    if (ds.sid == -1 || !start || !count) return nullptr;
    size_t st[l2::access::MAX_READ_RANK], ct[l2::access::MAX_READ_RANK];
    l2::chunks::reader *r = l2::access::decoder_of(ds, start, count, st, ct);
    return r ? r->held(st, ct) : nullptr;
}

// Uses the same threshold as gather: with a single decode thread each request would be refused, so
// a caller can skip preparing them.
int32_t gatherPaysDS(void) { return l2::chunks::decode_threads() > 1 ? 1 : 0; }

// Gives 1 only for a ticket of the latest run whose reader reported success; a ticket out of range
// or asked about before the run gives 0.
int32_t gatheredOkDS(int32_t ticket) {
    return gathered_ran && ticket >= 0 && size_t(ticket) < gathered_ok.size() && gathered_ok[size_t(ticket)]
               ? 1
               : 0;
}

int32_t endaccessDS(ds_handle ds) {
    const backend *be = backend_for(ds.fftype);
    return be ? be->endaccess(ds.sid) : -1;
}

// The caller's handle is a copy and keeps its ids after this call and after endaccessDS, so it
// must not be used as if still open.
int32_t endDS(ds_handle ds) {
    const backend *be = backend_for(ds.fftype);
    return be ? be->end(ds.fid) : -1;
}

int32_t findAttr(ds_handle ds, const char *name) {
    const backend *be = backend_for(ds.fftype);
    att_owner o;
    if (!be || !name || !owner_of(ds, &o)) return -1;
    return be->att_find(o, name);
}

// No size is passed, so dest must have room for the whole attribute; infoAttr reports its type and
// count beforehand.
int32_t readAttr(ds_handle ds, const char *name, void *dest) {
    const backend *be = backend_for(ds.fftype);
    att_owner o;
    if (!be || !name || !dest || !owner_of(ds, &o)) return -1;
    return be->att_read(o, name, dest);
}

int32_t readAttrTyped(ds_handle ds, const char *name, int32_t dest_type, int32_t max_count, void *dest) {
    const backend *be = backend_for(ds.fftype);
    att_owner o;
    if (!be || !name || !dest || !owner_of(ds, &o)) return -1;
    std::vector<unsigned char> buf;
    int32_t type = 0, count = 0;
    // The attribute is fetched whole in its own type first, so max_count limits what reaches dest,
    // not what is read.
    if (be->att_values(o, name, &buf, &type, &count) != 0) return -1;
    // An attribute of 10 values with max_count 4 yields the first 4 and returns 4. A negative
    // max_count counts as 0.
    const int32_t n = count < max_count ? count : (max_count > 0 ? max_count : 0);
    // The types are checked even for n = 0, so a text attribute asked for as numbers gives -1, not
    // 0.
    if (!l2::access::convert_values(type, buf.data(), static_cast<size_t>(n), dest_type, dest)) return -1;
    return n;
}

char *readAttrStr(ds_handle ds, const char *name) {
    const backend *be = backend_for(ds.fftype);
    att_owner o;
    if (!be || !name || !owner_of(ds, &o)) return nullptr;
    return be->att_str(o, name);
}

int32_t infoAttr(ds_handle ds, const char *name, int32_t *type, int32_t *count) {
    const backend *be = backend_for(ds.fftype);
    att_owner o;
    if (!be || !name || !type || !count || !owner_of(ds, &o)) return -1;
    return be->att_info(o, name, type, count);
}

// Counts the readDS and readDSTyped calls that reached a backend; gathered reads are not included.
int64_t ds_read_count(void) { return l2::access::read_count; }

// The first backend to recognize the file wins, so one that accepts everything has to stay last in
// the table.
int32_t formatDS(const char *path) {
    for (const l2::access::format_entry &e : l2::access::formats)
        if (e.be->recognizes(path)) return e.fftype;
    return DS_FMT_NETCDF4;
}

int32_t groupDS(ds_handle ds, const char *name) {
    const backend *be = backend_for(ds.fftype);
    // Only a file-level handle will do: a negated fid, as used for data set attributes, is no
    // group id and is refused.
    return be && name && ds.fid >= 0 ? be->group(ds.fid, name) : -1;
}

int32_t dimDS(ds_handle ds, const char *name, int64_t *len) {
    const backend *be = backend_for(ds.fftype);
    if (!be || !name || !len || ds.fid < 0) return -1;
    return be->dim_len(ds.fid, name, len);
}

int32_t typeSizeDS(ds_handle ds, int32_t type, int64_t *size) {
    const backend *be = backend_for(ds.fftype);
    // Only a null size gives -1 here. An unknown format returns 0 with the size set to 0, so
    // callers must look at the size as well.
    if (!size) return -1;
    *size = 0;
    // The sign is removed so that a handle negated for data set attributes works as well as a
    // plain one.
    return be ? be->type_size(ds.fid < 0 ? -ds.fid : ds.fid, type, size) : 0;
}

// 0 lies outside the DS_ type codes, which start at 1, so it can stand for an unknown format.
int32_t normTypeDS(int32_t fftype, int32_t type) {
    const backend *be = backend_for(fftype);
    return be ? be->ds_type(type) : 0;
}

int32_t defaultFillDS(int32_t fftype, int32_t ds_type, int64_t *fill) {
    const backend *be = backend_for(fftype);
    return be && fill ? be->default_fill(ds_type, fill) : -1;
}

int32_t storageDS(ds_handle ds, ds_storage *st) {
    const backend *be = backend_for(ds.fftype);
    if (!be || !st || ds.fid < 0 || ds.sid == -1) return -1;
    *st = ds_storage{};
    // The record was reset just above, so fields the backend leaves alone hold their defaults, not
    // the caller's old values. A request refused earlier leaves the record unchanged.
    return be->storage(ds.fid, ds.sid, st);
}

}  // extern "C"
