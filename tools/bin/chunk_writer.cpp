// Chunks deflated with libdeflate and stored with HDF5's direct chunk writes.
#include "chunk_writer.h"

#include <hdf5.h>
#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "grid.h"

namespace l2bin {

namespace {

void check_h5(herr_t status, const std::string &what) {
    if (status < 0) throw error(what + ": HDF5 failed");
}

// The filters of a variable as netCDF-C defines them: shuffle (optional),
// then deflate; nothing else can be written here.
void read_filters(hid_t plist, const std::string &name, bool &shuffle, int &level) {
    const int n = H5Pget_nfilters(plist);
    shuffle = false;
    level = -1;
    for (int k = 0; k < n; ++k) {
        unsigned flags = 0, values[8] = {0};
        size_t n_values = 8;
        const H5Z_filter_t f =
            H5Pget_filter2(plist, static_cast<unsigned>(k), &flags, &n_values, values, 0, nullptr, nullptr);
        if (f == H5Z_FILTER_SHUFFLE && k == 0 && n == 2)
            shuffle = true;
        else if (f == H5Z_FILTER_DEFLATE && k == n - 1 && n_values >= 1 && values[0] <= 9)
            level = static_cast<int>(values[0]);
        else
            throw error("variable \"" + name + "\": filters other than shuffle and deflate");
    }
    if (level < 0) throw error("variable \"" + name + "\" is not deflated");
}

// A Huffman code of n bits, which deflate sends most significant bit
// first, turned for a writer that puts the least significant first.
uint32_t reversed(uint32_t code, int n) {
    uint32_t r = 0;
    for (int k = 0; k < n; ++k) r |= ((code >> k) & 1u) << (n - 1 - k);
    return r;
}

// Bits of a deflate stream, least significant first.
class bit_writer {
   public:
    // Appends to out; out holds the stream once finish is called.
    explicit bit_writer(std::vector<unsigned char> &out) : out_(out), pos_(out.size()) {}
    // n up to 32 bits; whole words go out four bytes at a time.
    void put(uint32_t value, int n) {
        bits_ |= static_cast<uint64_t>(value) << used_;
        used_ += n;
        if (used_ >= 32) {
            room(4);
            const auto word = static_cast<uint32_t>(bits_);
            unsigned char *at = &out_[pos_];
            at[0] = static_cast<unsigned char>(word);
            at[1] = static_cast<unsigned char>(word >> 8);
            at[2] = static_cast<unsigned char>(word >> 16);
            at[3] = static_cast<unsigned char>(word >> 24);
            pos_ += 4;
            bits_ >>= 32;
            used_ -= 32;
        }
    }
    void code(uint32_t code, int n) { put(reversed(code, n), n); }
    // To a byte boundary, every bit written out.
    void align() {
        if (used_ % 8) put(0, 8 - used_ % 8);
        for (; used_ > 0; used_ -= 8) {
            room(1);
            out_[pos_++] = static_cast<unsigned char>(bits_);
            bits_ >>= 8;
        }
    }
    // After align only.
    void bytes(const unsigned char *p, size_t n) {
        room(n);
        std::memcpy(&out_[pos_], p, n);
        pos_ += n;
    }
    // After align: out ends where the stream does.
    void finish() { out_.resize(pos_); }

   private:
    void room(size_t n) {
        if (pos_ + n > out_.size()) out_.resize(std::max(2 * out_.size(), pos_ + n + 4096));
    }

    std::vector<unsigned char> &out_;
    size_t pos_;
    uint64_t bits_ = 0;
    int used_ = 0;
};

// A stored block's header: to a byte boundary, then its length twice.
void put_stored_head(bit_writer &w, size_t len, bool final) {
    w.put(final ? 1 : 0, 1);
    w.put(0, 2);
    w.align();
    const unsigned char le[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                                 static_cast<unsigned char>(~len), static_cast<unsigned char>(~len >> 8)};
    w.bytes(le, 4);
}

// A stored block (or several) of n > 0 bytes.
void put_stored(bit_writer &w, const unsigned char *p, size_t n, bool final) {
    constexpr size_t MAX = 65535;
    for (size_t at = 0; at < n;) {
        const size_t len = std::min(MAX, n - at);
        put_stored_head(w, len, final && at + len == n);
        w.bytes(p + at, len);
        at += len;
    }
}

// The fixed Huffman code of a literal/length symbol.
void put_symbol(bit_writer &w, uint32_t s) {
    if (s < 144)
        w.code(0x30 + s, 8);
    else if (s < 256)
        w.code(0x190 + s - 144, 9);
    else if (s < 280)
        w.code(s - 256, 7);
    else
        w.code(0xC0 + s - 280, 8);
}

// Match lengths: the first length of each length symbol (257 + k), and its extra bits.
constexpr uint16_t LENGTH_BASE[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LENGTH_EXTRA[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

int length_symbol(size_t len) {
    int k = 28;
    while (LENGTH_BASE[k] > len) --k;
    return k;
}

// n (> 0) copies of one byte: a block of fixed codes, the byte and then
// matches at distance 1.
void put_run(bit_writer &w, unsigned char byte, size_t n) {
    w.put(0, 1);
    w.put(1, 2);
    put_symbol(w, byte);
    size_t left = n - 1;
    while (left >= 3) {
        // 258 at a time, but never leaving one or two bytes behind.
        size_t len = left >= 261 || left == 258 ? 258 : left > 258 ? left - 3 : left;
        const int k = length_symbol(len);
        put_symbol(w, 257 + static_cast<uint32_t>(k));
        w.put(static_cast<uint32_t>(len - LENGTH_BASE[k]), LENGTH_EXTRA[k]);
        w.code(0, 5);  // distance 1
        left -= len;
    }
    for (; left; --left) put_symbol(w, byte);
    put_symbol(w, 256);
}

bool constant(const unsigned char *p, size_t n) { return n < 2 || std::memcmp(p, p + 1, n - 1) == 0; }

// Whether deflate would gain little on a run of bytes: their entropy is 7
// bits or more (an eighth saved at best), as in the middle bytes of sums of
// doubles and the low bytes of sums of squares. Searching such bytes for
// matches costs more than storing the eighth.
bool looks_random(const unsigned char *bytes, size_t n) {
    // Four tables, so that runs of one byte do not wait on one counter.
    uint32_t counts[4][256] = {{0}};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++counts[0][bytes[i]];
        ++counts[1][bytes[i + 1]];
        ++counts[2][bytes[i + 2]];
        ++counts[3][bytes[i + 3]];
    }
    for (; i < n; ++i) ++counts[0][bytes[i]];
    double bits = 0;
    for (int b = 0; b < 256; ++b)
        if (const uint32_t c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b])
            bits -= c * std::log2(static_cast<double>(c) / static_cast<double>(n));
    return bits > 7.0 * static_cast<double>(n);
}

// Code lengths of at most `limit` bits for symbols of the given counts (0:
// unused; n at most 286). A Huffman code; when its longest code is too
// long, the counts are halved (none to 0) and it is made again. At least two
// symbols must be used.
void huffman_lengths(const uint32_t *count, int n, int limit, uint8_t *len) {
    constexpr int MAX = 286;
    uint32_t f[MAX];
    std::copy(count, count + n, f);
    for (;;) {
        // Leaves by weight, then two queues: leaves and the nodes made, each in order.
        int leaf[MAX], n_leaves = 0;
        for (int i = 0; i < n; ++i)
            if (f[i]) leaf[n_leaves++] = i;
        std::sort(leaf, leaf + n_leaves, [&](int a, int b) { return f[a] != f[b] ? f[a] < f[b] : a < b; });
        uint64_t weight[2 * MAX];
        int parent[2 * MAX];
        for (int k = 0; k < n_leaves; ++k) weight[k] = f[leaf[k]];
        int next_leaf = 0, next_node = n_leaves, made = n_leaves;
        auto take = [&]() {
            if (next_leaf < n_leaves && (next_node == made || weight[next_leaf] <= weight[next_node]))
                return next_leaf++;
            return next_node++;
        };
        while (made < 2 * n_leaves - 1) {
            const int a = take(), b = take();
            weight[made] = weight[a] + weight[b];
            parent[a] = parent[b] = made;
            ++made;
        }
        // Depths from the root down: a node's parent was made after it.
        int depth[2 * MAX];
        depth[made - 1] = 0;
        for (int k = made - 2; k >= 0; --k) depth[k] = depth[parent[k]] + 1;
        int longest = 0;
        std::fill(len, len + n, uint8_t{0});
        for (int k = 0; k < n_leaves; ++k) {
            len[leaf[k]] = static_cast<uint8_t>(depth[k]);
            longest = std::max(longest, depth[k]);
        }
        if (longest <= limit) return;
        for (int i = 0; i < n; ++i)
            if (f[i]) f[i] = (f[i] + 1) / 2;
    }
}

// Canonical codes of the lengths, bit-reversed for a writer that puts the
// least significant bit first.
void canonical_codes(const uint8_t *len, int n, uint32_t *code) {
    int count[16] = {0};
    for (int i = 0; i < n; ++i) ++count[len[i]];
    count[0] = 0;
    uint32_t next[16] = {0};
    for (int bits = 1, c = 0; bits < 16; ++bits) next[bits] = c = (c + count[bits - 1]) << 1;
    for (int i = 0; i < n; ++i)
        if (len[i]) code[i] = reversed(next[len[i]]++, len[i]);
}

// The tokens of a plane: literals, and runs of the byte before as matches
// at distance 1 (symbol 257 + k with its extra bits).
template <typename F>
void tokens_of(const unsigned char *p, size_t n, F &&emit) {
    for (size_t i = 0; i < n;) {
        size_t r = 0;
        if (i > 0 && i + 3 <= n && p[i] == p[i - 1] && p[i + 1] == p[i - 1] && p[i + 2] == p[i - 1]) {
            r = 3;
            while (r < 258 && i + r < n && p[i + r] == p[i - 1]) ++r;
        }
        if (r >= 3) {
            const int k = length_symbol(r);
            emit(257 + k, static_cast<uint32_t>(r - LENGTH_BASE[k]));
            i += r;
        } else {
            emit(p[i], 0u);
            ++i;
        }
    }
}

// One plane as a block of its own Huffman code: literals and runs of the
// byte before. Deflate's search for longer matches finds next to nothing in
// the planes of sums; this costs a count and a pass.
void put_huffman(bit_writer &w, const unsigned char *p, size_t n) {
    constexpr int LITERALS = 286, EOB = 256;
    uint32_t count[LITERALS] = {0};
    tokens_of(p, n, [&](int symbol, uint32_t) { ++count[symbol]; });
    ++count[EOB];
    uint8_t len[LITERALS + 2] = {0};
    huffman_lengths(count, LITERALS, 15, len);
    int n_lit = LITERALS;
    while (n_lit > 257 && !len[n_lit - 1]) --n_lit;
    // Two distance codes of one bit: a complete code; only distance 1 (code 0) is used.
    len[n_lit] = len[n_lit + 1] = 1;
    const int n_lengths = n_lit + 2;

    // The code lengths, run-length coded with the code length alphabet.
    struct token {
        uint8_t symbol, extra;
    };
    token cl[LITERALS + 2];
    int n_tokens = 0;
    for (int i = 0; i < n_lengths;) {
        const uint8_t l = len[i];
        int run = 1;
        while (i + run < n_lengths && len[i + run] == l) ++run;
        i += run;
        if (l == 0) {
            while (run >= 11) {
                const int r = std::min(run, 138);
                cl[n_tokens++] = {18, static_cast<uint8_t>(r - 11)};
                run -= r;
            }
            if (run >= 3) {
                cl[n_tokens++] = {17, static_cast<uint8_t>(run - 3)};
                run = 0;
            }
        } else {
            cl[n_tokens++] = {l, 0};
            --run;
            while (run >= 3) {
                const int r = std::min(run, 6);
                cl[n_tokens++] = {16, static_cast<uint8_t>(r - 3)};
                run -= r;
            }
        }
        for (; run > 0; --run) cl[n_tokens++] = {l, 0};
    }
    uint32_t cl_count[19] = {0};
    for (int k = 0; k < n_tokens; ++k) ++cl_count[cl[k].symbol];
    int cl_used = 0;
    for (uint32_t c : cl_count) cl_used += c != 0;
    if (cl_used < 2) ++cl_count[cl_count[0] ? 1 : 0];  // a code of one symbol is no code
    uint8_t cl_len[19] = {0};
    huffman_lengths(cl_count, 19, 7, cl_len);
    uint32_t cl_code[19] = {0}, code[LITERALS + 2] = {0};
    canonical_codes(cl_len, 19, cl_code);
    canonical_codes(len, n_lit, code);
    static const uint8_t ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    int n_cl = 19;
    while (n_cl > 4 && !cl_len[ORDER[n_cl - 1]]) --n_cl;

    w.put(0, 1);  // not the last block
    w.put(2, 2);  // dynamic Huffman codes
    w.put(static_cast<uint32_t>(n_lit - 257), 5);
    w.put(1, 5);  // two distance codes
    w.put(static_cast<uint32_t>(n_cl - 4), 4);
    for (int k = 0; k < n_cl; ++k) w.put(cl_len[ORDER[k]], 3);
    static const uint8_t CL_EXTRA[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
    for (int k = 0; k < n_tokens; ++k) {
        const token t = cl[k];
        w.put(cl_code[t.symbol], cl_len[t.symbol]);
        if (CL_EXTRA[t.symbol]) w.put(t.extra, CL_EXTRA[t.symbol]);
    }
    tokens_of(p, n, [&](int symbol, uint32_t extra) {
        if (symbol < EOB) {
            w.put(code[symbol], len[symbol]);
        } else {
            // Length code, its extra bits and distance code 0, in one go.
            const int e = LENGTH_EXTRA[symbol - 257];
            w.put(code[symbol] | (extra << len[symbol]), len[symbol] + e + 1);
        }
    });
    w.put(code[EOB], len[EOB]);
}

// The zlib stream of n bytes in planes of m: leading planes of one byte
// value are runs and, for `noisy` data, leading planes that look random are
// stored, so that deflate's search only runs over the rest (it is most of
// the time of a binned file, and gains nothing on random bytes). Returns
// its size, 0 on failure.
size_t zlib_stream(libdeflate_compressor *c, const unsigned char *in, size_t n, size_t m, bool noisy,
                   std::vector<unsigned char> &out) {
    out.clear();
    bit_writer w(out);
    w.put(0x78, 8);  // deflate, 32 KiB window
    w.put(0x01, 8);  // fastest; header check bits
    size_t at = 0;
    for (; at < n; at += m) {
        if (constant(in + at, m))
            put_run(w, in[at], m);
        else if (!noisy)
            break;
        else if (looks_random(in + at, m))
            put_stored(w, in + at, m, false);
        else
            put_huffman(w, in + at, m);
    }
    if (at < n) {
        put_stored_head(w, 0, false);  // to a byte boundary for the compressed rest
        w.finish();
        const size_t head = out.size();
        out.resize(head + libdeflate_deflate_compress_bound(c, n - at));
        const size_t size = libdeflate_deflate_compress(c, in + at, n - at, &out[head], out.size() - head);
        if (size == 0) return 0;
        out.resize(head + size);
    } else {
        put_stored_head(w, 0, true);
        w.finish();
    }
    const uint32_t adler = libdeflate_adler32(1, in, n);
    const unsigned char be[4] = {static_cast<unsigned char>(adler >> 24),
                                 static_cast<unsigned char>(adler >> 16),
                                 static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
    out.insert(out.end(), be, be + 4);
    return out.size();
}

}  // namespace

// Threads that wait for a task, run it with their number (from 1; the
// caller's thread is 0) and wait again, until the pool is destroyed.
class chunk_writer::pool {
   public:
    pool() = default;
    ~pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        start_.notify_all();
        for (std::thread &t : threads_) t.join();
    }
    pool(const pool &) = delete;
    pool &operator=(const pool &) = delete;
    // Up to n threads besides the caller's; fewer when no more can be made.
    void grow(size_t n) {
        try {
            while (threads_.size() < n)
                threads_.emplace_back(&pool::serve, this, threads_.size() + 1, generation_);
        } catch (const std::system_error &) {
            // The work is shared among those there are.
        }
    }
    size_t size() const { return threads_.size(); }
    // task(t) on every thread and on this one as 0; returns when all are done.
    void run(const std::function<void(size_t)> &task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            task_ = &task;
            running_ = threads_.size();
            ++generation_;
        }
        start_.notify_all();
        task(0);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return running_ == 0; });
    }

   private:
    // `seen`: the last task before this thread was made.
    void serve(size_t t, uint64_t seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            start_.wait(lock, [&] { return quit_ || generation_ != seen; });
            if (quit_) return;
            seen = generation_;
            const std::function<void(size_t)> *task = task_;
            lock.unlock();
            (*task)(t);
            lock.lock();
            if (--running_ == 0) done_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable start_, done_;
    std::vector<std::thread> threads_;
    const std::function<void(size_t)> *task_ = nullptr;
    uint64_t generation_ = 0;
    size_t running_ = 0;
    bool quit_ = false;
};

chunk_writer::chunk_writer(const std::string &path, const char *dimension, size_t length) : length_(length) {
    encoders_.emplace_back(new encoder);
    H5E_BEGIN_TRY { file_ = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT); }
    H5E_END_TRY;
    if (file_ < 0) throw error("reopening for the chunks: HDF5 failed");
    // netCDF-C keeps the dimension's scale as long as its variables.
    hid_t scale = -1;
    H5E_BEGIN_TRY { scale = H5Dopen2(file_, dimension, H5P_DEFAULT); }
    H5E_END_TRY;
    if (scale < 0) {
        H5Fclose(file_);
        throw error(std::string("no dimension \"") + dimension + "\"");
    }
    const hsize_t extent = length_;
    const herr_t status = H5Dset_extent(scale, &extent);
    H5Dclose(scale);
    if (status < 0) {
        H5Fclose(file_);
        throw error(std::string("extending \"") + dimension + "\": HDF5 failed");
    }
}

chunk_writer::~chunk_writer() {
    if (file_ >= 0) {
        H5E_BEGIN_TRY {
            for (const variable &v : vars_) H5Dclose(v.dataset);
            H5Fclose(file_);
        }
        H5E_END_TRY;
    }
}

chunk_writer::encoder::~encoder() {
    for (libdeflate_compressor *c : compressors_)
        if (c) libdeflate_free_compressor(c);
}

size_t chunk_writer::open(const std::string &name, size_t element_size, bool noisy) {
    hid_t d = -1;
    H5E_BEGIN_TRY { d = H5Dopen2(file_, name.c_str(), H5P_DEFAULT); }
    H5E_END_TRY;
    if (d < 0) throw error("no variable \"" + name + "\"");
    variable v{d, element_size, 0, false, 0, noisy};
    vars_.push_back(v);  // closed with the file from here on
    const hid_t plist = H5Dget_create_plist(d);
    hsize_t chunk = 0;
    const bool chunked =
        plist >= 0 && H5Pget_layout(plist) == H5D_CHUNKED && H5Pget_chunk(plist, 1, &chunk) == 1;
    const hid_t type = H5Dget_type(d);
    const size_t size = type >= 0 ? H5Tget_size(type) : 0;
    if (type >= 0) H5Tclose(type);
    try {
        if (!chunked || chunk == 0) throw error("variable \"" + name + "\" is not chunked in one dimension");
        if (size != element_size) throw error("variable \"" + name + "\" has elements of another size");
        read_filters(plist, name, vars_.back().shuffle, vars_.back().level);
    } catch (...) {
        if (plist >= 0) H5Pclose(plist);
        throw;
    }
    H5Pclose(plist);
    vars_.back().chunk_elements = static_cast<size_t>(chunk);
    const hsize_t extent = length_;
    check_h5(H5Dset_extent(d, &extent), "extending \"" + name + "\"");
    return vars_.size() - 1;
}

// Byte k of every element together, as HDF5's shuffle filter lays them,
// for elements of a word's size a word's count at a time: the bytes of those
// elements transposed in registers (bytes, then pairs, then quads swapped).
template <typename W>
void shuffle_words(const unsigned char *in, size_t m, unsigned char *out) {
    constexpr size_t S = sizeof(W);
    static const W masks[] = {static_cast<W>(0x00FF00FF00FF00FFull), static_cast<W>(0x0000FFFF0000FFFFull),
                              static_cast<W>(0x00000000FFFFFFFFull)};
    size_t i = 0;
    for (; i + S <= m; i += S) {
        W r[S];
        std::memcpy(r, in + i * S, sizeof r);
        for (size_t step = 1, stage = 0; step < S; step *= 2, ++stage)
            for (size_t k = 0; k < S; ++k)
                if (!(k & step)) {
                    const W t = ((r[k] >> (8 * step)) ^ r[k + step]) & masks[stage];
                    r[k + step] ^= t;
                    r[k] ^= static_cast<W>(t << (8 * step));
                }
        for (size_t b = 0; b < S; ++b) std::memcpy(out + b * m + i, &r[b], S);
    }
    for (; i < m; ++i)
        for (size_t b = 0; b < S; ++b) out[b * m + i] = in[i * S + b];
}

bool chunk_writer::encoder::encode(const variable &v, const void *data, size_t n,
                                   std::vector<unsigned char> &out) {
    const size_t bytes = v.chunk_elements * v.element_size;
    // A chunk is whole in the file, the last one too: pad it with zeros.
    const unsigned char *in = static_cast<const unsigned char *>(data);
    if (n < v.chunk_elements) {
        chunk_.assign(bytes, 0);
        std::memcpy(chunk_.data(), data, n * v.element_size);
        in = chunk_.data();
    }
    const bool planes = v.shuffle && v.element_size > 1;
    if (planes) {
        shuffled_.resize(bytes);
        const size_t s = v.element_size, m = v.chunk_elements;
        if (s == 8)
            shuffle_words<uint64_t>(in, m, shuffled_.data());
        else if (s == 4)
            shuffle_words<uint32_t>(in, m, shuffled_.data());
        else
            for (size_t b = 0; b < s; ++b)
                for (size_t i = 0; i < m; ++i) shuffled_[b * m + i] = in[i * s + b];
        in = shuffled_.data();
    }
    libdeflate_compressor *&c = compressors_[v.level];
    if (!c) c = libdeflate_alloc_compressor(v.level);
    if (!c) return false;
    size_t size = 0;
    if (planes) {
        size = zlib_stream(c, in, bytes, v.chunk_elements, v.noisy, out);
    } else {
        out.resize(libdeflate_zlib_compress_bound(c, bytes));
        size = libdeflate_zlib_compress(c, in, bytes, out.data(), out.size());
        out.resize(size);
    }
    return size != 0;
}

void chunk_writer::store(const variable &v, size_t chunk, const std::vector<unsigned char> &stream) {
    const hsize_t offset = static_cast<hsize_t>(chunk) * v.chunk_elements;
    check_h5(H5Dwrite_chunk(v.dataset, H5P_DEFAULT, 0, &offset, stream.size(), stream.data()),
             "writing the bins");
}

void chunk_writer::write(size_t var, size_t chunk, const void *data, size_t n) {
    write({{var, chunk, data, n}}, 1);
}

void chunk_writer::write(const std::vector<chunk_job> &jobs, unsigned threads) {
    for (const chunk_job &j : jobs) vars_.at(j.var);  // throws for a variable not opened
    if (streams_.size() < jobs.size()) streams_.resize(jobs.size());
    const size_t workers = std::max<size_t>(1, std::min<size_t>(threads, jobs.size()));
    while (encoders_.size() < workers) encoders_.emplace_back(new encoder);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false}, no_memory{false};
    // Nothing leaves a thread: a failure is marked, and the others stop taking work.
    const std::function<void(size_t)> run = [&](size_t t) {
        if (t >= workers) return;
        encoder &e = *encoders_[t];
        try {
            for (size_t k; (k = next++) < jobs.size();)
                if (!e.encode(vars_[jobs[k].var], jobs[k].data, jobs[k].n, streams_[k])) failed = true;
        } catch (const std::bad_alloc &) {
            no_memory = true;
            next = jobs.size();
        }
    };
    if (workers > 1 && !pool_) pool_.reset(new pool);
    if (pool_) pool_->grow(workers - 1);
    if (pool_ && pool_->size() > 0)
        pool_->run(run);
    else
        run(0);
    if (no_memory) throw std::bad_alloc();
    if (failed) throw error("compressing a chunk failed");
    for (size_t k = 0; k < jobs.size(); ++k) store(vars_[jobs[k].var], jobs[k].chunk, streams_[k]);
}

void chunk_writer::close() {
    pool_.reset();
    herr_t status = 0;
    for (const variable &v : vars_)
        if (H5Dclose(v.dataset) < 0) status = -1;
    vars_.clear();
    if (H5Fclose(file_) < 0) status = -1;
    file_ = -1;
    check_h5(status, "closing");
}

}  // namespace l2bin
