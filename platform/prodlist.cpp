// getProdlist: a file's own product list and the number type of its flags.
#include <cstdlib>
#include <cstring>

#include "access_internal.h"

namespace {
// Number type of absent quality flags: 32-bit signed in each format's codes.
constexpr int32_t HDF4_DEFAULT_FLAGS_TYPE = HDF_INT32;
constexpr int32_t NETCDF_DEFAULT_FLAGS_TYPE = DS_INT32;
}  // namespace

extern "C" int32_t getProdlist(const char *path, char **list, int32_t *l2_flags_type) {
    std::string names;
    int32_t status;
    if (formatDS(path) == DS_FMT_HDF4) {
        *l2_flags_type = HDF4_DEFAULT_FLAGS_TYPE;
        status = l2::access::hdf4_product_list(path, &names, l2_flags_type);
    } else {
        *l2_flags_type = NETCDF_DEFAULT_FLAGS_TYPE;
        status = l2::access::netcdf_product_list(path, &names, l2_flags_type);
    }
    *list = l2::access::dup_text(names.c_str(), names.size());
    return status;
}
