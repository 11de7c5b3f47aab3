// Small helpers of the binning tests.
#ifndef L2SWATH_TEST_BIN_SUPPORT_H
#define L2SWATH_TEST_BIN_SUPPORT_H

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "grid.h"
#include "test_support.h"

namespace bintest {

using l2test::temp_dir;

// The message of the l2bin::error that f throws, or "(no error)".
inline std::string message_of(const std::function<void()> &f) {
    try {
        f();
    } catch (const l2bin::error &e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace bintest

#endif
