// A second, read-only HDF5 open of a netCDF4 file, beside netCDF-C's own:
// it tells which data sets the chunk decoder serves exactly, and gives their
// readers the chunk index (HDF5) and the raw bytes (pread on a descriptor of
// our own). The only translation unit that includes hdf5.h is its source.
#ifndef L2SWATH_PLATFORM_CHUNKS_HDF5_VIEW_H
#define L2SWATH_PLATFORM_CHUNKS_HDF5_VIEW_H

#include <cstdint>
#include <memory>
#include <string>

#include "chunks/decoder.h"

namespace l2::chunks {

// The values a variable reads as: float or integer, signedness, bytes.
struct value_kind {
    bool is_float;
    bool is_signed;
    size_t size;
};

class file_view {
   public:
    // nullptr when the file cannot be opened so (not HDF5, a user block,
    // another file driver...): its variables then go through netCDF-C.
    static std::unique_ptr<file_view> open(const char *path);
    ~file_view();
    file_view(const file_view &) = delete;
    file_view &operator=(const file_view &) = delete;

    const std::string &path() const { return path_; }

    // A reader of data set `name` (an HDF5 path) when it holds values of
    // kind k in the given shape and is laid out, filtered and filled in a
    // way that the decoder reproduces exactly; nullptr otherwise.
    std::unique_ptr<reader> reader_for(const char *name, const value_kind &k, int rank,
                                       const uint64_t *dims) const;

    struct descriptor;

   private:
    file_view() = default;

    int64_t file_ = -1;  // hid_t
    std::shared_ptr<const descriptor> fd_;
    std::string path_;
};

}  // namespace l2::chunks

#endif
