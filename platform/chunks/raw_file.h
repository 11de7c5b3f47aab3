// A read-only descriptor of our own on a file whose data sets the chunk
// decoder reads: exact reads at file offsets by pread, which leaves no shared
// position behind.
#ifndef L2SWATH_PLATFORM_CHUNKS_RAW_FILE_H
#define L2SWATH_PLATFORM_CHUNKS_RAW_FILE_H

#include <cstddef>
#include <cstdint>

namespace l2::chunks {

struct raw_file {
    int fd = -1;
    uint64_t size = 0;  // at the open

    raw_file() = default;
    raw_file(const raw_file &) = delete;
    raw_file &operator=(const raw_file &) = delete;
    ~raw_file();

    // Opens path (false when it cannot be opened or examined).
    bool open(const char *path);
    // Exactly n bytes at addr; false for anything short or outside the file.
    bool read(uint64_t addr, size_t n, unsigned char *out) const;
};

}  // namespace l2::chunks

#endif
