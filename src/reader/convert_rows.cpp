// One body per stored type, instantiated for the baseline and for AVX2 and
// AVX-512 through target attributes; the machine's widest is picked at load.
#include "reader/convert_rows.h"

#include <cstring>

namespace l2 {
namespace {

// The masks work on integers, so the float's bits are copied out with memcpy; reading them through
// a cast pointer would break the aliasing rules.
inline uint32_t bits_of(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// True becomes 1, and 0u - 1 wraps to 0xFFFFFFFF; false stays 0. Unsigned arithmetic makes the
// wrap well defined.
inline uint32_t mask_if(bool c) { return 0u - static_cast<uint32_t>(c); }

// `special` where mask is set, `value` elsewhere.
inline uint32_t choose(uint32_t mask, uint32_t special, uint32_t value) {
    // The mask must be all ones or all zeros: any other pattern would mix bits of both arguments
    // into a meaningless float.
    return (special & mask) | (value & ~mask);
}

// k counts values, not bytes: for int16_t, k = 3 reads bytes 6 and 7. The memcpy lets buf have any
// alignment.
template <typename T>
inline T load(const unsigned char *buf, size_t k) {
    T v;
    std::memcpy(&v, buf + k * sizeof(T), sizeof v);
    return v;
}

// The loops have no branches, so that the compiler turns them into vector
// code: every value is scaled, then masks choose NaN or -32767.0 instead.
template <bool kMarked>
__attribute__((always_inline)) inline void int32_body(const unsigned char *buf, float *__restrict out,
                                                      size_t n, int32_t bad, float slope, float intercept) {
    for (size_t k = 0; k < n; ++k) {
        const int32_t x = load<int32_t>(buf, k);
        // float(x) rounds beyond 24 bits (16777217 becomes 16777216), so the tests below compare
        // the integer x and not the converted value.
        const uint32_t scaled = bits_of(float(x) * slope + intercept);
        // The outer choice wins: a value that is both bad and saturated becomes NaN. With kMarked
        // false its mask is constantly zero, so `bad` is ignored while -32767 is still marked.
        out[k] = from_bits(choose(mask_if(kMarked && x == bad), kBadValueBits,
                                  choose(mask_if(x == kSaturated), kSaturatedBits, scaled)));
    }
}

__attribute__((always_inline)) inline void int16_body(const unsigned char *buf, float *__restrict out,
                                                      size_t n, int16_t bad, float slope, float intercept) {
    const int32_t b = bad;
    for (size_t k = 0; k < n; ++k) {
        const int32_t x = load<int16_t>(buf, k);
        const uint32_t scaled = bits_of(float(x) * slope + intercept);
        // The test is x < -32766, so both -32767 and -32768 count as saturated, whereas the 32-bit
        // loop takes -32767 alone. If bad is -32767, that value becomes NaN and -32768 still gives
        // -32767.0.
        out[k] = from_bits(choose(mask_if(x == b), kBadValueBits,
                                  choose(mask_if(x < kSaturated + 1), kSaturatedBits, scaled)));
    }
}

template <typename T>
__attribute__((always_inline)) inline void byte_body(const unsigned char *buf, float *__restrict out,
                                                     size_t n, int16_t bad, float slope, float intercept) {
    const int32_t b = bad;
    for (size_t k = 0; k < n; ++k) {
        // The stored type decides how a byte widens: 0xFF is 255 as uint8_t and -1 as int8_t. A
        // bad value of -1 therefore matches no unsigned byte. No byte reaches -32767, so there is
        // no saturation test.
        const int32_t x = load<T>(buf, k);
        out[k] = from_bits(choose(mask_if(x == b), kBadValueBits, bits_of(float(x) * slope + intercept)));
    }
}

// The five loops of one instruction set.
#define L2_ROW_CONVERTERS(NS, TARGET)                                                                    \
    namespace NS {                                                                                       \
    TARGET void int32(const unsigned char *b, float *o, size_t n, int32_t bad, float s, float i) {       \
        int32_body<true>(b, o, n, bad, s, i);                                                            \
    }                                                                                                    \
    TARGET void int32_nobad(const unsigned char *b, float *o, size_t n, int32_t bad, float s, float i) { \
        int32_body<false>(b, o, n, bad, s, i);                                                           \
    }                                                                                                    \
    TARGET void int16(const unsigned char *b, float *o, size_t n, int16_t bad, float s, float i) {       \
        int16_body(b, o, n, bad, s, i);                                                                  \
    }                                                                                                    \
    TARGET void uint8(const unsigned char *b, float *o, size_t n, int16_t bad, float s, float i) {       \
        byte_body<uint8_t>(b, o, n, bad, s, i);                                                          \
    }                                                                                                    \
    TARGET void int8(const unsigned char *b, float *o, size_t n, int16_t bad, float s, float i) {        \
        byte_body<int8_t>(b, o, n, bad, s, i);                                                           \
    }                                                                                                    \
    const row_converters table = {#NS, int32, int32_nobad, int16, uint8, int8};                          \
    }

// The empty TARGET keeps the build's own instruction set. The bodies are always_inline so that
// each wrapper compiles its own copy under its target attribute.
L2_ROW_CONVERTERS(baseline, )
#if defined(__x86_64__)
L2_ROW_CONVERTERS(avx2, __attribute__((target("avx2"))))
L2_ROW_CONVERTERS(avx512, __attribute__((target("avx512f,avx512bw"))))
#endif
#undef L2_ROW_CONVERTERS

// The baseline loop over one value at a time: no vector body to run.
template <typename Bad, void (*F)(const unsigned char *, float *, size_t, Bad, float, float), size_t kSize>
void one_by_one(const unsigned char *b, float *o, size_t n, Bad bad, float s, float i) {
    // kSize must be the stored size of the type F reads: with 2, value 3 starts at b + 6.
    for (size_t k = 0; k < n; ++k) F(b + k * kSize, o + k, 1, bad, s, i);
}

const row_converters *widest() {
    const row_converters *all[kWidthsMax];
    // The list runs from narrowest to widest, so its last entry is the widest. The baseline is
    // always in it, so the index is at least 0.
    return all[row_converter_widths(all) - 1];
}

}  // namespace

int32_t row_converter_widths(const row_converters *out[kWidthsMax]) {
    int32_t n = 0;
    out[n++] = &baseline::table;
#if defined(__x86_64__)
    // This runs while globals are being initialized, through row_conversion, so the processor data
    // is set up explicitly before it is queried.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) out[n++] = &avx2::table;
    // The avx512 loops are compiled for both extensions, so both must be present or they could hit
    // an illegal instruction.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) out[n++] = &avx512::table;
#endif
    return n;
}

const row_converters row_conversion_scalar = {
    "scalar",
    one_by_one<int32_t, baseline::int32, 4>,
    one_by_one<int32_t, baseline::int32_nobad, 4>,
    one_by_one<int16_t, baseline::int16, 2>,
    one_by_one<int16_t, baseline::uint8, 1>,
    one_by_one<int16_t, baseline::int8, 1>,
};

// Bound during dynamic initialization, so initializers of globals in other source files must not
// rely on it.
const row_converters &row_conversion = *widest();

}  // namespace l2
