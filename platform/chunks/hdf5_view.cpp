// The HDF5 side of the chunk decoder: classification of a data set's storage
// and the chunk index, over our own read-only open of the file.
#include "chunks/hdf5_view.h"

#include <hdf5.h>
#include <sys/stat.h>

#include <cstring>
#include <type_traits>

#include "chunks/raw_file.h"

namespace l2::chunks {
namespace {

static_assert(std::is_same_v<hid_t, int64_t>, "file_view keeps a hid_t as int64_t");

constexpr bool little_endian_host = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Closes an HDF5 identifier with the given call when it goes out of scope.
template <herr_t (*close)(hid_t)>
struct h5_id {
    hid_t id = -1;
    explicit h5_id(hid_t i) : id(i) {}
    ~h5_id() {
        if (id >= 0) close(id);
    }
    h5_id(const h5_id &) = delete;
    h5_id &operator=(const h5_id &) = delete;
    bool ok() const { return id >= 0; }
};
using plist = h5_id<H5Pclose>;
using dtype = h5_id<H5Tclose>;
using dspace = h5_id<H5Sclose>;

// HDF5 calls that may fail on a file we only inspect: no error stack printed.
hid_t open_dataset(hid_t file, const char *name) {
    hid_t id = -1;
    H5E_BEGIN_TRY { id = H5Dopen2(file, name, H5P_DEFAULT); }
    H5E_END_TRY;
    return id;
}

// The file type, when it is one we copy bit for bit: two's complement
// integers of all their bits, or IEEE floats, of the kind netCDF reads.
bool exact_type(hid_t type, const value_kind &k, bool *swap) {
    const size_t size = H5Tget_size(type);
    if (size != k.size) return false;
    const H5T_order_t order = H5Tget_order(type);
    if (order != H5T_ORDER_LE && order != H5T_ORDER_BE) return false;
    *swap = (order == H5T_ORDER_LE) != little_endian_host;
    if (k.is_float) {
        if (H5Tget_class(type) != H5T_FLOAT) return false;
        const hid_t ieee = size == 4 ? (order == H5T_ORDER_LE ? H5T_IEEE_F32LE : H5T_IEEE_F32BE)
                                     : (order == H5T_ORDER_LE ? H5T_IEEE_F64LE : H5T_IEEE_F64BE);
        return (size == 4 || size == 8) && H5Tequal(type, ieee) > 0;
    }
    if (H5Tget_class(type) != H5T_INTEGER) return false;
    const H5T_sign_t sign = H5Tget_sign(type);
    return sign == (k.is_signed ? H5T_SGN_2 : H5T_SGN_NONE) && H5Tget_precision(type) == 8 * size &&
           H5Tget_offset(type) == 0;
}

hid_t native_type(const value_kind &k) {
    if (k.is_float) return k.size == 4 ? H5T_NATIVE_FLOAT : H5T_NATIVE_DOUBLE;
    switch (k.size) {
        case 1:
            return k.is_signed ? H5T_NATIVE_SCHAR : H5T_NATIVE_UCHAR;
        case 2:
            return k.is_signed ? H5T_NATIVE_SHORT : H5T_NATIVE_USHORT;
        case 4:
            return k.is_signed ? H5T_NATIVE_INT : H5T_NATIVE_UINT;
        default:
            return k.is_signed ? H5T_NATIVE_LLONG : H5T_NATIVE_ULLONG;
    }
}

// Only none, deflate, or shuffle then deflate; the shuffle by the values' size.
bool exact_filters(hid_t dcpl, size_t elem, layout *out) {
    const int n = H5Pget_nfilters(dcpl);
    if (n < 0 || n > 2) return false;
    for (int i = 0; i < n; ++i) {
        unsigned flags = 0, cd[8] = {}, config = 0;
        size_t ncd = 8;
        char name[64];
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &ncd, cd, sizeof name, name, &config);
        if (id == H5Z_FILTER_SHUFFLE && i == 0 && n == 2) {
            if (ncd < 1 || cd[0] != elem) return false;
            out->shuffle_at = i;
        } else if (id == H5Z_FILTER_DEFLATE && i == n - 1) {
            out->deflate_at = i;
        } else {
            return false;
        }
    }
    return true;
}

// The value of chunks never written, when HDF5 gives one. Without (netCDF's
// NC_NOFILL), what HDF5 reads there is left to HDF5.
bool exact_fill(hid_t dcpl, const value_kind &k, layout *out) {
    H5D_fill_time_t when;
    H5D_fill_value_t status;
    if (H5Pget_fill_time(dcpl, &when) < 0 || H5Pfill_value_defined(dcpl, &status) < 0) return false;
    out->has_fill =
        when != H5D_FILL_TIME_NEVER && status != H5D_FILL_VALUE_UNDEFINED && status != H5D_FILL_VALUE_ERROR;
    return !out->has_fill || H5Pget_fill_value(dcpl, native_type(k), out->fill) >= 0;
}

}  // namespace

// Our descriptor of the file, shared by the view and its readers.
struct file_view::descriptor : raw_file {};

namespace {

// The chunk index of a data set and the bytes of the file. The data set is
// opened again when a look-up needs it after a release.
class h5_source : public source {
   public:
    h5_source(hid_t file, hid_t dset, std::string name, int rank,
              std::shared_ptr<const file_view::descriptor> fd)
        : file_(file), dset_(dset), name_(std::move(name)), rank_(rank), fd_(std::move(fd)) {
        H5Iinc_ref(file_);  // the file stays open for us whatever becomes of the view
    }
    ~h5_source() override {
        release();
        H5Fclose(file_);
    }

    void release() override {
        if (dset_ >= 0) H5Dclose(dset_);
        dset_ = -1;
    }

    bool locate(const uint64_t *first, chunk_loc *out) override {
        if (dset_ < 0 && (dset_ = open_dataset(file_, name_.c_str())) < 0) return false;
        hsize_t offset[MAX_RANK];
        for (int d = 0; d < rank_; ++d) offset[d] = first[d];
        unsigned mask = 0;
        haddr_t addr = HADDR_UNDEF;
        hsize_t size = 0;
        herr_t status;
        H5E_BEGIN_TRY { status = H5Dget_chunk_info_by_coord(dset_, offset, &mask, &addr, &size); }
        H5E_END_TRY;
        if (status < 0) return false;
        out->allocated = addr != HADDR_UNDEF;
        out->addr = addr;
        out->size = size;
        out->mask = mask;
        return true;
    }

    bool fetch(uint64_t addr, size_t n, unsigned char *out) override { return fd_->read(addr, n, out); }

   private:
    hid_t file_;
    hid_t dset_;
    std::string name_;
    int rank_;
    std::shared_ptr<const file_view::descriptor> fd_;
};

}  // namespace

std::unique_ptr<file_view> file_view::open(const char *path) {
    hid_t file = -1;
    H5E_BEGIN_TRY { file = H5Fopen(path, H5F_ACC_RDONLY, H5P_DEFAULT); }
    H5E_END_TRY;
    if (file < 0) return nullptr;
    std::unique_ptr<file_view> v(new file_view);
    v->file_ = file;
    v->path_ = path;

    // Addresses are file offsets only without a user block, and only the
    // sec2 driver reads the file we read ourselves.
    const plist fcpl(H5Fget_create_plist(file)), fapl(H5Fget_access_plist(file));
    hsize_t user_block = 1;
    if (!fcpl.ok() || !fapl.ok() || H5Pget_userblock(fcpl.id, &user_block) < 0 || user_block != 0 ||
        H5Pget_driver(fapl.id) != H5FD_SEC2)
        return nullptr;
    void *handle = nullptr;
    if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || !handle) return nullptr;
    struct stat theirs {};
    struct stat ours {};
    auto own = std::make_shared<descriptor>();
    if (!own->open(path) || fstat(*static_cast<int *>(handle), &theirs) != 0 || fstat(own->fd, &ours) != 0 ||
        theirs.st_dev != ours.st_dev || theirs.st_ino != ours.st_ino)
        return nullptr;
    v->fd_ = std::move(own);
    return v;
}

file_view::~file_view() {
    if (file_ >= 0) H5Fclose(file_);
}

namespace {

// The storage of an open data set when it holds values of kind k in the
// given shape and is laid out, filtered and filled in a way that the decoder
// reproduces exactly.
bool classify(hid_t dset, const value_kind &k, int rank, const uint64_t *dims, layout *out) {
    layout l;
    l.rank = rank;
    l.elem = k.size;

    // Shape: the variable's dimensions, no more and no less (an unlimited
    // dimension longer than this data set reads as fill through netCDF).
    const dspace space(H5Dget_space(dset));
    hsize_t extent[MAX_RANK];
    if (!space.ok() || H5Sget_simple_extent_ndims(space.id) != rank ||
        H5Sget_simple_extent_dims(space.id, extent, nullptr) != rank)
        return false;
    for (int d = 0; d < rank; ++d) {
        if (extent[d] != dims[d]) return false;
        l.dims[d] = dims[d];
    }
    const dtype type(H5Dget_type(dset));
    if (!type.ok() || !exact_type(type.id, k, &l.swap)) return false;

    const plist dcpl(H5Dget_create_plist(dset));
    if (!dcpl.ok() || H5Pget_external_count(dcpl.id) != 0 || !exact_fill(dcpl.id, k, &l)) return false;
    const H5D_layout_t kind = H5Pget_layout(dcpl.id);
    if (kind == H5D_CONTIGUOUS) {
        if (H5Pget_nfilters(dcpl.id) != 0) return false;
        const haddr_t addr = H5Dget_offset(dset);
        l.contiguous = true;
        l.allocated = addr != HADDR_UNDEF;
        l.addr = l.allocated ? addr : 0;
        uint64_t bytes = k.size;
        for (int d = 0; d < rank; ++d) bytes *= dims[d];
        if (l.allocated && H5Dget_storage_size(dset) != bytes) return false;
    } else if (kind == H5D_CHUNKED) {
        hsize_t chunk[MAX_RANK];
        unsigned opts = 0;
        if (H5Pget_chunk(dcpl.id, rank, chunk) != rank || H5Pget_chunk_opts(dcpl.id, &opts) < 0 || opts != 0)
            return false;
        for (int d = 0; d < rank; ++d) l.chunk[d] = chunk[d];
        if (!exact_filters(dcpl.id, k.size, &l)) return false;
    } else {
        return false;  // compact, virtual
    }
    *out = l;
    return true;
}

}  // namespace

std::unique_ptr<reader> file_view::reader_for(const char *name, const value_kind &k, int rank,
                                              const uint64_t *dims) const {
    if (rank < 1 || rank > MAX_RANK) return nullptr;
    const hid_t ds = open_dataset(file_, name);
    layout l;
    if (ds < 0 || !classify(ds, k, rank, dims, &l)) {
        if (ds >= 0) H5Dclose(ds);
        return nullptr;
    }
    return reader::make(l, std::make_unique<h5_source>(file_, ds, name, rank, fd_));
}

}  // namespace l2::chunks
