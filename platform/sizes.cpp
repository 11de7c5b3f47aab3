// Element sizes of HDF4 number types and the netCDF status check.
#include <netcdf.h>

#include <cstdio>

#include "common/fatal.h"
#include "dataset_access.h"

namespace {
constexpr int32_t HDF_UCHAR8 = 3;
constexpr int32_t HDF_CHAR8 = 4;
constexpr int32_t HDF_INT64 = 26;
constexpr int32_t HDF_UINT64 = 27;
}  // namespace

// Types are matched by exact code, so one with extra flag bits set falls to the default.
extern "C" int32_t hdf_sizeof(int32_t type) {
    switch (type) {
        case HDF_UCHAR8:
        case HDF_CHAR8:
        case HDF_INT8:
        case HDF_UINT8:
            return 1;
        case HDF_INT16:
        case HDF_UINT16:
            return 2;
        case HDF_FLOAT32:
        case HDF_INT32:
        case HDF_UINT32:
            return 4;
        case HDF_FLOAT64:
        case HDF_INT64:
        case HDF_UINT64:
            return 8;
        // Zero marks an unlisted type, not a real size: a buffer computed as count * size would
        // come out as 0 bytes.
        default:
            return 0;
    }
}

// The caller passes its own line and file for the message, which goes to stdout, whereas
// allocateMemory reports on stderr.
extern "C" void check_err(int32_t status, int32_t line, const char *file) {
    if (status != NC_NOERR)
        l2::fatal(stdout, 1, "-E- %s:%d - netCDF error: %s\n", file ? file : "?", line, nc_strerror(status));
}
