// netCDF-C backend of the dataset access layer. A container is a file or
// group id, a data set a variable id in it.
#include <netcdf.h>
#include <netcdf_filter.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#include "access_internal.h"
#include "chunks/hdf5_view.h"
#include "chunks/pool.h"

namespace l2::access {
namespace {

// Rows that one read of a chunk row may fetch ahead, at most this many bytes.
constexpr uint64_t MAX_READ_AHEAD_BYTES = uint64_t(64) << 20;

// The rest of a chunk row, read in one call by the first one-row read that
// needs it: HDF5 spends tens of microseconds on every read call, whatever its
// size, so a line reader that asks row by row pays that once per chunk row
// instead of once per row. The chunks are the same as the row's own.
struct read_ahead {
    size_t first = 0;                  // first row held
    size_t rows = 0;                   // rows held; 0: nothing
    size_t start[MAX_READ_RANK] = {};  // the slab along the other dimensions
    size_t count[MAX_READ_RANK] = {};
    std::vector<unsigned char> buf;
};

// What a hyperslab read needs of a variable, kept from its selection so that
// the line reads make no metadata calls.
struct var_info {
    int root;  // file id, so that closing the file drops the entry
    int32_t rank;
    int32_t type;            // netCDF type as stored
    int32_t size;            // element size, 0 for a type we do not read
    size_t chunk_lines = 0;  // chunk length along dimension 0 when selected; 0 otherwise
    size_t lines = 0;        // length of dimension 0 when selected
    read_ahead ahead;
    std::unique_ptr<chunks::reader> chunks;  // our decoder, when it serves the variable
    bool cache_off = false;                  // HDF5's chunk cache turned off for it
    // Selected, not yet read: the decoder and the chunk cache are set up at
    // the first read, so that an open that reads little (a description of
    // the granule) makes no second HDF5 open of the file's data sets.
    bool pending = false;
};

std::unordered_map<uint64_t, var_info> vars;

uint64_t key(int grp, int var) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(grp)) << 32) | static_cast<uint32_t>(var);
}

// The numeric types and text; strings, vlens, compounds and the like are refused.
bool readable(nc_type t) { return t >= NC_BYTE && t <= NC_UINT64; }

bool describe(int grp, int var, var_info *vi) {
    nc_type type;
    int ndims;
    if (nc_inq_vartype(grp, var, &type) != NC_NOERR || nc_inq_varndims(grp, var, &ndims) != NC_NOERR)
        return false;
    int root = grp, parent;
    while (nc_inq_grp_parent(root, &parent) == NC_NOERR) root = parent;
    vi->root = root;
    vi->rank = ndims;
    vi->type = type;
    vi->size = readable(type) ? static_cast<int32_t>(ds_type_size(type)) : 0;
    return true;
}

var_info *info_for(int grp, int var) {
    auto it = vars.find(key(grp, var));
    if (it != vars.end()) return &it->second;
    var_info vi;
    if (!describe(grp, var, &vi)) return nullptr;
    return &vars.emplace(key(grp, var), std::move(vi)).first->second;
}

// Depth first through the container and the groups below it.
bool find_var(int grp, const char *name, int *out_grp, int *out_var) {
    if (nc_inq_varid(grp, name, out_var) == NC_NOERR) {
        *out_grp = grp;
        return true;
    }
    int n = 0;
    if (nc_inq_grps(grp, &n, nullptr) != NC_NOERR || n <= 0) return false;
    std::vector<int> kids(static_cast<size_t>(n));
    if (nc_inq_grps(grp, &n, kids.data()) != NC_NOERR) return false;
    for (int k : kids)
        if (find_var(k, name, out_grp, out_var)) return true;
    return false;
}

bool var_dims(int grp, int var, int rank, size_t *lens) {
    int ids[NC_MAX_VAR_DIMS];
    if (rank > NC_MAX_VAR_DIMS || nc_inq_vardimid(grp, var, ids) != NC_NOERR) return false;
    for (int i = 0; i < rank; ++i)
        if (nc_inq_dimlen(grp, ids[i], &lens[i]) != NC_NOERR) return false;
    return true;
}

// Limits on the chunk cache of one variable, so that a file with absurd
// chunking cannot make us reserve absurd memory.
constexpr uint64_t MAX_CACHE_BYTES = uint64_t(1) << 30;
constexpr uint64_t MAX_CACHE_CHUNKS = uint64_t(1) << 16;

// Line reads walk along dimension 0: size the cache so that all chunks of
// one chunk row fit, or each row decompresses the same chunks again.
void size_chunk_cache(int grp, int var, const var_info &vi) {
    if (vi.rank < 2 || vi.size == 0 || vi.rank > NC_MAX_VAR_DIMS) return;
    int storage = 0;
    std::vector<size_t> chunks(static_cast<size_t>(vi.rank)), lens(static_cast<size_t>(vi.rank));
    if (nc_inq_var_chunking(grp, var, &storage, chunks.data()) != NC_NOERR || storage != NC_CHUNKED) return;
    if (!var_dims(grp, var, vi.rank, lens.data())) return;
    uint64_t per_row = 1, chunk_bytes = static_cast<uint64_t>(vi.size) * std::max<size_t>(chunks[0], 1);
    for (int i = 1; i < vi.rank; ++i) {
        const uint64_t c = std::max<size_t>(chunks[i], 1);
        per_row *= std::max<uint64_t>((lens[i] + c - 1) / c, 1);
        chunk_bytes *= c;
        if (per_row > MAX_CACHE_CHUNKS || chunk_bytes > MAX_CACHE_BYTES) return;
    }
    const uint64_t need = std::min(per_row * chunk_bytes, MAX_CACHE_BYTES);
    size_t size = 0, nelems = 0;
    float preemption = 0;
    if (nc_get_var_chunk_cache(grp, var, &size, &nelems, &preemption) != NC_NOERR) return;
    if (need <= size && per_row <= nelems) return;
    nc_set_var_chunk_cache(grp, var, std::max<size_t>(size, need), std::max<size_t>(nelems, per_row),
                           preemption);
}

// Chunk rows of a chunked variable of rank 2 or more, for the reads ahead.
void note_chunk_rows(int grp, int var, var_info *vi) {
    if (vi->rank < 2 || vi->rank > MAX_READ_RANK || vi->size == 0) return;
    int storage = 0;
    size_t chunks[MAX_READ_RANK] = {}, lens[MAX_READ_RANK] = {};
    if (nc_inq_var_chunking(grp, var, &storage, chunks) != NC_NOERR || storage != NC_CHUNKED) return;
    if (!var_dims(grp, var, vi->rank, lens)) return;
    vi->chunk_lines = chunks[0];
    vi->lines = lens[0];
}

bool holds(const read_ahead &a, int32_t rank, const size_t *st, const size_t *ct) {
    if (a.rows == 0 || st[0] < a.first || st[0] - a.first >= a.rows) return false;
    for (int32_t i = 1; i < rank; ++i)
        if (st[i] != a.start[i] || ct[i] != a.count[i]) return false;
    return true;
}

// One row (ct[0] == 1) of a chunked variable: from the rows read ahead, or by
// reading the rest of its chunk row. False when the caller is to read the row
// itself (nothing to gain, or the read ahead failed: the row's own read then
// reports what is wrong).
bool read_row_ahead(int grp, int var, var_info *vi, const size_t *st, const size_t *ct, size_t values,
                    void *data) {
    read_ahead &a = vi->ahead;
    const size_t row_bytes = values * static_cast<size_t>(vi->size);
    if (holds(a, vi->rank, st, ct)) {
        std::memcpy(data, a.buf.data() + (st[0] - a.first) * row_bytes, row_bytes);
        return true;
    }
    if (vi->chunk_lines < 2 || st[0] >= vi->lines || row_bytes == 0) return false;
    const size_t chunk_end = std::min((st[0] / vi->chunk_lines + 1) * vi->chunk_lines, vi->lines);
    const size_t rows = std::min<uint64_t>(chunk_end - st[0], MAX_READ_AHEAD_BYTES / row_bytes);
    if (rows < 2) return false;
    a.rows = 0;
    try {
        if (a.buf.size() < rows * row_bytes) a.buf.resize(rows * row_bytes);
    } catch (const std::bad_alloc &) {
        return false;
    }
    size_t count[MAX_READ_RANK];
    for (int32_t i = 0; i < vi->rank; ++i) {
        a.start[i] = st[i];
        a.count[i] = count[i] = ct[i];
    }
    count[0] = rows;
    if (nc_get_vara(grp, var, st, count, a.buf.data()) != NC_NOERR) return false;
    a.first = st[0];
    a.rows = rows;
    std::memcpy(data, a.buf.data(), row_bytes);
    return true;
}

// Drops the decompressed chunks that HDF5 keeps for a variable: setting its
// chunk cache again, to the same values, makes netCDF reopen the data set.
void drop_cached_chunks(int grp, int var) {
    size_t size = 0, nelems = 0;
    float preemption = 0;
    if (nc_get_var_chunk_cache(grp, var, &size, &nelems, &preemption) == NC_NOERR)
        nc_set_var_chunk_cache(grp, var, size, nelems, preemption);
}

// A read of whole chunk rows that ends where one ends leaves nothing that the
// next read along dimension 0 needs; yet HDF5 keeps up to a cache full (16 MiB
// by default) of those chunks per variable, which a line reader that fetches
// runs of rows, or the whole variable, would carry as a second copy.
void after_rows_read(int grp, int var, const var_info &vi, size_t first, size_t rows) {
    if (vi.chunk_lines == 0 || rows < 2) return;
    const size_t end = first + rows;
    const bool spans_two = (end - 1) / vi.chunk_lines > first / vi.chunk_lines;
    if (spans_two && (end % vi.chunk_lines == 0 || end == vi.lines)) drop_cached_chunks(grp, var);
}

// The HDF5 views of the files whose variables were selected, by root id;
// null for a file that the decoder cannot read.
std::unordered_map<int, std::unique_ptr<chunks::file_view>> views;

std::string nc_path(int root) {
    size_t len = 0;
    if (nc_inq_path(root, &len, nullptr) != NC_NOERR) return {};
    std::string path(len, '\0');
    if (nc_inq_path(root, &len, &path[0]) != NC_NOERR) return {};
    path.resize(std::strlen(path.c_str()));
    return path;
}

chunks::file_view *view_for(int root) {
    const std::string path = nc_path(root);
    auto it = views.find(root);
    if (it != views.end() && (!it->second || it->second->path() == path)) return it->second.get();
    std::unique_ptr<chunks::file_view> v = path.empty() ? nullptr : chunks::file_view::open(path.c_str());
    return (views[root] = std::move(v)).get();
}

// The HDF5 data set of a variable. netCDF keeps a variable named like a
// dimension under another name unless it is that dimension's coordinates:
// such variables stay with netCDF.
bool h5_name(int grp, int var, std::string *out) {
    size_t len = 0;
    if (nc_inq_grpname_full(grp, &len, nullptr) != NC_NOERR) return false;
    std::string group(len, '\0');
    char name[NC_MAX_NAME + 1];
    int dim;
    if (nc_inq_grpname_full(grp, &len, &group[0]) != NC_NOERR || nc_inq_varname(grp, var, name) != NC_NOERR ||
        nc_inq_dimid(grp, name, &dim) == NC_NOERR)
        return false;
    group.resize(std::strlen(group.c_str()));
    *out = (group == "/" ? "" : group) + "/" + name;
    return true;
}

bool kind_of(nc_type t, chunks::value_kind *k) {
    switch (t) {
        case NC_BYTE:
        case NC_SHORT:
        case NC_INT:
        case NC_INT64:
        case NC_UBYTE:
        case NC_USHORT:
        case NC_UINT:
        case NC_UINT64:
            *k = {false, t == NC_BYTE || t == NC_SHORT || t == NC_INT || t == NC_INT64, ds_type_size(t)};
            return true;
        case NC_FLOAT:
        case NC_DOUBLE:
            *k = {true, true, ds_type_size(t)};
            return true;
        default:
            return false;
    }
}

// Our decoder for a variable whose storage it reproduces exactly.
void attach_decoder(int grp, int var, var_info *vi) {
    chunks::value_kind k;
    if (!chunks::decoder_enabled() || vi->rank < 1 || vi->rank > MAX_READ_RANK || !kind_of(vi->type, &k))
        return;
    chunks::file_view *view = view_for(vi->root);
    std::string name;
    size_t lens[MAX_READ_RANK];
    if (!view || !h5_name(grp, var, &name) || !var_dims(grp, var, vi->rank, lens)) return;
    uint64_t dims[MAX_READ_RANK];
    for (int i = 0; i < vi->rank; ++i) dims[i] = lens[i];
    vi->chunks = view->reader_for(name.c_str(), k, vi->rank, dims);
}

// A read that our decoder leaves to netCDF-C (errors included). Only then
// would HDF5 fill its chunk cache for the variable, a second copy of what we
// decode: it is turned off first. netCDF reopens the data set for that, so
// our reader lets go of its own open of it.
int netcdf_read(int grp, int var, var_info *vi, const size_t *st, const size_t *ct, void *data) {
    if (!vi->cache_off) {
        vi->cache_off = true;
        vi->chunks->release();
        size_t size = 0, nelems = 0;
        float preemption = 0;
        if (nc_get_var_chunk_cache(grp, var, &size, &nelems, &preemption) == NC_NOERR)
            nc_set_var_chunk_cache(grp, var, 0, nelems, preemption);
    }
    return nc_get_vara(grp, var, st, ct, data);
}

// The set-up of a selected variable that waits for its first read.
void prepare(int grp, int var, var_info *vi) {
    if (!vi->pending) return;
    vi->pending = false;
    attach_decoder(grp, var, vi);
    if (!vi->chunks) {
        note_chunk_rows(grp, var, vi);
        size_chunk_cache(grp, var, *vi);
    }
}

// openL2 asks for a file's product list and then starts the same file. The
// product list's open is handed to that start, so that netCDF reads the
// file's metadata (an HDF5 open of every variable it is asked about) once,
// not twice. It is taken only by a start of the same path whose file is
// unchanged since, and closed by any other start or product list.
struct kept_open {
    int ncid = -1;
    std::string path;
    struct stat st {};
};
kept_open kept;

bool same_state(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The kept open when it is for `path` and the file is unchanged; -1 otherwise.
// Whatever it was, nothing stays kept.
int take_kept(const char *path) {
    int ncid = -1;
    if (kept.ncid != -1) {
        struct stat now {};
        if (kept.path == path && stat(path, &now) == 0 && same_state(now, kept.st))
            ncid = kept.ncid;
        else
            nc_close(kept.ncid);
    }
    kept.ncid = -1;
    kept.path.clear();
    return ncid;
}

// Files started and not yet ended, with what each file was at its open: a
// product list asked of one of them is read through that open (the inquiries
// change nothing in it) instead of a second one, and so is a second start of
// the same unchanged file (a tool that describes a granule while the reader
// has it open), which its last end closes.
struct open_file {
    int ncid;
    std::string path;
    struct stat st;
    int starts;  // a start of a file started already shares its open
};
std::vector<open_file> open_files;

int open_for(const char *path) {
    for (const open_file &o : open_files) {
        struct stat now {};
        if (o.path == path && stat(path, &now) == 0 && same_state(now, o.st)) return o.ncid;
    }
    return -1;
}

int32_t nc_start(const char *path, int32_t *fid, std::string *err) {
    const struct stat at_open = kept.st;
    const int handed = take_kept(path);
    if (handed != -1) {
        *fid = handed;
        open_files.push_back({handed, path, at_open, 1});
        return 0;
    }
    for (open_file &o : open_files) {
        struct stat now {};
        if (o.path == path && stat(path, &now) == 0 && same_state(now, o.st)) {
            ++o.starts;
            *fid = o.ncid;
            return 0;
        }
    }
    struct stat before {};
    const bool known = stat(path, &before) == 0;
    int ncid = -1;
    const int status = nc_open(path, NC_NOWRITE, &ncid);
    if (status != NC_NOERR) {
        *err = nc_strerror(status);
        return -1;
    }
    if (known) open_files.push_back({ncid, path, before, 1});
    *fid = ncid;
    return 0;
}

int32_t nc_select(int32_t fid, const char *name) {
    int var = -1;
    if (nc_inq_varid(fid, name, &var) != NC_NOERR) return -1;
    var_info vi;
    if (!describe(fid, var, &vi)) return -1;
    const auto known = vars.find(key(fid, var));
    if (known != vars.end() && (known->second.chunks || known->second.pending)) {  // selected again
        vi.chunks = std::move(known->second.chunks);
        vi.cache_off = known->second.cache_off;
        vi.pending = known->second.pending;
    } else if (known == vars.end() || !known->second.chunk_lines) {
        vi.pending = true;
    } else {
        vi.chunk_lines = known->second.chunk_lines;  // set up by an earlier selection
    }
    vars[key(fid, var)] = std::move(vi);
    return var;
}

int32_t nc_check(int32_t fid, const char *name) {
    int grp, var;
    return find_var(fid, name, &grp, &var) ? 0 : -1;
}

// The (group, variable) a call addresses: sid in fid, else name found below fid.
bool resolve(int32_t fid, int32_t sid, const char *name, int *grp, int *var) {
    if (sid != -1) {
        *grp = fid;
        *var = sid;
        return true;
    }
    return find_var(fid, name, grp, var);
}

int32_t nc_dims(int32_t fid, int32_t sid, const char *name, int32_t *dims, int32_t max_dims) {
    int grp, var, rank;
    if (!resolve(fid, sid, name, &grp, &var) || nc_inq_varndims(grp, var, &rank) != NC_NOERR) return -1;
    std::vector<size_t> lens(static_cast<size_t>(rank));
    if (!var_dims(grp, var, rank, lens.data())) return -1;
    for (int i = 0; i < rank && i < max_dims; ++i)
        dims[i] = static_cast<int32_t>(std::min<size_t>(lens[static_cast<size_t>(i)], INT32_MAX));
    return rank;
}

int32_t nc_type_of(int32_t fid, int32_t sid, const char *name, int32_t *type) {
    int grp, var;
    nc_type t;
    if (!resolve(fid, sid, name, &grp, &var) || nc_inq_vartype(grp, var, &t) != NC_NOERR) return -1;
    *type = t;
    return 0;
}

int32_t nc_read(int32_t fid, int32_t sid, const char *name, const int32_t *start, const int32_t *count,
                int32_t dest_type, void *data) {
    int grp, var;
    var_info local;
    var_info *vi;
    if (sid != -1) {
        grp = fid;
        var = sid;
        vi = info_for(grp, var);
        if (vi) prepare(grp, var, vi);
    } else {
        if (!find_var(fid, name, &grp, &var) || !describe(grp, var, &local)) return -1;
        vi = &local;
    }
    if (!vi || vi->size == 0 || vi->rank > MAX_READ_RANK) return -1;
    size_t st[MAX_READ_RANK], ct[MAX_READ_RANK];
    uint64_t n = 1;
    for (int i = 0; i < vi->rank; ++i) {
        if (start[i] < 0 || count[i] < 0) return -1;
        st[i] = static_cast<size_t>(start[i]);
        ct[i] = static_cast<size_t>(count[i]);
        n *= ct[i];
    }
    if (dest_type == STORED_TYPE || dest_type == vi->type) {
        // What our decoder cannot answer exactly, netCDF-C answers, errors included.
        if (vi->chunks)
            return vi->chunks->read(st, ct, data) ? NC_NOERR : netcdf_read(grp, var, vi, st, ct, data);
        if (vi->rank >= 2 && ct[0] == 1 && read_row_ahead(grp, var, vi, st, ct, n, data)) return 0;
        const int status = nc_get_vara(grp, var, st, ct, data);
        if (status == NC_NOERR && vi->rank >= 1) after_rows_read(grp, var, *vi, st[0], ct[0]);
        return status;
    }

    // Converted read: check the slab against the shape before sizing the buffer.
    size_t lens[MAX_READ_RANK];
    if (!var_dims(grp, var, vi->rank, lens)) return -1;
    for (int i = 0; i < vi->rank; ++i)
        if (st[i] > lens[i] || ct[i] > lens[i] - st[i]) return -1;
    std::vector<unsigned char> buf(n * static_cast<uint64_t>(vi->size));
    int status;
    if (vi->chunks)
        status =
            vi->chunks->read(st, ct, buf.data()) ? NC_NOERR : netcdf_read(grp, var, vi, st, ct, buf.data());
    else
        status = nc_get_vara(grp, var, st, ct, buf.data());
    if (status != NC_NOERR) return status;
    return convert_values(vi->type, buf.data(), n, dest_type, data) ? 0 : -1;
}

int32_t nc_endaccess(int32_t) { return 0; }

int32_t nc_end(int32_t fid) {
    int root = fid, parent;
    while (nc_inq_grp_parent(root, &parent) == NC_NOERR) root = parent;
    for (open_file &o : open_files)
        if (o.ncid == root && --o.starts > 0) return 0;  // another start still uses it
    for (auto it = vars.begin(); it != vars.end();)
        it = it->second.root == root ? vars.erase(it) : std::next(it);
    views.erase(root);  // after its readers, which hold data sets of it
    for (auto it = open_files.begin(); it != open_files.end();)
        it = it->ncid == root ? open_files.erase(it) : std::next(it);
    return nc_close(root) == NC_NOERR ? 0 : -1;
}

int32_t nc_att_find(att_owner o, const char *name) {
    int id = -1;
    return nc_inq_attid(o.cont, o.var, name, &id) == NC_NOERR ? id : -1;
}

bool att_inq(att_owner o, const char *name, nc_type *type, size_t *len) {
    return nc_inq_att(o.cont, o.var, name, type, len) == NC_NOERR;
}

int32_t nc_att_info(att_owner o, const char *name, int32_t *ds_type, int32_t *count) {
    nc_type type;
    size_t len;
    if (!att_inq(o, name, &type, &len)) return -1;
    *ds_type = type;  // the DS_* codes are the netCDF codes
    *count = static_cast<int32_t>(std::min<size_t>(len, INT32_MAX));
    return 0;
}

int32_t nc_att_read(att_owner o, const char *name, void *dest) {
    nc_type type;
    size_t len;
    if (!att_inq(o, name, &type, &len) || !readable(type)) return -1;
    return nc_get_att(o.cont, o.var, name, dest) == NC_NOERR ? 0 : -1;
}

int32_t nc_att_values(att_owner o, const char *name, std::vector<unsigned char> *buf, int32_t *ds_type,
                      int32_t *count) {
    nc_type type;
    size_t len;
    if (!att_inq(o, name, &type, &len) || !readable(type) || len > INT32_MAX) return -1;
    buf->resize(std::max<size_t>(len, 1) * ds_type_size(type));
    if (nc_get_att(o.cont, o.var, name, buf->data()) != NC_NOERR) return -1;
    *ds_type = type;
    *count = static_cast<int32_t>(len);
    return 0;
}

char *nc_att_str(att_owner o, const char *name) {
    nc_type type;
    size_t len;
    if (!att_inq(o, name, &type, &len)) return nullptr;
    if (type == NC_CHAR) {
        std::vector<char> text(std::max<size_t>(len, 1));
        if (nc_get_att_text(o.cont, o.var, name, text.data()) != NC_NOERR) return nullptr;
        return dup_text(text.data(), len);
    }
    if (type == NC_STRING) {
        if (len == 0) return dup_text("", 0);
        std::vector<char *> texts(len, nullptr);
        if (nc_get_att_string(o.cont, o.var, name, texts.data()) != NC_NOERR) return nullptr;
        char *out = dup_text(texts[0] ? texts[0] : "", texts[0] ? std::strlen(texts[0]) : 0);
        nc_free_string(len, texts.data());
        return out;
    }
    return nullptr;
}

// Rank 2 or 3 variables of "geophysical_data" that are not per-line or flag data.
bool is_product(const char *name, int rank) {
    static const char *const skip[] = {"l2_flags", "eng_qual", "s_flags", "nflag", "pixnum"};
    if (rank != 2 && rank != 3) return false;
    for (const char *s : skip)
        if (std::strcmp(name, s) == 0) return false;
    return true;
}

}  // namespace

namespace {

void product_list_of(int ncid, std::string *list, int32_t *flags_type) {
    int grp;
    if (nc_inq_ncid(ncid, "geophysical_data", &grp) == NC_NOERR) {
        int n = 0;
        nc_inq_varids(grp, &n, nullptr);
        std::vector<int> ids(static_cast<size_t>(std::max(n, 0)));
        if (n > 0) nc_inq_varids(grp, &n, ids.data());
        for (int v : ids) {
            char name[NC_MAX_NAME + 1];
            int rank;
            if (nc_inq_varname(grp, v, name) != NC_NOERR || nc_inq_varndims(grp, v, &rank) != NC_NOERR)
                continue;
            if (!is_product(name, rank)) continue;
            if (!list->empty()) *list += ',';
            *list += name;
        }
        int flags;
        nc_type t;
        if (nc_inq_varid(grp, "l2_flags", &flags) == NC_NOERR && nc_inq_vartype(grp, flags, &t) == NC_NOERR)
            *flags_type = t;
    }
}

}  // namespace

// Our decoder of a data set and the request in its terms; nullptr when it
// does not serve the data set or the request has a negative entry.
chunks::reader *netcdf_request(int32_t fid, int32_t sid, const int32_t *start, const int32_t *count,
                               size_t *st, size_t *ct) {
    var_info *vi = info_for(fid, sid);
    if (vi) prepare(fid, sid, vi);
    if (!vi || !vi->chunks || vi->size == 0 || vi->rank > MAX_READ_RANK) return nullptr;
    return request_in(vi->rank, start, count, st, ct) ? vi->chunks.get() : nullptr;
}

int32_t netcdf_product_list(const char *path, std::string *list, int32_t *flags_type) {
    const int open = open_for(path);
    if (open != -1) {
        product_list_of(open, list, flags_type);
        return 0;
    }
    take_kept("");  // closes an open nobody took
    // What the file is before the open; a path that stat cannot see (a URL,
    // say) is opened and closed as usual.
    struct stat before {};
    const bool keep = stat(path, &before) == 0;
    int ncid;
    if (nc_open(path, NC_NOWRITE, &ncid) != NC_NOERR) return -1;
    product_list_of(ncid, list, flags_type);
    if (!keep) {
        nc_close(ncid);
        return 0;
    }
    kept.ncid = ncid;
    kept.path = path;
    kept.st = before;
    return 0;
}

namespace {

// ---- Format queries ----

// netCDF4 takes every file that no other format recognizes: a file that is
// none is reported by its start.
bool nc_recognizes(const char *) { return true; }

int32_t nc_group(int32_t fid, const char *name) {
    int gid = -1;
    return nc_inq_ncid(fid, name, &gid) == NC_NOERR ? gid : -1;
}

int32_t nc_dim_len(int32_t fid, const char *name, int64_t *len) {
    int dimid = -1;
    if (nc_inq_dimid(fid, name, &dimid) != NC_NOERR) return -1;
    size_t n = 0;
    if (nc_inq_dimlen(fid, dimid, &n) != NC_NOERR || n > static_cast<size_t>(INT64_MAX)) return -2;
    *len = static_cast<int64_t>(n);
    return 0;
}

// The atomic types answer without a library call; others (user-defined) are
// asked of the file.
int32_t nc_type_size(int32_t fid, int32_t type, int64_t *size) {
    if (readable(type)) {
        *size = static_cast<int64_t>(ds_type_size(type));
        return 0;
    }
    size_t n = 0;
    const int status = nc_inq_type(fid, type, nullptr, &n);
    *size = static_cast<int64_t>(n);
    return status;
}

// The DS_* codes are the netCDF codes of the numeric types and text.
int32_t nc_ds_type(int32_t type) { return readable(type) ? type : 0; }

int32_t nc_default_fill(int32_t ds_type, int64_t *fill) {
    switch (ds_type) {
        case DS_INT8:
            *fill = NC_FILL_BYTE;
            return 0;
        case DS_CHAR:
            *fill = NC_FILL_CHAR;
            return 0;
        case DS_UINT8:
            *fill = NC_FILL_UBYTE;
            return 0;
        case DS_INT16:
            *fill = NC_FILL_SHORT;
            return 0;
        case DS_UINT16:
            *fill = NC_FILL_USHORT;
            return 0;
        case DS_INT32:
            *fill = NC_FILL_INT;
            return 0;
        case DS_UINT32:
            *fill = NC_FILL_UINT;
            return 0;
        case DS_INT64:
            *fill = NC_FILL_INT64;
            return 0;
        default:
            return -1;  // floats, and a uint64 fill beyond int64
    }
}

}  // namespace

int32_t nc_storage(int32_t fid, int32_t sid, ds_storage *st) {
    int ndims = 0, storage = NC_CONTIGUOUS;
    size_t chunks[NC_MAX_VAR_DIMS];
    if (nc_inq_varndims(fid, sid, &ndims) != NC_NOERR || ndims > NC_MAX_VAR_DIMS) return -1;
    if (nc_inq_var_chunking(fid, sid, &storage, chunks) != NC_NOERR) return -1;
    if (storage == NC_CHUNKED) {
        st->chunk_rank = std::min(ndims, 3);
        for (int i = 0; i < st->chunk_rank; ++i) st->chunks[i] = static_cast<int32_t>(chunks[i]);
    }
    int shuffle = 0, deflate = 0, level = 0;
    if (nc_inq_var_deflate(fid, sid, &shuffle, &deflate, &level) == NC_NOERR) {
        st->shuffle = shuffle != 0;
        st->deflate = deflate ? level : 0;
    }
    // Any filter beyond deflate, shuffle and the Fletcher checksum compresses otherwise.
    constexpr unsigned FILTER_DEFLATE = 1, FILTER_SHUFFLE = 2, FILTER_FLETCHER32 = 3;
    size_t nfilters = 0;
    if (nc_inq_var_filter_ids(fid, sid, &nfilters, nullptr) == NC_NOERR && nfilters > 0) {
        std::vector<unsigned> ids(nfilters);
        if (nc_inq_var_filter_ids(fid, sid, &nfilters, ids.data()) == NC_NOERR)
            for (unsigned id : ids)
                if (id != FILTER_DEFLATE && id != FILTER_SHUFFLE && id != FILTER_FLETCHER32) st->other = 1;
    }
    return 0;
}

const backend netcdf_backend = {
    "netCDF4",     nc_start, nc_select,   nc_check,     nc_dims,     nc_type_of,      nc_read,
    nc_endaccess,  nc_end,   nc_att_find, nc_att_info,  nc_att_read, nc_att_values,   nc_att_str,
    nc_recognizes, nc_group, nc_dim_len,  nc_type_size, nc_ds_type,  nc_default_fill, nc_storage,
};

}  // namespace l2::access
