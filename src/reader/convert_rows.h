// The loops that turn a product row of stored integers into floats, compiled
// for each vector width the machine may have; readL2 runs the widest one the
// machine supports (chosen once, when the library is loaded). Every width
// gives the same bits: the same single-precision operations, no fused
// multiply-add (the file is compiled with -ffp-contract=off).
#ifndef L2SWATH_READER_CONVERT_ROWS_H
#define L2SWATH_READER_CONVERT_ROWS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace l2 {

// Bit patterns of the two special results, compared bit for bit by callers.
constexpr uint32_t kBadValueBits = 0x7FC00000u;   // quiet NaN
constexpr uint32_t kSaturatedBits = 0xC6FFFE00u;  // -32767.0f
constexpr int32_t kSaturated = -32767;

inline float from_bits(uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// n stored values at buf (any alignment) into out, scaled by slope and
// intercept; bad values become NaN, saturated ones -32767.0. The 32-bit
// loops compare with the whole 32-bit bad value (the "nobad" one marks none);
// the 8-bit ones with the bad value widened with its sign.
struct row_converters {
    const char *name;
    void (*int32)(const unsigned char *buf, float *out, size_t n, int32_t bad, float slope, float intercept);
    void (*int32_nobad)(const unsigned char *buf, float *out, size_t n, int32_t bad, float slope,
                        float intercept);
    void (*int16)(const unsigned char *buf, float *out, size_t n, int16_t bad, float slope, float intercept);
    void (*uint8)(const unsigned char *buf, float *out, size_t n, int16_t bad, float slope, float intercept);
    void (*int8)(const unsigned char *buf, float *out, size_t n, int16_t bad, float slope, float intercept);
};

// The loops readL2 runs.
extern const row_converters &row_conversion;

// Every width this machine runs, narrowest (the build's baseline) first; and
// the baseline one value at a time, which no compiler vectorizes (tests).
enum : int32_t { kWidthsMax = 3 };
int32_t row_converter_widths(const row_converters *out[kWidthsMax]);
extern const row_converters row_conversion_scalar;

}  // namespace l2

#endif
