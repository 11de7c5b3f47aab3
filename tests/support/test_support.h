// Small helpers that many test files use: a private temporary directory, the
// bit pattern of a float, and ramps of values.
#ifndef L2SWATH_TEST_SUPPORT_H
#define L2SWATH_TEST_SUPPORT_H

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace l2test {

// A directory of its own under the system's temporary directory, removed
// with everything in it when the object goes. A fixture that holds one gets
// a fresh directory for every test.
class temp_dir {
   public:
    temp_dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "l2test.XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
        path_ = tmpl;
    }
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    size_t entries() const {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(path_), {}));
    }

   private:
    std::string path_;
};

// The bit pattern of a float: compares NaNs and signed zeros exactly.
inline uint32_t bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// n values of type T: first, first + 1, ...
template <typename T>
std::vector<T> ramp(size_t n, T first = 0) {
    std::vector<T> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = static_cast<T>(first + static_cast<T>(k));
    return v;
}

// A file's bytes, and bytes written as a file (fixtures damaged by hand).
inline std::vector<unsigned char> slurp(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline void spill(const std::string &file, const std::vector<unsigned char> &bytes) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace l2test

#endif
