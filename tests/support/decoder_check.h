// readL2 of a granule with our chunk decoder on and off, each in a child of
// its own, for fixtures where the decoder must end exactly as the library.
#ifndef L2SWATH_TEST_DECODER_CHECK_H
#define L2SWATH_TEST_DECODER_CHECK_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.h"
#include "chunks/decoder.h"
#include "readL2scan.h"
#include "test_support.h"

namespace l2test {

// Tests of the chunk decoder: it is on, with one decode thread, at the start
// and after each test; files go to a temporary directory of the test.
class decoder_test : public testing::Test {
   protected:
    void SetUp() override { l2::chunks::set_decoder_enabled(true); }
    void TearDown() override {
        l2::chunks::set_decoder_enabled(true);
        l2_set_decode_threads(1);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    const l2test::temp_dir tmp_;
    const std::string dir_ = tmp_.path();
};

// Every line of file read once (with marks, all marked); both children end
// alike (exit, status, both streams). Returns the child without the decoder.
inline child_result expect_readl2_ends_alike(const std::string &file, const std::string &plist,
                                             int32_t decode_threads = 1, bool marks = false) {
    auto run = [&](bool decoder) {
        return run_in_child([&] {
            l2::chunks::set_decoder_enabled(decoder);
            if (decoder) l2_set_decode_threads(decode_threads);
            l2prod_struct l2{};
            openL2(file.c_str(), plist.c_str(), &l2);
            std::vector<unsigned char> row_marks(size_t(l2.n_lines) + 1, 1);
            row_marks.back() = 0;
            for (int line = 0; line < l2.n_lines; ++line)
                readL2(&l2, l2.file_index, line, -1, marks ? row_marks.data() : nullptr);
        });
    };
    const child_result with = run(true), without = run(false);
    EXPECT_EQ(with.exited, without.exited);
    EXPECT_EQ(with.status, without.status);
    EXPECT_EQ(with.out, without.out);
    EXPECT_EQ(with.err, without.err);
    return without;
}

}  // namespace l2test

#endif
