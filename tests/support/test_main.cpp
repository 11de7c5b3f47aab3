// main() of every test binary. Each test starts from the library's load state,
// as it would in a process of its own, so that a binary passes run whole as
// well as one test per process under CTest.
#include <gtest/gtest.h>

#include "expand/expand_state.h"
#include "reader/reader_state.h"

namespace {

class load_state_per_test : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override {
        l2::reader_testing::reset();
        l2::expand_testing::reset();
    }
};

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new load_state_per_test);
    return RUN_ALL_TESTS();
}
