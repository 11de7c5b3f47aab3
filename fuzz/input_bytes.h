// The bytes of a fuzz input taken one after another, zeros once they run out.
#ifndef L2SWATH_FUZZ_INPUT_BYTES_H
#define L2SWATH_FUZZ_INPUT_BYTES_H

#include <cstddef>
#include <cstdint>

namespace l2fuzz {

struct bytes {
    const uint8_t *p;
    size_t n;
    uint8_t take() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    // The next k bytes, most significant first.
    uint32_t take_be(int k) {
        uint32_t v = 0;
        for (int i = 0; i < k; ++i) v = v << 8 | take();
        return v;
    }
    uint32_t take16() { return take_be(2); }
    uint32_t take24() { return take_be(3); }
    uint32_t take32() { return take_be(4); }
};

}  // namespace l2fuzz

#endif
