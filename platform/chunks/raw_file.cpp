/*
 * Opens a file, records its length once, then serves positional reads that deliver every byte
 * asked for or fail.
 */
#include "chunks/raw_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace l2::chunks {

raw_file::~raw_file() {
    if (fd >= 0) close(fd);
}

bool raw_file::open(const char *path) {
    struct stat st {};
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // When fstat fails, fd stays set and the destructor closes it.
    if (fd < 0 || fstat(fd, &st) != 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool raw_file::read(uint64_t addr, size_t n, unsigned char *out) const {
    // Subtracting avoids overflow in addr + n: size 100, addr 90, n 20 gives 20 > 10, refused.
    if (addr > size || n > size - addr) return false;
    while (n > 0) {
        const ssize_t got = pread(fd, out, n, static_cast<off_t>(addr));
        if (got < 0 && errno == EINTR) continue;
        // Zero is end of file, possible if the file shrank after open; retrying would loop
        // forever.
        if (got <= 0) return false;
        out += got;
        addr += static_cast<uint64_t>(got);
        n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace l2::chunks
