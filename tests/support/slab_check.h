// Differential reads of hyperslabs: the requests that walk a data set (as a
// line reader does and otherwise), and a destination with guard bytes on both
// sides whose contents are compared with the reference library's.
#ifndef L2SWATH_TEST_SLAB_CHECK_H
#define L2SWATH_TEST_SLAB_CHECK_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace l2test {

struct slab {
    std::vector<size_t> start, count;
    std::string where() const {
        std::string s = "start";
        for (size_t v : start) s += " " + std::to_string(v);
        s += ", count";
        for (size_t v : count) s += " " + std::to_string(v);
        return s;
    }
};

// Every line forward and backwards, runs of three lines, the whole data set,
// windows clipped in every dimension, and a request past the end.
inline std::vector<slab> slab_walk(const std::vector<size_t> &shape) {
    std::vector<slab> out;
    const size_t lines = shape[0];
    auto rows = [&](size_t r, size_t n) {
        slab s{std::vector<size_t>(shape.size(), 0), shape};
        s.start[0] = r;
        s.count[0] = n;
        out.push_back(s);
    };
    for (size_t r = 0; r < lines; ++r) rows(r, 1);
    for (size_t r = lines; r-- > 0;) rows(r, 1);
    for (size_t r = 0; r < lines; r += 3) rows(r, std::min<size_t>(3, lines - r));
    rows(0, lines);
    for (size_t r = 0; r + 2 < lines; r += 2) {
        slab s{shape, shape};
        for (size_t d = 0; d < shape.size(); ++d) {
            s.start[d] = d == 0 ? r : std::min<size_t>(1, shape[d] - 1);
            s.count[d] =
                d == 0 ? std::min<size_t>(3, lines - r) : std::max<size_t>(1, shape[d] - s.start[d] - 1);
        }
        out.push_back(s);
    }
    out.push_back({std::vector<size_t>(shape.size(), 0), std::vector<size_t>(shape.size(), 1)});
    out.back().start[0] = lines;
    return out;
}

// Our side of a comparison: `bytes` bytes between guards.
class guarded_dest {
   public:
    static constexpr unsigned char kMark = 0xA5;  // the guards' bytes, and the destination's at first

    explicit guarded_dest(size_t bytes) : bytes_(bytes), buf_(bytes + 2 * kGuard, kMark) {}
    unsigned char *data() { return buf_.data() + kGuard; }

    // Fails the test when anything around the destination was written, or,
    // with `theirs`, when the destination differs from it.
    void expect(const std::string &where, const unsigned char *theirs) const {
        for (size_t k = 0; k < kGuard; ++k) {
            ASSERT_EQ(buf_[k], kMark) << where << ": written before the buffer";
            ASSERT_EQ(buf_[kGuard + bytes_ + k], kMark) << where << ": written after the buffer";
        }
        if (theirs) {
            ASSERT_EQ(std::memcmp(buf_.data() + kGuard, theirs, bytes_), 0) << where << hex(theirs);
        }
    }

   private:
    static constexpr size_t kGuard = 64;

    // The first bytes of both sides in hexadecimal.
    std::string hex(const unsigned char *theirs) const {
        std::string s;
        for (const unsigned char *side : {buf_.data() + kGuard, theirs}) {
            s += side == theirs ? "\ntheirs " : "\nours   ";
            for (size_t i = 0; i < std::min<size_t>(bytes_, 40); ++i) {
                char h[4];
                std::snprintf(h, sizeof h, "%02x", side[i]);
                s += h;
            }
        }
        return s;
    }

    size_t bytes_;
    std::vector<unsigned char> buf_;
};

}  // namespace l2test

#endif
