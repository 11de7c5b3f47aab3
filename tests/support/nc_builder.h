// A thin builder for netCDF4 test granules over netCDF-C. Every netCDF error
// throws std::runtime_error naming the call and the library's message.
#ifndef L2SWATH_TEST_NC_BUILDER_H
#define L2SWATH_TEST_NC_BUILDER_H

#include <netcdf.h>

#include <cstddef>
#include <string>
#include <vector>

namespace l2test {

class nc_builder {
   public:
    // Creates (or replaces) a netCDF4 file.
    explicit nc_builder(const std::string &path);
    ~nc_builder();
    nc_builder(const nc_builder &) = delete;
    nc_builder &operator=(const nc_builder &) = delete;

    int root() const { return ncid_; }

    // A group below `parent` (the root by default).
    int group(const std::string &name, int parent = -1);

    // A dimension in the root (visible in every group); len 0 is unlimited.
    int dim(const std::string &name, size_t len) { return dim(ncid_, name, len); }
    int dim(int grp, const std::string &name, size_t len);

    // A variable over named dimensions (looked up from `grp` upwards). data,
    // when given, holds the whole variable in `type` (char* per value for
    // NC_STRING). chunks, when given, has one entry per dimension; deflate
    // 1..9 compresses (and implies chunking). A "_FillValue" must come before
    // the data: define without data, set the attribute, then put().
    int var(int grp, const std::string &name, nc_type type, const std::vector<std::string> &dims,
            const void *data = nullptr, const std::vector<size_t> &chunks = {}, int deflate = 0);

    // Writes the whole variable, or a hyperslab of it.
    void put(int grp, int var, const void *data);
    void put(int grp, int var, const std::vector<size_t> &start, const std::vector<size_t> &count,
             const void *data);

    // Attributes; var is a variable id or NC_GLOBAL.
    void att(int grp, int var, const std::string &name, nc_type type, size_t n, const void *vals);
    void att_text(int grp, int var, const std::string &name, const std::string &text);
    void att_string(int grp, int var, const std::string &name, const std::vector<std::string> &texts);

    // Closes the file (also done by the destructor).
    void close();

   private:
    void check(int status, const char *what, const std::string &name) const;

    std::string path_;
    int ncid_ = -1;
};

}  // namespace l2test

#endif
