// Chunks deflated with libdeflate and stored with HDF5's direct chunk writes.
#include "chunk_writer.h"

#include <hdf5.h>
#include <libdeflate.h>

#include <cstring>

#include "grid.h"

namespace l2bin {

namespace {

void check_h5(herr_t status, const std::string &what) {
    if (status < 0) throw error(what + ": HDF5 failed");
}

// The filters of a variable as netCDF-C defines them: shuffle (optional),
// then deflate; nothing else can be written here.
void read_filters(hid_t plist, const std::string &name, bool &shuffle, int &level) {
    const int n = H5Pget_nfilters(plist);
    shuffle = false;
    level = -1;
    for (int k = 0; k < n; ++k) {
        unsigned flags = 0, values[8] = {0};
        size_t n_values = 8;
        const H5Z_filter_t f =
            H5Pget_filter2(plist, static_cast<unsigned>(k), &flags, &n_values, values, 0, nullptr, nullptr);
        if (f == H5Z_FILTER_SHUFFLE && k == 0 && n == 2)
            shuffle = true;
        else if (f == H5Z_FILTER_DEFLATE && k == n - 1 && n_values >= 1 && values[0] <= 9)
            level = static_cast<int>(values[0]);
        else
            throw error("variable \"" + name + "\": filters other than shuffle and deflate");
    }
    if (level < 0) throw error("variable \"" + name + "\" is not deflated");
}

}  // namespace

chunk_writer::chunk_writer(const std::string &path, const char *dimension, size_t length)
    : length_(length), compressors_(10, nullptr) {
    H5E_BEGIN_TRY { file_ = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT); }
    H5E_END_TRY;
    if (file_ < 0) throw error("reopening for the chunks: HDF5 failed");
    // netCDF-C keeps the dimension's scale as long as its variables.
    hid_t scale = -1;
    H5E_BEGIN_TRY { scale = H5Dopen2(file_, dimension, H5P_DEFAULT); }
    H5E_END_TRY;
    if (scale < 0) {
        H5Fclose(file_);
        throw error(std::string("no dimension \"") + dimension + "\"");
    }
    const hsize_t extent = length_;
    const herr_t status = H5Dset_extent(scale, &extent);
    H5Dclose(scale);
    if (status < 0) {
        H5Fclose(file_);
        throw error(std::string("extending \"") + dimension + "\": HDF5 failed");
    }
}

chunk_writer::~chunk_writer() {
    if (file_ >= 0) {
        H5E_BEGIN_TRY {
            for (const variable &v : vars_) H5Dclose(v.dataset);
            H5Fclose(file_);
        }
        H5E_END_TRY;
    }
    for (libdeflate_compressor *c : compressors_)
        if (c) libdeflate_free_compressor(c);
}

size_t chunk_writer::open(const std::string &name, size_t element_size) {
    hid_t d = -1;
    H5E_BEGIN_TRY { d = H5Dopen2(file_, name.c_str(), H5P_DEFAULT); }
    H5E_END_TRY;
    if (d < 0) throw error("no variable \"" + name + "\"");
    variable v{d, element_size, 0, false, 0};
    vars_.push_back(v);  // closed with the file from here on
    const hid_t plist = H5Dget_create_plist(d);
    hsize_t chunk = 0;
    const bool chunked =
        plist >= 0 && H5Pget_layout(plist) == H5D_CHUNKED && H5Pget_chunk(plist, 1, &chunk) == 1;
    const hid_t type = H5Dget_type(d);
    const size_t size = type >= 0 ? H5Tget_size(type) : 0;
    if (type >= 0) H5Tclose(type);
    try {
        if (!chunked || chunk == 0) throw error("variable \"" + name + "\" is not chunked in one dimension");
        if (size != element_size) throw error("variable \"" + name + "\" has elements of another size");
        read_filters(plist, name, vars_.back().shuffle, vars_.back().level);
    } catch (...) {
        if (plist >= 0) H5Pclose(plist);
        throw;
    }
    H5Pclose(plist);
    vars_.back().chunk_elements = static_cast<size_t>(chunk);
    const hsize_t extent = length_;
    check_h5(H5Dset_extent(d, &extent), "extending \"" + name + "\"");
    return vars_.size() - 1;
}

void chunk_writer::write(size_t var, size_t chunk, const void *data, size_t n) {
    const variable &v = vars_.at(var);
    const size_t bytes = v.chunk_elements * v.element_size;
    // A chunk is whole in the file, the last one too: pad it with zeros.
    const unsigned char *in = static_cast<const unsigned char *>(data);
    if (n < v.chunk_elements) {
        chunk_.assign(bytes, 0);
        std::memcpy(chunk_.data(), data, n * v.element_size);
        in = chunk_.data();
    }
    if (v.shuffle && v.element_size > 1) {
        // Byte k of every element together, as HDF5's shuffle filter lays them.
        shuffled_.resize(bytes);
        const size_t s = v.element_size, m = v.chunk_elements;
        for (size_t b = 0; b < s; ++b) {
            unsigned char *out = &shuffled_[b * m];
            for (size_t i = 0; i < m; ++i) out[i] = in[i * s + b];
        }
        in = shuffled_.data();
    }
    libdeflate_compressor *&c = compressors_[static_cast<size_t>(v.level)];
    if (!c) c = libdeflate_alloc_compressor(v.level);
    if (!c) throw error("no memory for the compressor");
    compressed_.resize(libdeflate_zlib_compress_bound(c, bytes));
    const size_t size = libdeflate_zlib_compress(c, in, bytes, compressed_.data(), compressed_.size());
    if (size == 0) throw error("compressing a chunk failed");
    const hsize_t offset = static_cast<hsize_t>(chunk) * v.chunk_elements;
    check_h5(H5Dwrite_chunk(v.dataset, H5P_DEFAULT, 0, &offset, size, compressed_.data()),
             "writing the bins");
}

void chunk_writer::close() {
    herr_t status = 0;
    for (const variable &v : vars_)
        if (H5Dclose(v.dataset) < 0) status = -1;
    vars_.clear();
    if (H5Fclose(file_) < 0) status = -1;
    file_ = -1;
    check_h5(status, "closing");
}

}  // namespace l2bin
