/*
 * Turns the granule model's variables into native-order bytes for a file writer. make_values works
 * out a double for each element from the variable's fill rule and the element's position, and
 * store_value narrows it to the stored type; one rule copies input bytes unconverted instead.
 * type_size and store_value must agree on each type's width, since type_size sets both the
 * buffer's size and the step between elements.
 */
#include "granule_model.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace fuzzgran {

size_t type_size(int type) {
    switch (type) {
        case T_INT8:
        case T_CHAR:
        case T_UINT8:
            return 1;
        case T_INT16:
        case T_UINT16:
            return 2;
        case T_INT32:
        case T_UINT32:
        case T_FLOAT32:
            return 4;
        default:
            return 8;
    }
}

// Gives 1 without dimensions and stays at UINT64_MAX on overflow: 2^33 times 2^31 is caught
// because 2^33 exceeds UINT64_MAX / 2^31, which is 2^33 - 1.
uint64_t element_count(const var &v) {
    uint64_t n = 1;
    for (const dim &d : v.dims) {
        if (d.size != 0 && n > UINT64_MAX / d.size) return UINT64_MAX;
        n *= d.size;
    }
    return n;
}

// Converting an out-of-range double to an integer is undefined, so the limits are tested first.
// The upper test needs >=, as double(INT64_MAX) rounds up to 2^63, which int64_t cannot hold. For
// int8_t, 300 becomes 127 and -3.7 becomes -3.
template <typename T>
static T clamp_to(double x) {
    if (std::isnan(x)) return T(0);
    if (x <= double(std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
    if (x >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return T(x);
}

void store_value(int type, double x, unsigned char *dst) {
    switch (type) {
        case T_INT8:
        case T_CHAR: {
            int8_t v = clamp_to<int8_t>(x);
            std::memcpy(dst, &v, 1);
            break;
        }
        case T_UINT8: {
            uint8_t v = clamp_to<uint8_t>(x);
            std::memcpy(dst, &v, 1);
            break;
        }
        case T_INT16: {
            int16_t v = clamp_to<int16_t>(x);
            std::memcpy(dst, &v, 2);
            break;
        }
        case T_UINT16: {
            uint16_t v = clamp_to<uint16_t>(x);
            std::memcpy(dst, &v, 2);
            break;
        }
        case T_INT32: {
            int32_t v = clamp_to<int32_t>(x);
            std::memcpy(dst, &v, 4);
            break;
        }
        case T_UINT32: {
            uint32_t v = clamp_to<uint32_t>(x);
            std::memcpy(dst, &v, 4);
            break;
        }
        case T_INT64: {
            int64_t v = clamp_to<int64_t>(x);
            std::memcpy(dst, &v, 8);
            break;
        }
        case T_UINT64: {
            uint64_t v = clamp_to<uint64_t>(x);
            std::memcpy(dst, &v, 8);
            break;
        }
        case T_FLOAT32: {
            // Infinities and NaN pass through; only finite values beyond 3.4e38, just under
            // float's maximum, are pulled in.
            float v = std::isfinite(x) && std::fabs(x) > 3.4e38 ? float(x > 0 ? 3.4e38 : -3.4e38) : float(x);
            std::memcpy(dst, &v, 4);
            break;
        }
        default:
            std::memcpy(dst, &x, 8);
            break;
    }
}

void make_values(const granule &g, const var &v, std::vector<unsigned char> &out) {
    const uint64_t n = element_count(v);
    const size_t es = type_size(v.type);
    // The caller must bound the count first, as write_hdf4 does: a saturated one cannot be
    // allocated.
    out.assign(size_t(n) * es, 0);
    // Position of element k along the first two axes (line, pixel).
    const uint64_t inner = v.dims.size() > 2 ? v.dims[2].size : 1;
    const uint64_t pixels = v.dims.size() > 1 ? v.dims[1].size : 1;
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t band = inner ? k % inner : 0;
        const uint64_t pix = (pixels && inner) ? (k / inner) % pixels : 0;
        const uint64_t line = (pixels && inner) ? k / inner / pixels : 0;
        double x = 0;
        switch (v.fill) {
            case R_LAT:
                x = -40.0 + 0.5 * double(line) + 0.1 * double(pix);
                break;
            case R_LON:
                x = 100.0 + 0.2 * double(pix) - 0.05 * double(line);
                break;
            case R_SMALL:
                x = double((line * 7 + pix * 3 + band) % 100);
                break;
            case R_BYTES: {
                if (g.bytes.empty()) break;
                unsigned char raw[8] = {0};
                // The input repeats as needed: with 6 bytes and 4-byte elements, element 1 takes
                // bytes 4, 5, 0, 1.
                for (size_t b = 0; b < es; ++b) raw[b] = g.bytes[(k * es + b) % g.bytes.size()];
                std::memcpy(&out[k * es], raw, es);
                // A raw float may be any bit pattern, a raw integer any value.
                continue;
            }
            case R_CONST:
                x = v.constant;
                break;
            case R_YEAR:
                x = 2020;
                break;
            case R_DAY:
                x = 100 + double(k % 3);
                break;
            case R_MSEC:
                x = 3600000.0 + 150.0 * double(k);
                break;
            case R_COLUMNS:
                // Without a positive constant the step is 4, giving 1, 5, 9.
                x = 1.0 + double(k) * (v.constant > 0 ? v.constant : 4.0);
                break;
            case R_FLAGS: {
                uint32_t w = 0;
                if (!g.bytes.empty())
                    for (int b = 0; b < 4; ++b) w = (w << 8) | g.bytes[(k * 4 + b) % g.bytes.size()];
                // Bit 25 is cleared in each word. A double holds 32 bits exactly, but store_value
                // still clamps to the variable's type.
                x = double(w & ~0x2000000u);
                break;
            }
            case R_WAVE:
                x = 400.0 + 12.0 * double(k);
                break;
            case R_LIST:
                x = v.list.empty() ? 0.0 : v.list[k % v.list.size()];
                break;
            default:
                break;
        }
        store_value(v.type, x, &out[k * es]);
    }
}

}  // namespace fuzzgran
