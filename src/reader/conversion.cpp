#include "reader/conversion.h"

#include "dataset_access.h"

namespace l2 {

int32_t conversion_of(int32_t fmt, int32_t ds_type) {
    const bool netcdf = fmt == DS_FMT_NETCDF4;
    switch (ds_type) {
        case DS_FLOAT32:
            return CONV_FLOAT32;
        case DS_INT32:
            return CONV_INT32;
        case DS_INT16:
            return CONV_INT16;
        case DS_UINT8:
            return CONV_UINT8;
        case DS_INT8:
            return CONV_INT8;
        case DS_CHAR:
            // netCDF text is decoded as signed bytes; HDF4 text is not decoded.
            if (netcdf) return CONV_INT8;
            [[fallthrough]];
        default:
            // Not decoded: a netCDF product ends the line read, an HDF4 one
            // becomes NaN rather than whatever the (uncleared) buffer held.
            return netcdf ? CONV_UNKNOWN_NC : CONV_NAN;
    }
}

bool convertible(int32_t fmt, int32_t ds_type) {
    const int32_t conv = conversion_of(fmt, ds_type);
    return conv != CONV_NAN && conv != CONV_UNKNOWN_NC;
}

// A netCDF integer product takes the format's default fill of its type where
// a 16-bit marker can meet it (short, byte, ubyte). The default fills of int
// (-2147483647, whose low 16 bits are 1) and char (0) would turn ordinary
// stored values into NaN, so those products get -32768, as HDF4 products
// without a bad value do.
int16_t default_bad_scaled(int32_t fmt, int32_t ds_type) {
    if (fmt != DS_FMT_NETCDF4) return kDefaultBadScaled;
    int64_t fill = 0;
    const bool marks = ds_type == DS_INT16 || ds_type == DS_INT8 || ds_type == DS_UINT8;
    if (!marks || defaultFillDS(fmt, ds_type, &fill) != 0) return kDefaultBadScaled;
    return static_cast<int16_t>(fill);
}

int64_t default_bad(int32_t fmt, int32_t ds_type) {
    int64_t full = default_bad_scaled(fmt, ds_type);
    // -32768 is an ordinary value of a netCDF int: only its default fill marks.
    if (fmt == DS_FMT_NETCDF4 && ds_type == DS_INT32) defaultFillDS(fmt, DS_INT32, &full);
    return full;
}

}  // namespace l2
