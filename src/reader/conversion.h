// The one table of how stored product types become floats: the conversion a
// line read applies, the default bad values of a product without its own, and
// so which types the reader converts at all. The reader's product set-up, the
// tool and the benchmarks' baselines all decide by it.
#ifndef L2SWATH_READER_CONVERSION_H
#define L2SWATH_READER_CONVERSION_H

#include <cstdint>

namespace l2 {

// How readL2 turns a product row of databuf into floats; decided once at open.
enum prod_conversion : int32_t {
    CONV_FLOAT32 = 0,  // copied unchanged
    CONV_INT32,        // bad -> NaN, -32767 -> -32767.0, else scaled
    CONV_INT16,        // bad -> NaN, < -32766 -> -32767.0, else scaled
    CONV_UINT8,        // bad (widened) -> NaN, else scaled
    CONV_INT8,         // bad -> NaN, else scaled (netCDF byte and char, HDF int8)
    CONV_NAN,          // HDF4 types the line reader does not decode: every value NaN
    CONV_UNKNOWN_NC,   // netCDF type outside the table: fatal after the row is read
    CONV_INT32_NOBAD   // as CONV_INT32 for a bad value that no 32-bit integer equals
};

// Bad-value markers of an HDF4 product that lacks the attributes.
constexpr float kDefaultBadUnscaled = -1.0e30f;
constexpr int16_t kDefaultBadScaled = -32768;

// The conversion of a product of stored type ds_type (a DS_* code) in a file
// of format fmt (DS_FMT_*).
int32_t conversion_of(int32_t fmt, int32_t ds_type);

// Whether line reads turn the stored type into values (HDF4 products of other
// types read as NaN, netCDF ones end the line read).
bool convertible(int32_t fmt, int32_t ds_type);

// The 16-bit bad value the record keeps for a product without its own
// ("_FillValue" in netCDF, "bad_value_scaled" in HDF4).
int16_t default_bad_scaled(int32_t fmt, int32_t ds_type);

// The whole bad value of such a product; differs from the 16-bit one for a
// netCDF int, whose default fill only marks its bad pixels.
int64_t default_bad(int32_t fmt, int32_t ds_type);

}  // namespace l2

#endif
