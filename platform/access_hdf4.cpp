// HDF4 SD-API backend of the dataset access layer. mfhdf.h's netCDF-2
// declarations clash with netcdf.h: only this file and our HDF4 chunk
// decoder include it.
#include <mfhdf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "access_internal.h"
#include "chunks/hdf4_chunks.h"

namespace l2::access {
namespace {

// What a hyperslab read needs of a data set, kept from its selection so that
// the line reads make no metadata calls.
struct sds_info {
    int32 fid;  // file, so that closing it drops the entry
    int32 rank;
    int32 type;                              // HDF4 number type without its byte-order modifiers
    int32 ds_type;                           // the same as a DS_* code, 0 outside them
    std::unique_ptr<chunks::reader> chunks;  // our decoder, when it serves the data set
};

std::unordered_map<int32, sds_info> sdss;

// Our descriptors of the open files, for the decoder's raw reads.
std::unordered_map<int32, std::shared_ptr<const chunks::hdf4_file>> files;

// The base number type: files may carry the native or little-endian
// modifiers, whose values SDreaddata hands back in memory order all the same.
int32 base_type(int32 t) { return t & DFNT_MASK; }

int32_t to_ds_type(int32 hdf_type) {
    switch (base_type(hdf_type)) {
        case DFNT_UCHAR8:
        case DFNT_CHAR8:
            return DS_CHAR;
        case DFNT_FLOAT32:
            return DS_FLOAT32;
        case DFNT_FLOAT64:
            return DS_FLOAT64;
        case DFNT_INT8:
            return DS_INT8;
        case DFNT_UINT8:
            return DS_UINT8;
        case DFNT_INT16:
            return DS_INT16;
        case DFNT_UINT16:
            return DS_UINT16;
        case DFNT_INT32:
            return DS_INT32;
        case DFNT_UINT32:
            return DS_UINT32;
        case DFNT_INT64:
            return DS_INT64;
        case DFNT_UINT64:
            return DS_UINT64;
        default:
            return 0;
    }
}

bool sds_shape(int32 sid, int32 *rank, int32 *dims, int32 *type) {
    char name[H4_MAX_NC_NAME + 1];
    int32 natts;
    return SDgetinfo(sid, name, rank, dims, type, &natts) != FAIL;
}

bool describe(int32 fid, int32 sid, sds_info *si) {
    int32 dims[H4_MAX_VAR_DIMS], type;
    if (!sds_shape(sid, &si->rank, dims, &type)) return false;
    si->fid = fid;
    si->type = base_type(type);
    si->ds_type = to_ds_type(type);
    return true;
}

const sds_info *info_for(int32 fid, int32 sid) {
    auto it = sdss.find(sid);
    if (it != sdss.end()) return &it->second;
    sds_info si;
    if (!describe(fid, sid, &si)) return nullptr;
    return &sdss.emplace(sid, std::move(si)).first->second;
}

constexpr int32 MAX_CACHE_CHUNKS = 1 << 16;

// Line reads walk along dimension 0. The default cache holds the chunks along
// the last dimension only, too few for a row of a 3-D data set.
void size_chunk_cache(int32 sid) {
    HDF_CHUNK_DEF def;
    int32 flags = HDF_NONE;
    if (SDgetchunkinfo(sid, &def, &flags) == FAIL || flags == HDF_NONE) return;
    int32 rank, dims[H4_MAX_VAR_DIMS], type;
    if (!sds_shape(sid, &rank, dims, &type) || rank < 2) return;
    // chunk_lengths is the first member of every variant of the definition.
    int64_t per_row = 1;
    for (int32 i = 1; i < rank; ++i) {
        const int64_t c = std::max<int32>(def.chunk_lengths[i], 1);
        per_row *= std::max<int64_t>((dims[i] + c - 1) / c, 1);
        if (per_row > MAX_CACHE_CHUNKS) return;
    }
    SDsetchunkcache(sid, static_cast<int32>(per_row), 0);
}

std::string error_text() {
    const char *msg = HEstring(static_cast<hdf_err_code_t>(HEvalue(1)));
    return msg ? msg : "unknown HDF4 error";
}

// As for netCDF: the open of a product list is kept for the start of the
// same file that follows it (openL2 asks for the list, then starts the
// file), a product list or start of a file started already goes through its
// open, and the last end of a file closes it. SDstart reads the whole
// descriptor table: once per granule is enough.
struct h4_open {
    int32 fid;
    std::string path;
    struct stat st;
    int starts;  // 0: kept from a product list, not started
};
std::vector<h4_open> h4_opens;

bool unchanged(const h4_open &o, const char *path) {
    struct stat now {};
    return o.path == path && stat(path, &now) == 0 && now.st_dev == o.st.st_dev &&
           now.st_ino == o.st.st_ino && now.st_size == o.st.st_size &&
           now.st_mtim.tv_sec == o.st.st_mtim.tv_sec && now.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec;
}

// Closes a kept open that nobody took.
void end_kept() {
    for (auto it = h4_opens.begin(); it != h4_opens.end();) {
        if (it->starts == 0) {
            SDend(it->fid);
            it = h4_opens.erase(it);
        } else {
            ++it;
        }
    }
}

// An open of path for a start (started true) or a product list; FAIL when
// the file cannot be opened.
int32 open_shared(const char *path, bool started) {
    for (h4_open &o : h4_opens) {
        if (!unchanged(o, path)) continue;
        if (started) ++o.starts;
        return o.fid;
    }
    end_kept();
    const int32 id = SDstart(path, DFACC_READ);
    struct stat st {};
    if (id != FAIL && stat(path, &st) == 0) h4_opens.push_back({id, path, st, started ? 1 : 0});
    return id;
}

// Ends a start; true when the file is still started or kept and stays open.
bool end_shared(int32 fid) {
    for (auto it = h4_opens.begin(); it != h4_opens.end(); ++it) {
        if (it->fid != fid) continue;
        if (--it->starts > 0) return true;
        h4_opens.erase(it);
        return false;
    }
    return false;
}

int32_t h4_start(const char *path, int32_t *fid, std::string *err) {
    const int32 id = open_shared(path, true);
    if (id == FAIL) {
        *err = error_text();
        return -1;
    }
    *fid = id;
    files[id] = chunks::open_hdf4_file(path);
    return 0;
}

int32 select_by_name(int32 fid, const char *name) {
    const int32 index = SDnametoindex(fid, name);
    return index == FAIL ? FAIL : SDselect(fid, index);
}

int32_t h4_select(int32_t fid, const char *name) {
    const int32 sid = select_by_name(fid, name);
    if (sid == FAIL) return -1;
    sds_info si;
    if (!describe(fid, sid, &si)) {
        SDendaccess(sid);
        return -1;
    }
    auto file = files.find(fid);
    if (file != files.end() && chunks::decoder_enabled()) si.chunks = chunks::hdf4_reader(sid, file->second);
    sdss[sid] = std::move(si);
    size_chunk_cache(sid);
    return sid;
}

int32_t h4_check(int32_t fid, const char *name) { return SDnametoindex(fid, name) == FAIL ? -1 : 0; }

// Runs fn on ds.sid, or on the data set `name` selected for the call only.
template <class F>
int32_t with_sds(int32_t fid, int32_t sid, const char *name, F fn) {
    if (sid != -1) return fn(static_cast<int32>(sid));
    const int32 tmp = select_by_name(fid, name);
    if (tmp == FAIL) return -1;
    const int32_t r = fn(tmp);
    SDendaccess(tmp);
    return r;
}

int32_t h4_dims(int32_t fid, int32_t sid, const char *name, int32_t *out, int32_t max_dims) {
    return with_sds(fid, sid, name, [&](int32 s) -> int32_t {
        int32 rank, dims[H4_MAX_VAR_DIMS], type;
        if (!sds_shape(s, &rank, dims, &type)) return -1;
        for (int32 i = 0; i < rank && i < max_dims; ++i) out[i] = dims[i];
        return rank;
    });
}

int32_t h4_type(int32_t fid, int32_t sid, const char *name, int32_t *out) {
    return with_sds(fid, sid, name, [&](int32 s) -> int32_t {
        int32 rank, dims[H4_MAX_VAR_DIMS], type;
        if (!sds_shape(s, &rank, dims, &type)) return -1;
        *out = base_type(type);
        return 0;
    });
}

// Our decoder where it serves the data set; SDreaddata otherwise and for any
// read the decoder finds inconsistent, so that errors stay HDF4's. A read
// that SDreaddata would never finish, or would finish with values the file
// does not hold, fails as a failed SDreaddata does.
bool read_stored(int32 sid, const sds_info &si, int32 *st, int32 *ct, void *data) {
    if (si.chunks) {
        size_t start[MAX_READ_RANK], count[MAX_READ_RANK];
        for (int32 i = 0; i < si.rank; ++i) {
            start[i] = static_cast<size_t>(st[i]);
            count[i] = static_cast<size_t>(ct[i]);
        }
        if (si.chunks->read(start, count, data)) return true;
        const auto file = files.find(si.fid);
        if (file != files.end() && file->second && chunks::hdf4_read_unsafe(sid, *file->second, start, count))
            return false;
    }
    return SDreaddata(sid, st, nullptr, ct, data) != FAIL;
}

int32_t read_slab(int32 sid, const sds_info &si, const int32_t *start, const int32_t *count,
                  int32_t dest_type, void *data) {
    if (si.ds_type == 0 || si.rank > MAX_READ_RANK) return -1;
    int32 st[MAX_READ_RANK], ct[MAX_READ_RANK];
    uint64_t n = 1;
    for (int32 i = 0; i < si.rank; ++i) {
        if (start[i] < 0 || count[i] < 0) return -1;
        st[i] = start[i];
        ct[i] = count[i];
        n *= static_cast<uint64_t>(ct[i]);
    }
    if (dest_type == STORED_TYPE || dest_type == si.ds_type)
        return read_stored(sid, si, st, ct, data) ? 0 : -1;

    // Converted read: check the slab against the shape before sizing the buffer.
    int32 rank, dims[H4_MAX_VAR_DIMS], type;
    if (!sds_shape(sid, &rank, dims, &type)) return -1;
    for (int32 i = 0; i < si.rank; ++i)
        if (static_cast<int64_t>(st[i]) + ct[i] > dims[i]) return -1;
    std::vector<unsigned char> buf(n * ds_type_size(si.ds_type));
    if (n && !read_stored(sid, si, st, ct, buf.data())) return -1;
    return convert_values(si.ds_type, buf.data(), n, dest_type, data) ? 0 : -1;
}

int32_t h4_read(int32_t fid, int32_t sid, const char *name, const int32_t *start, const int32_t *count,
                int32_t dest_type, void *data) {
    if (sid != -1) {
        const sds_info *si = info_for(fid, sid);
        return si ? read_slab(sid, *si, start, count, dest_type, data) : -1;
    }
    return with_sds(fid, sid, name, [&](int32 s) -> int32_t {
        sds_info si;
        return describe(fid, s, &si) ? read_slab(s, si, start, count, dest_type, data) : -1;
    });
}

int32_t h4_endaccess(int32_t sid) {
    sdss.erase(sid);
    return SDendaccess(sid) == FAIL ? -1 : 0;
}

int32_t h4_end(int32_t fid) {
    if (end_shared(fid)) return 0;
    for (auto it = sdss.begin(); it != sdss.end();)
        it = it->second.fid == fid ? sdss.erase(it) : std::next(it);
    files.erase(fid);
    return SDend(fid) == FAIL ? -1 : 0;
}

// Attributes live on the file id (global) or on the data set id.
int32 att_obj(att_owner o) { return o.var == -1 ? o.cont : o.var; }

bool att_inq(att_owner o, const char *name, int32 *index, int32 *type, int32 *count) {
    const int32 obj = att_obj(o);
    *index = SDfindattr(obj, name);
    if (*index == FAIL) return false;
    char att_name[H4_MAX_NC_NAME + 1];
    return SDattrinfo(obj, *index, att_name, type, count) != FAIL;
}

int32_t h4_att_find(att_owner o, const char *name) {
    const int32 index = SDfindattr(att_obj(o), name);
    return index == FAIL ? -1 : index;
}

int32_t h4_att_info(att_owner o, const char *name, int32_t *ds_type, int32_t *count) {
    int32 index, type, n;
    if (!att_inq(o, name, &index, &type, &n)) return -1;
    *ds_type = to_ds_type(type);
    *count = n;
    return 0;
}

int32_t h4_att_read(att_owner o, const char *name, void *dest) {
    int32 index, type, n;
    if (!att_inq(o, name, &index, &type, &n) || to_ds_type(type) == 0) return -1;
    return SDreadattr(att_obj(o), index, dest) == FAIL ? -1 : 0;
}

int32_t h4_att_values(att_owner o, const char *name, std::vector<unsigned char> *buf, int32_t *ds_type,
                      int32_t *count) {
    int32 index, type, n;
    if (!att_inq(o, name, &index, &type, &n) || to_ds_type(type) == 0 || n < 0) return -1;
    buf->resize(static_cast<size_t>(std::max<int32>(n, 1)) * ds_type_size(to_ds_type(type)));
    if (SDreadattr(att_obj(o), index, buf->data()) == FAIL) return -1;
    *ds_type = to_ds_type(type);
    *count = n;
    return 0;
}

char *h4_att_str(att_owner o, const char *name) {
    int32 index, type, n;
    if (!att_inq(o, name, &index, &type, &n) || to_ds_type(type) != DS_CHAR || n < 0) return nullptr;
    std::vector<char> text(static_cast<size_t>(n) + 1, '\0');
    if (SDreadattr(att_obj(o), index, text.data()) == FAIL) return nullptr;
    return dup_text(text.data(), static_cast<size_t>(n));
}

// Data sets that have the shape of a product but are not one.
bool is_product_name(const char *name) {
    static const char *const skip[] = {"longitude", "latitude", "l2_flags", "cntl_pt_cols", "eng_qual",
                                       "s_flags",   "nflag",    "pixnum",   "sen_mat",      "orb_vec",
                                       "sun_ref",   "att_ang",  "scan_ell", "tilt_ranges",  "tilt_flags"};
    for (const char *s : skip)
        if (std::strcmp(name, s) == 0) return false;
    return true;
}

}  // namespace

int32_t hdf4_product_list(const char *path, std::string *list, int32_t *flags_type) {
    const int32 fid = open_shared(path, false);
    if (fid == FAIL) return -1;
    int32 pixels = -1;
    {
        int32_t v;
        std::vector<unsigned char> buf;
        int32_t type, n;
        if (h4_att_values({fid, -1}, "Pixels per Scan Line", &buf, &type, &n) == 0 && n >= 1 &&
            convert_values(type, buf.data(), 1, DS_INT32, &v))
            pixels = v;
    }
    int32 nsds = 0, natts = 0;
    SDfileinfo(fid, &nsds, &natts);
    // A name given to several data sets means the first of them, as the
    // selection by name does: later ones are neither listed nor typed.
    std::unordered_set<std::string> seen;
    for (int32 i = 0; i < nsds; ++i) {
        const int32 sid = SDselect(fid, i);
        if (sid == FAIL) continue;
        char name[H4_MAX_NC_NAME + 1];
        int32 rank, dims[H4_MAX_VAR_DIMS], type, na;
        if (SDgetinfo(sid, name, &rank, dims, &type, &na) != FAIL && seen.insert(name).second) {
            if (std::strcmp(name, "l2_flags") == 0) *flags_type = base_type(type);
            // Without a pixel count the shape cannot tell; the names still do.
            const bool shape = (rank == 2 || rank == 3) && (pixels < 0 || dims[1] == pixels);
            if (shape && is_product_name(name)) {
                if (!list->empty()) *list += ',';
                *list += name;
            }
        }
        SDendaccess(sid);
    }
    // Kept (or still started): the start that follows takes it.
    bool kept = false;
    for (const h4_open &o : h4_opens) kept = kept || o.fid == fid;
    if (!kept) SDend(fid);
    return 0;
}

namespace {

// ---- Format queries: HDF4 files are flat, with no named dimensions of their own ----

bool h4_recognizes(const char *path) { return Hishdf(path) == 1; }

int32_t h4_group(int32_t, const char *) { return -1; }

int32_t h4_dim_len(int32_t, const char *, int64_t *) { return -1; }

int32_t h4_type_size(int32_t, int32_t type, int64_t *size) {
    *size = hdf_sizeof(type);
    return 0;
}

int32_t h4_ds_type(int32_t type) { return to_ds_type(type); }

int32_t h4_default_fill(int32_t, int64_t *) { return -1; }

}  // namespace

int32_t h4_storage(int32_t, int32_t sid, ds_storage *st) {
    HDF_CHUNK_DEF def;
    int32 flags = HDF_NONE;
    if (SDgetchunkinfo(sid, &def, &flags) == FAIL) return -1;
    int32 rank, dims[H4_MAX_VAR_DIMS], type;
    if (flags != HDF_NONE && sds_shape(sid, &rank, dims, &type)) {
        st->chunk_rank = std::min<int32>(rank, 3);
        for (int32 i = 0; i < st->chunk_rank; ++i) st->chunks[i] = def.chunk_lengths[i];
    }
    comp_coder_t coder = COMP_CODE_NONE;
    comp_info ci;
    if (SDgetcompinfo(sid, &coder, &ci) == FAIL) return 0;
    if (coder == COMP_CODE_DEFLATE)
        st->deflate = ci.deflate.level > 0 ? ci.deflate.level : 1;
    else if (coder != COMP_CODE_NONE)
        st->other = 1;
    return 0;
}

// Only the chunk locations are looked up here (the SD calls stay on this
// thread); a read the run does not deliver is read again through read_stored,
// which keeps its rules for failed reads.
chunks::reader *hdf4_request(int32_t fid, int32_t sid, const int32_t *start, const int32_t *count, size_t *st,
                             size_t *ct) {
    const sds_info *si = info_for(fid, sid);
    if (!si || !si->chunks || si->ds_type == 0 || si->rank > MAX_READ_RANK) return nullptr;
    return request_in(si->rank, start, count, st, ct) ? si->chunks.get() : nullptr;
}

const backend hdf4_backend = {
    "HDF4",        h4_start, h4_select,   h4_check,     h4_dims,     h4_type,         h4_read,
    h4_endaccess,  h4_end,   h4_att_find, h4_att_info,  h4_att_read, h4_att_values,   h4_att_str,
    h4_recognizes, h4_group, h4_dim_len,  h4_type_size, h4_ds_type,  h4_default_fill, h4_storage,
};

}  // namespace l2::access
