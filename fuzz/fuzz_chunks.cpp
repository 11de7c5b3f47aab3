// libFuzzer target for the chunk decoder: a layout, a chunk index and the
// bytes of a "file", all from the input, then hyperslab reads into buffers of
// exactly their size (the sanitizers see any write past them).
//
// Input: the layout (kind, filter pipeline, one byte of shape per dimension,
// the fill value, the contiguous storage's offset), 8 bytes of index entry per
// chunk (size, mask and allocation; offset), then the file's bytes, whose
// first bytes also choose the requests.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "chunks/decoder.h"
#include "input_bytes.h"

namespace {

using l2::chunks::chunk_loc;
using l2::chunks::layout;
using l2::chunks::MAX_RANK;

using l2fuzz::bytes;

class memory_source : public l2::chunks::source {
   public:
    memory_source(const layout &l, std::vector<chunk_loc> index, const uint8_t *file, size_t size)
        : l_(l), index_(std::move(index)), file_(file), size_(size) {}

    bool locate(const uint64_t *first, chunk_loc *out) override {
        uint64_t linear = 0;
        for (int d = 0; d < l_.rank; ++d) {
            const uint64_t n = (l_.dims[d] + l_.chunk[d] - 1) / l_.chunk[d];
            linear = linear * n + first[d] / l_.chunk[d];
        }
        if (linear >= index_.size()) return false;
        *out = index_[linear];
        return true;
    }
    bool fetch(uint64_t addr, size_t n, unsigned char *out) override {
        if (addr > size_ || n > size_ - addr) return false;
        if (n) std::memcpy(out, file_ + addr, n);
        return true;
    }

   private:
    layout l_;
    std::vector<chunk_loc> index_;
    const uint8_t *file_;
    size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bytes in{data, size};
    layout l;
    const uint8_t kind = in.take();
    l.rank = 1 + (kind & 3) % MAX_RANK;
    l.elem = size_t(1) << (kind >> 2 & 3);
    l.swap = kind & 0x10;
    l.contiguous = kind & 0x20;
    l.has_fill = !(kind & 0x40);
    const uint8_t pipeline = in.take() % 3;  // none, deflate, shuffle + deflate
    if (!l.contiguous && pipeline == 1) l.deflate_at = 0;
    if (!l.contiguous && pipeline == 2) {
        l.shuffle_at = 0;
        l.deflate_at = 1;
    }
    uint64_t chunks = 1;
    for (int d = 0; d < l.rank; ++d) {
        const uint8_t shape = in.take();
        l.dims[d] = shape % 24;
        l.chunk[d] = 1 + shape / 24 % 9;
        chunks *= (l.dims[d] + l.chunk[d] - 1) / l.chunk[d];
    }
    for (size_t b = 0; b < l.elem; ++b) l.fill[b] = in.take();
    l.allocated = true;
    l.addr = in.take();

    std::vector<chunk_loc> index(l.contiguous ? 0 : chunks);
    for (chunk_loc &c : index) {
        const uint32_t word = in.take32();
        c.addr = in.take32() % 4096;
        c.size = word & 0xFFFFF;
        c.mask = word >> 28 & 3;
        c.allocated = !(word & 0x08000000);
    }
    const uint8_t *file = in.p;
    const size_t file_size = in.n;
    std::unique_ptr<l2::chunks::reader> r =
        l2::chunks::reader::make(l, std::make_unique<memory_source>(l, std::move(index), file, file_size));
    if (!r) return 0;

    // A few requests chosen by the file's first bytes: every line one by one
    // (forward), a window, and the whole data set.
    bytes req{file, file_size};
    for (int k = 0; k < 3; ++k) {
        size_t start[MAX_RANK], count[MAX_RANK], n = 1;
        for (int d = 0; d < l.rank; ++d) {
            const size_t len = static_cast<size_t>(l.dims[d]);
            start[d] = k == 2 || len == 0 ? 0 : req.take() % len;
            count[d] = k == 2 ? len : (len == 0 ? 0 : 1 + req.take() % (len - start[d]));
            n *= count[d];
        }
        std::vector<unsigned char> dest(n * l.elem);
        r->read(start, count, dest.data());
    }
    for (size_t line = 0; line < l.dims[0]; ++line) {
        size_t start[MAX_RANK] = {line}, count[MAX_RANK] = {1}, n = 1;
        for (int d = 1; d < l.rank; ++d) {
            count[d] = static_cast<size_t>(l.dims[d]);
            n *= count[d];
        }
        std::vector<unsigned char> dest(n * l.elem);
        r->read(start, count, dest.data());
    }
    return 0;
}
