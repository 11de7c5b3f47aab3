// A thin builder for HDF4 test granules over the SD API. Unlike ncgen-hdf it
// writes attribute names with spaces ("Number of Scan Lines"). Every HDF4
// error throws std::runtime_error naming the call.
#ifndef L2SWATH_TEST_HDF4_BUILDER_H
#define L2SWATH_TEST_HDF4_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "dataset_access.h"

namespace l2test {

// Text number types of HDF4 (published constants) besides the HDF_* codes.
constexpr int32_t HDF_UCHAR8 = 3;
constexpr int32_t HDF_CHAR8 = 4;
// HDF4's deflate coder (COMP_CODE_DEFLATE), for files that include no HDF4 header.
constexpr int32_t HDF_DEFLATE = 4;

// Storage of a data set beyond its chunks and deflate level: another HDF4
// coder (COMP_CODE_*) for its chunks, or for the whole data set when it has
// none; a fill value ("_FillValue") set before the chunking; an external file
// that holds the values (a data set without chunks).
struct sds_storage {
    int32_t coder = 0;
    const void *fill = nullptr;
    std::string external;
};

// Where the stored block of the data set `name` of an HDF4 file without
// chunks lies (its byte offset and length); false when it is not one block.
bool stored_block(const std::string &path, const std::string &name, int32_t *offset, int32_t *length);

class hdf4_builder {
   public:
    // Creates (or replaces) an HDF4 file.
    explicit hdf4_builder(const std::string &path);
    ~hdf4_builder();
    hdf4_builder(const hdf4_builder &) = delete;
    hdf4_builder &operator=(const hdf4_builder &) = delete;

    // A data set of HDF4 number type `type` (HDF_* code); returns its id.
    // data, when given, holds all values. dim_names, when given, name the
    // dimensions (shared by name across data sets, as in HDF4). chunks, when
    // given, has one entry per dimension; deflate 1..9 compresses them.
    int32_t sds(const std::string &name, int32_t type, const std::vector<int32_t> &dims,
                const void *data = nullptr, const std::vector<std::string> &dim_names = {},
                const std::vector<int32_t> &chunks = {}, int deflate = 0, const sds_storage &more = {});

    // Writes a hyperslab of data set s.
    void put(int32_t s, const std::vector<int32_t> &start, const std::vector<int32_t> &count,
             const void *data);

    // Data-set attributes.
    void att(int32_t s, const std::string &name, int32_t type, int32_t n, const void *vals);
    void att_text(int32_t s, const std::string &name, const std::string &text);

    // Global (file) attributes.
    void global_att(const std::string &name, int32_t type, int32_t n, const void *vals) {
        att(sd_, name, type, n, vals);
    }
    void global_att_text(const std::string &name, const std::string &text) { att_text(sd_, name, text); }

    // Ends access to every data set and closes the file (also done by the
    // destructor). Nothing is closed after a call has failed.
    void close();

   private:
    void check(bool ok, const char *what, const std::string &name);

    std::string path_;
    int32_t sd_ = -1;
    bool failed_ = false;
    std::vector<int32_t> open_;
};

}  // namespace l2test

#endif
