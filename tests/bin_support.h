// Small helpers of the binning tests.
#ifndef L2SWATH_TEST_BIN_SUPPORT_H
#define L2SWATH_TEST_BIN_SUPPORT_H

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "grid.h"

namespace bintest {

// A directory under /tmp, removed with everything in it.
class temp_dir {
   public:
    temp_dir() {
        char tmpl[] = "/tmp/l2_bin_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~temp_dir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    size_t entries() const {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(path_), {}));
    }

   private:
    std::string path_;
};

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
