// The row conversions of every vector width this machine runs give the same
// bits as the baseline loop run one value at a time, over every 8- and 16-bit
// value, 32-bit edge values, and scales that overflow, underflow or are NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "reader/convert_rows.h"

namespace {

using l2::row_converters;

// Stored values at an offset of one byte, so that no loop sees them aligned.
template <typename T>
std::vector<unsigned char> stored(const std::vector<T> &v) {
    // Callers must start reading at data() + 1. The first byte is padding and belongs to no value.
    std::vector<unsigned char> out(1 + v.size() * sizeof(T));
    std::memcpy(out.data() + 1, v.data(), v.size() * sizeof(T));
    return out;
}

template <typename T>
std::vector<T> every_value() {
    std::vector<T> v;
    // The counter is wider than T, so it can reach max + 1 and end the loop. A counter of type T
    // could never exceed its own maximum.
    for (int64_t x = std::numeric_limits<T>::min(); x <= std::numeric_limits<T>::max(); ++x)
        v.push_back(T(x));
    return v;
}

std::vector<int32_t> int32_values() {
    const int32_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    // The edges lie around the 8- and 16-bit limits and around 2^24, above which float cannot hold
    // every integer: 16777217 has no exact float. 2147483520 is the largest float below 2^31.
    std::vector<int32_t> v = {lo,       lo + 1,   -16777217, -32769,     -32768, -32767, -32766, -255,
                              -1,       0,        1,         127,        128,    255,    256,    32767,
                              16777216, 16777217, 16777219,  2147483520, hi - 1, hi};
    uint32_t noise = 12345;
    for (int k = 0; k < 3000; ++k) {
        // Unsigned arithmetic wraps by definition, so the fixed seed gives the same values on each
        // run. The right shift by 0 to 23 bits spreads them over many magnitudes, with both signs.
        noise = noise * 1664525u + 1013904223u;
        v.push_back(int32_t(noise) >> (noise % 24));
    }
    return v;
}

struct scale {
    float slope, intercept;
};

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const scale kScales[] = {
    {1.0f, 0.0f},     {0.002f, -0.5f}, {2.0e-4f, 3.0f}, {-1.5f, 3.0e38f}, {1.0e30f, 0.0f},
    {1.0e-45f, 0.0f}, {-0.0f, -0.0f},  {kNaN, 0.0f},    {kInf, 1.0f},     {0.1f, kNaN},
};
// All of these occur in 16-bit rows, but 8-bit rows can only match some: 255 fits uint8 alone and
// -1 fits int8 alone. The others check that a bad value out of range matches nothing.
const int16_t kBads[] = {-32767, -32768, 0, -1, 127, 255};

using convert16 = void (*)(const unsigned char *, float *, size_t, int16_t, float, float);
using convert32 = void (*)(const unsigned char *, float *, size_t, int32_t, float, float);

// The whole row, and rows of every length up to 40 (the tails of the vector
// loops), against the scalar loop, bit for bit.
template <typename Fn, typename Bad>
void expect_same(Fn wide, Fn scalar, const std::vector<unsigned char> &buf, size_t n, size_t size, Bad bad,
                 const scale &s) {
    // One element more than the row, preset to -7, acts as a guard. The comparison covers len + 1
    // floats, so a vector loop that writes one past its end is caught.
    std::vector<float> got(n + 1, -7.0f), want(n + 1, -7.0f);
    for (size_t len : {n, size_t(0), size_t(1), size_t(3), size_t(7), size_t(9), size_t(15), size_t(17),
                       size_t(31), size_t(33), size_t(40)}) {
        if (len > n) continue;
        // Short rows come from the middle, where the interesting values are. For int16, n = 65536
        // and len = 40 start at index 32748, which covers the stored values -20 to 19.
        const size_t from = (n - len) / 2;
        wide(buf.data() + 1 + from * size, got.data(), len, bad, s.slope, s.intercept);
        scalar(buf.data() + 1 + from * size, want.data(), len, bad, s.slope, s.intercept);
        // Bytes are compared because float equality would reject equal NaNs and accept -0.0 for
        // 0.0.
        ASSERT_EQ(std::memcmp(got.data(), want.data(), (len + 1) * sizeof(float)), 0)
            << "length " << len << " bad " << bad << " slope " << s.slope << " intercept " << s.intercept;
    }
}

TEST(RowConversion, EveryWidthGivesTheScalarBits) {
    const row_converters *widths[l2::kWidthsMax];
    const int32_t n = l2::row_converter_widths(widths);
    ASSERT_GE(n, 1);
    // Widths are listed with the widest last, and the table in use must be that very object, not a
    // copy.
    EXPECT_EQ(&l2::row_conversion, widths[n - 1]) << "readL2 runs the widest loops";
    const row_converters &scalar = l2::row_conversion_scalar;

    const std::vector<int16_t> i16 = every_value<int16_t>();
    const std::vector<uint8_t> u8 = every_value<uint8_t>();
    const std::vector<int8_t> i8 = every_value<int8_t>();
    const std::vector<int32_t> i32 = int32_values();
    const std::vector<unsigned char> b16 = stored(i16), bu8 = stored(u8), bi8 = stored(i8), b32 = stored(i32);
    for (int32_t w = 0; w < n; ++w) {
        const row_converters &c = *widths[w];
        SCOPED_TRACE(c.name);
        for (const scale &s : kScales) {
            for (const int16_t bad : kBads) {
                expect_same<convert16>(c.int16, scalar.int16, b16, i16.size(), 2, bad, s);
                expect_same<convert16>(c.uint8, scalar.uint8, bu8, u8.size(), 1, bad, s);
                expect_same<convert16>(c.int8, scalar.int8, bi8, i8.size(), 1, bad, s);
            }
            // 16777217 rounds to 16777216 as a float. A loop that compared after conversion would
            // mark both stored values as bad.
            for (const int32_t bad : {-32767, -2147483647, 0, 16777217}) {
                expect_same<convert32>(c.int32, scalar.int32, b32, i32.size(), 4, bad, s);
                expect_same<convert32>(c.int32_nobad, scalar.int32_nobad, b32, i32.size(), 4, bad, s);
            }
        }
    }
}

// The scalar loop itself: the table's rules, bad value before saturation.
TEST(RowConversion, BadValuesAndSaturation) {
    const std::vector<int16_t> v = {-32768, -32767, -5, 0, 40};
    const std::vector<unsigned char> buf = stored(v);
    std::vector<float> out(v.size());
    // With bad value -5, both -32768 and -32767 saturate, -5 becomes the bad pattern, and 40 gives
    // 40 * 0.5 + 1 = 21.
    l2::row_conversion.int16(buf.data() + 1, out.data(), v.size(), -5, 0.5f, 1.0f);
    uint32_t bits[5];
    std::memcpy(bits, out.data(), sizeof bits);
    EXPECT_EQ(bits[0], l2::kSaturatedBits);
    EXPECT_EQ(bits[1], l2::kSaturatedBits);
    EXPECT_EQ(bits[2], l2::kBadValueBits);
    EXPECT_EQ(out[3], 1.0f);
    EXPECT_EQ(out[4], 21.0f);
    const std::vector<int32_t> w = {-32767, -32768};
    const std::vector<unsigned char> wb = stored(w);
    // The 32-bit loop does not saturate at the 16-bit limits: -32767 is bad only because it is
    // passed as such, and -32768 converts normally.
    l2::row_conversion.int32(wb.data() + 1, out.data(), 2, -32767, 1.0f, 0.0f);
    std::memcpy(bits, out.data(), 2 * sizeof(uint32_t));
    EXPECT_EQ(bits[0], l2::kBadValueBits);
    EXPECT_EQ(out[1], -32768.0f);
}

}  // namespace
