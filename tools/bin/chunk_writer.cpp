// Chunks deflated here and stored with HDF5's direct chunk writes.
#include "chunk_writer.h"

#include <hdf5.h>
#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "grid.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Bits of a deflate stream, least significant first, written over `out`
// from its start: out only grows, so that the buffers of one chunk serve the
// next ones without being cleared or filled again.
class bit_writer {
   public:
    explicit bit_writer(chunk_writer::buffer &out) : out_(&out), data_(out.data.get()) {}
    // Room for n more bytes: put checks for none.
    void reserve(size_t n) {
        if (pos_ + n + 8 > out_->size) {
            out_->reserve(std::max(out_->size + out_->size / 2, pos_ + n + 4096), pos_);
            data_ = out_->data.get();
        }
    }
    // n up to 56 bits. Eight bytes are stored every time, and the whole
    // ones among them kept: no branch on how many there are. (A loop that
    // puts many works on a copy: its state then stays in registers, which
    // the stores through data_ might otherwise overwrite.)
    void put(uint64_t value, int n) {
        bits_ |= value << used_;
        used_ += n;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::memcpy(data_ + pos_, &bits_, 8);
#else
        for (int b = 0; b < 8; ++b) data_[pos_ + b] = static_cast<unsigned char>(bits_ >> (8 * b));
#endif
        pos_ += static_cast<size_t>(used_ >> 3);
        bits_ >>= used_ & ~7;
        used_ &= 7;
    }
    // To a byte boundary, every bit written out.
    void align() {
        if (used_) put(0, 8 - used_);
    }
    // After align only.
    void bytes(const unsigned char *p, size_t n) {
        reserve(n);
        std::memcpy(data_ + pos_, p, n);
        pos_ += n;
    }
    // After align: where the stream ends.
    size_t size() const { return pos_; }

   private:
    chunk_writer::buffer *out_;
    unsigned char *data_;
    size_t pos_ = 0;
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

// n (> 0) copies of one byte as tokens: the byte and then matches at
// distance 1. Returns their number (n at most).
size_t run_of(unsigned char byte, size_t n, uint32_t *tokens) {
    size_t k = 0;
    tokens[k++] = byte;
    size_t left = n - 1;
    while (left >= 3) {
        // 258 at a time, but never leaving one or two bytes behind.
        const size_t len = left >= 261 || left == 258 ? 258 : left > 258 ? left - 3 : left;
        tokens[k++] = static_cast<uint32_t>(len << 16 | 1);
        left -= len;
    }
    for (; left; --left) tokens[k++] = byte;
    return k;
}

bool constant(const unsigned char *p, size_t n) { return n < 2 || std::memcmp(p, p + 1, n - 1) == 0; }

// Bytes that equal the three before them, which runs of the byte before
// would take: the exponent bytes of area-weighted sums repeat bin after
// bin, those of centre sums seldom, at the same entropy.
size_t in_runs(const unsigned char *p, size_t n) {
    size_t count = 0, i = 3;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const auto at = [&](size_t back) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i - back));
        };
        const __m128i x = at(0), a = at(1), b = at(2), c = at(3);
        const __m128i same =
            _mm_and_si128(_mm_cmpeq_epi8(x, a), _mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(b, c)));
        count += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(same))));
    }
#endif
    for (; i < n; ++i) count += p[i] == p[i - 1] && p[i] == p[i - 2] && p[i] == p[i - 3];
    return count;
}

// The entropy of bytes in bits per byte. At 7 or more (an eighth saved at
// best), as in the middle bytes of sums of doubles and the low bytes of sums
// of squares, deflate gains little and searching them costs more than
// storing the eighth. For a plane of some size, half its bytes (every other
// 64) tell as well.
double entropy(const unsigned char *bytes, size_t n) {
    // Four tables, so that runs of one byte do not wait on one counter.
    uint32_t counts[4][256] = {{0}};
    const size_t step = n >= 8192 ? 128 : 64;
    size_t i = 0, seen = 0;
    for (; i + 64 <= n; i += step, seen += 64)
        for (size_t j = i; j < i + 64; j += 4) {
            ++counts[0][bytes[j]];
            ++counts[1][bytes[j + 1]];
            ++counts[2][bytes[j + 2]];
            ++counts[3][bytes[j + 3]];
        }
    if (step == 64)
        for (; i < n; ++i, ++seen) ++counts[0][bytes[i]];
    double bits = 0;
    for (int b = 0; b < 256; ++b)
        if (const uint32_t c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b])
            bits -= c * std::log2(static_cast<double>(c) / static_cast<double>(seen));
    return bits / static_cast<double>(seen);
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

// Distances: the first distance of each distance symbol, and its extra bits.
constexpr uint16_t DIST_BASE[] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                  33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                  1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DIST_EXTRA[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                  6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr size_t WINDOW = 32768;

// Symbols of lengths and distances by table, not by search.
struct symbol_tables {
    uint8_t length[259];    // length symbol - 257 of lengths 3 to 258
    uint8_t distance[512];  // of distance - 1 below 256, then of (distance - 1) >> 7
    symbol_tables() {
        for (size_t len = 3; len <= 258; ++len) length[len] = static_cast<uint8_t>(length_symbol(len));
        for (int k = 0, d = 0; k < 30; ++k)
            for (; d < DIST_BASE[k] + (1 << DIST_EXTRA[k]) - 1 && d < 32768; ++d) {
                if (d < 256) distance[d] = static_cast<uint8_t>(k);
                if (d >= 256 && (d & 127) == 0) distance[256 + (d >> 7)] = static_cast<uint8_t>(k);
            }
    }
    int distance_symbol(uint32_t d) const {
        return d <= 256 ? distance[d - 1] : distance[256 + ((d - 1) >> 7)];
    }
};
const symbol_tables SYMBOLS;

// A plane's tokens: a literal byte (below 256), or a match as its length
// << 16 | its distance.
uint32_t match_token(size_t length, size_t distance) {
    return static_cast<uint32_t>(length << 16 | distance);
}

uint32_t load32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t load64(const unsigned char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// How often each symbol of a block occurs, counted as its tokens are made
// rather than in a pass over them.
struct symbol_counts {
    uint32_t literals[4][256];  // four tables, so that runs of one byte do not wait on one counter
    uint32_t lengths[29], distances[30];
    symbol_counts() { std::memset(this, 0, sizeof *this); }
    void literal(size_t k, uint32_t byte) { ++literals[k & 3][byte]; }
    void match(size_t length, size_t distance) {
        ++lengths[SYMBOLS.length[length]];
        ++distances[SYMBOLS.distance_symbol(static_cast<uint32_t>(distance))];
    }
};

// How far bytes from j on repeat those from i on (j < i), given the first
// `len` do, up to `longest`.
size_t match_length(const unsigned char *p, size_t j, size_t i, size_t len, size_t longest) {
    while (len + 8 <= longest) {
        const uint64_t diff = load64(p + j + len) ^ load64(p + i + len);
        if (diff) return len + static_cast<size_t>(__builtin_ctzll(diff)) / 8;
        len += 8;
    }
    while (len < longest && p[j + len] == p[i + len]) ++len;
    return len;
}

// Literals, and runs of the byte before as matches at distance 1: all there
// is to find in the planes of sums, and a pass at no cost beyond the count.
size_t run_tokens(const unsigned char *p, size_t n, uint32_t *tokens, symbol_counts &c) {
    size_t k = 0, i = 0;
    if (n) {
        c.literal(k, p[0]);
        tokens[k++] = p[i++];
    }
    while (i < n) {
#if defined(__SSE2__)
        // Sixteen literals at once, kept up to the first byte that equals
        // the one before it.
        if (i + 16 <= n) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i - 1));
            const int same = _mm_movemask_epi8(_mm_cmpeq_epi8(x, before));
            const __m128i zero = _mm_setzero_si128();
            const __m128i lo = _mm_unpacklo_epi8(x, zero), hi = _mm_unpackhi_epi8(x, zero);
            __m128i *out = reinterpret_cast<__m128i *>(tokens + k);
            _mm_storeu_si128(out, _mm_unpacklo_epi16(lo, zero));
            _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(lo, zero));
            _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(hi, zero));
            _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(hi, zero));
            const size_t literals =
                same ? static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(same))) : 16;
            for (size_t b = 0; b < literals; ++b) c.literal(k + b, p[i + b]);
            k += literals;
            i += literals;
            if (!same) continue;
        }
#endif
        if (i + 3 <= n && p[i] == p[i - 1] && p[i + 1] == p[i - 1] && p[i + 2] == p[i - 1]) {
            const size_t r = match_length(p, i - 1, i, 3, std::min<size_t>(258, n - i));
            c.match(r, 1);
            tokens[k++] = match_token(r, 1);
            i += r;
        } else {
            c.literal(k, p[i]);
            tokens[k++] = p[i++];
        }
    }
    return k;
}

// Greedy matches of four bytes or more, each found as the last place its
// first four bytes were seen (heads: by their hash, that place + base; only
// entries from base on are of this plane). Planes that repeat (a row's
// latitude, the low bytes of bin numbers, counts of few values) find most of
// what deflate's own search does, at a fraction of its time.
constexpr int HASH_BITS = 15;
size_t match_tokens(const unsigned char *p, size_t n, uint32_t *tokens, symbol_counts &c, uint32_t *heads,
                    uint32_t base) {
    const auto slot = [&](uint32_t x) -> uint32_t & { return heads[(x * 0x9E3779B1u) >> (32 - HASH_BITS)]; };
    size_t k = 0, i = 0;
    while (i + 4 <= n) {
        const uint32_t x = load32(p + i);
        const size_t longest = std::min<size_t>(258, n - i);
        // A run of the byte before: distance 1 costs fewer bits than the
        // same run found further back.
        if (i > 0 && (x & 0xFFFFFF) == 0x010101u * p[i - 1]) {
            const size_t len = match_length(p, i - 1, i, 3, longest);
            c.match(len, 1);
            tokens[k++] = match_token(len, 1);
            i += len;
            continue;
        }
        uint32_t &head = slot(x);
        const uint32_t seen = head;
        head = base + static_cast<uint32_t>(i);
        if (seen >= base) {
            const size_t j = seen - base;
            if (i - j <= WINDOW && load32(p + j) == x) {
                const size_t len = match_length(p, j, i, 4, longest);
                c.match(len, i - j);
                tokens[k++] = match_token(len, i - j);
                // The places inside a short match are where the next ones start.
                if (len < 16)
                    for (size_t at = i + 1; at < i + len && at + 4 <= n; ++at)
                        slot(load32(p + at)) = base + static_cast<uint32_t>(at);
                i += len;
                continue;
            }
        }
        c.literal(k, p[i]);
        tokens[k++] = p[i++];
    }
    for (; i < n; ++i) {
        c.literal(k, p[i]);
        tokens[k++] = p[i];
    }
    return k;
}

// A block of tokens with Huffman codes of their own, and what it costs.
struct block_code {
    static constexpr int LITERALS = 286, DISTANCES = 30, EOB = 256;
    uint8_t len[LITERALS + DISTANCES] = {0};  // literal/length codes, then distance codes
    uint32_t code[LITERALS] = {0}, dist_code[DISTANCES] = {0};
    int n_lit = 0, n_dist = 0;
    struct cl_token {
        uint8_t symbol, extra;
    } cl[LITERALS + DISTANCES];
    int n_cl_tokens = 0, n_cl = 0;
    uint8_t cl_len[19] = {0};
    uint32_t cl_code[19] = {0};
    uint64_t bits = 0;

    const uint8_t *dist_len() const { return len + n_lit; }
    explicit block_code(const symbol_counts &c);
    block_code(const uint32_t *tokens, size_t k) : block_code(counts_of(tokens, k)) {}
    static symbol_counts counts_of(const uint32_t *tokens, size_t k);
    void put(bit_writer &w, const uint32_t *tokens, size_t k) const;
    // The block of the n bytes at p as literals, with a code of their counts alone.
    void put_literals(bit_writer &w, const unsigned char *p, size_t n) const;

   private:
    void put_head(bit_writer &w) const;
};

static const uint8_t CL_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
static const uint8_t CL_EXTRA[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

symbol_counts block_code::counts_of(const uint32_t *tokens, size_t k) {
    symbol_counts c;
    for (size_t t = 0; t < k; ++t) {
        const uint32_t token = tokens[t];
        if (token < 256)
            c.literal(t, token);
        else
            c.match(token >> 16, token & 0xFFFF);
    }
    return c;
}

block_code::block_code(const symbol_counts &c) {
    uint32_t count[LITERALS] = {0}, dist_count[DISTANCES] = {0};
    for (int b = 0; b < 256; ++b)
        count[b] = c.literals[0][b] + c.literals[1][b] + c.literals[2][b] + c.literals[3][b];
    std::copy(c.lengths, c.lengths + 29, count + 257);
    std::copy(c.distances, c.distances + 30, dist_count);
    ++count[EOB];
    // Two distance codes at least: a code of one symbol is no code.
    int dist_used = 0;
    for (uint32_t c : dist_count) dist_used += c != 0;
    if (dist_used == 0) dist_count[0] = 1;
    if (dist_used < 2) ++dist_count[dist_count[0] ? 1 : 0];
    uint8_t lit_len[LITERALS] = {0}, d_len[DISTANCES] = {0};
    huffman_lengths(count, LITERALS, 15, lit_len);
    huffman_lengths(dist_count, DISTANCES, 15, d_len);
    n_lit = LITERALS;
    while (n_lit > 257 && !lit_len[n_lit - 1]) --n_lit;
    n_dist = DISTANCES;
    while (n_dist > 1 && !d_len[n_dist - 1]) --n_dist;
    std::copy(lit_len, lit_len + n_lit, len);
    std::copy(d_len, d_len + n_dist, len + n_lit);
    canonical_codes(lit_len, n_lit, code);
    canonical_codes(d_len, n_dist, dist_code);
    for (int s = 0; s < n_lit; ++s) bits += static_cast<uint64_t>(count[s]) * lit_len[s];
    for (int s = 0; s < 29 && 257 + s < n_lit; ++s)
        bits += static_cast<uint64_t>(count[257 + s]) * LENGTH_EXTRA[s];
    for (int s = 0; s < n_dist; ++s)
        bits += static_cast<uint64_t>(dist_count[s]) * (d_len[s] + DIST_EXTRA[s]);

    // The code lengths, run-length coded with the code length alphabet.
    const int n_lengths = n_lit + n_dist;
    for (int i = 0; i < n_lengths;) {
        const uint8_t l = len[i];
        int run = 1;
        while (i + run < n_lengths && len[i + run] == l) ++run;
        i += run;
        if (l == 0) {
            while (run >= 11) {
                const int r = std::min(run, 138);
                cl[n_cl_tokens++] = {18, static_cast<uint8_t>(r - 11)};
                run -= r;
            }
            if (run >= 3) {
                cl[n_cl_tokens++] = {17, static_cast<uint8_t>(run - 3)};
                run = 0;
            }
        } else {
            cl[n_cl_tokens++] = {l, 0};
            --run;
            while (run >= 3) {
                const int r = std::min(run, 6);
                cl[n_cl_tokens++] = {16, static_cast<uint8_t>(r - 3)};
                run -= r;
            }
        }
        for (; run > 0; --run) cl[n_cl_tokens++] = {l, 0};
    }
    uint32_t cl_count[19] = {0};
    for (int t = 0; t < n_cl_tokens; ++t) ++cl_count[cl[t].symbol];
    int cl_used = 0;
    for (uint32_t c : cl_count) cl_used += c != 0;
    if (cl_used < 2) ++cl_count[cl_count[0] ? 1 : 0];
    huffman_lengths(cl_count, 19, 7, cl_len);
    canonical_codes(cl_len, 19, cl_code);
    n_cl = 19;
    while (n_cl > 4 && !cl_len[CL_ORDER[n_cl - 1]]) --n_cl;
    bits += 3 + 5 + 5 + 4 + 3 * n_cl;
    for (int t = 0; t < n_cl_tokens; ++t) bits += cl_len[cl[t].symbol] + CL_EXTRA[cl[t].symbol];
}

void block_code::put_head(bit_writer &w) const {
    w.put(0, 1);  // not the last block
    w.put(2, 2);  // dynamic Huffman codes
    w.put(static_cast<uint32_t>(n_lit - 257), 5);
    w.put(static_cast<uint32_t>(n_dist - 1), 5);
    w.put(static_cast<uint32_t>(n_cl - 4), 4);
    for (int c = 0; c < n_cl; ++c) w.put(cl_len[CL_ORDER[c]], 3);
    for (int t = 0; t < n_cl_tokens; ++t) {
        const cl_token c = cl[t];
        w.put(cl_code[c.symbol], cl_len[c.symbol]);
        if (CL_EXTRA[c.symbol]) w.put(c.extra, CL_EXTRA[c.symbol]);
    }
}

void block_code::put(bit_writer &to, const uint32_t *tokens, size_t k) const {
    bit_writer w = to;
    put_head(w);
    const uint8_t *d_len = dist_len();
    for (size_t t = 0; t < k; ++t) {
        const uint32_t token = tokens[t];
        if (token < 256) {
            // Three literals in one put (45 bits at most): the writer's
            // state is a chain from put to put, the codes are not.
            if (t + 2 < k && (tokens[t + 1] | tokens[t + 2]) < 256) {
                const uint32_t b = tokens[t + 1], c = tokens[t + 2];
                t += 2;
                w.put(code[token] | static_cast<uint64_t>(code[b]) << len[token] |
                          static_cast<uint64_t>(code[c]) << (len[token] + len[b]),
                      len[token] + len[b] + len[c]);
            } else {
                w.put(code[token], len[token]);
            }
        } else {
            // Length code and its extra bits in one go, then the distance's.
            const uint32_t length = token >> 16, distance = token & 0xFFFF;
            const int ls = SYMBOLS.length[length], s = 257 + ls;
            w.put(code[s] | ((length - LENGTH_BASE[ls]) << len[s]), len[s] + LENGTH_EXTRA[ls]);
            const int ds = SYMBOLS.distance_symbol(distance);
            w.put(dist_code[ds] | ((distance - DIST_BASE[ds]) << d_len[ds]), d_len[ds] + DIST_EXTRA[ds]);
        }
    }
    w.put(code[EOB], len[EOB]);
    to = w;
}

void block_code::put_literals(bit_writer &to, const unsigned char *p, size_t n) const {
    bit_writer w = to;
    put_head(w);
    // Three codes in one put (45 bits at most).
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned a = p[i], b = p[i + 1], c = p[i + 2];
        w.put(code[a] | static_cast<uint64_t>(code[b]) << len[a] |
                  static_cast<uint64_t>(code[c]) << (len[a] + len[b]),
              len[a] + len[b] + len[c]);
    }
    for (; i < n; ++i) w.put(code[p[i]], len[p[i]]);
    w.put(code[EOB], len[EOB]);
    to = w;
}

// Bits of n bytes in stored blocks after a block ended anywhere in a byte.
uint64_t stored_bits(size_t n) { return 8 * (n + 5 * ((n + 65534) / 65535)) + 7; }

// Room for the zlib stream of a chunk of m elements in planes.
size_t stream_bound(size_t element_size, size_t m) {
    return 16 + element_size * (m + 5 * (m / 65535 + 1) + 64 + 8);
}

}  // namespace

// The zlib stream of n bytes in planes of m, each plane a block or blocks of
// its own. Planes of one byte value are runs, all such planes in a row in
// one block. The others are searched for matches, except in `noisy` columns:
// there a plane that looks random is stored, and one of many byte values
// (nothing to find further back) or of very few (runs and the odd other
// byte, where matches from further back cost more than they save) is
// literals and runs, or literals alone when it has many values and few runs.
// A plane's block is stored when its Huffman code is no smaller. Returns
// its size.
size_t chunk_writer::encoder::planes(const unsigned char *in, size_t n, size_t m, bool noisy, buffer &out) {
    uint32_t *tokens = tokens_.get();
    bit_writer w(out);
    w.reserve(2);
    w.put(0x78, 8);  // deflate, 32 KiB window
    w.put(0x01, 8);  // fastest; header check bits
    const auto put_block = [&](const block_code &block, size_t k) {
        w.reserve(block.bits / 8 + 16);
        block.put(w, tokens, k);
    };
    // The constant planes before this one: their tokens, and the run they end with.
    size_t runs = 0, run = 0;
    unsigned char run_byte = 0;
    const auto put_runs = [&] {
        if (run) runs += run_of(run_byte, run, tokens + runs);
        if (runs) put_block(block_code(tokens, runs), runs);
        runs = run = 0;
    };
    for (size_t at = 0; at < n; at += m) {
        const unsigned char *p = in + at;
        if (constant(p, m)) {
            if (run && run_byte != p[0]) {
                runs += run_of(run_byte, run, tokens + runs);
                run = 0;
            }
            run_byte = p[0];
            run += m;
            continue;
        }
        put_runs();
        const double bits = noisy ? entropy(p, m) : 0;
        if (bits >= 7) {
            put_stored(w, p, m, false);
            continue;
        }
        size_t k = 0;
        symbol_counts counts;
        if (bits >= 4.5 && in_runs(p, m) < m / 32) {
            // Many byte values and few runs: the bytes are the block.
            for (size_t i = 0; i < m; ++i) counts.literal(i, p[i]);
            const block_code block(counts);
            if (block.bits < stored_bits(m)) {
                w.reserve(block.bits / 8 + 16);
                block.put_literals(w, p, m);
            } else {
                put_stored(w, p, m, false);
            }
            continue;
        }
        if (noisy && (bits < 3 || bits >= 4.5)) {
            k = run_tokens(p, m, tokens, counts);
        } else {
            if (base_ > UINT32_MAX - m) {
                std::fill(heads_.begin(), heads_.end(), 0);
                base_ = 1;
            }
            k = match_tokens(p, m, tokens, counts, heads_.data(), base_);
            base_ += static_cast<uint32_t>(m);
        }
        const block_code block(counts);
        if (block.bits < stored_bits(m))
            put_block(block, k);
        else
            put_stored(w, p, m, false);
    }
    put_runs();
    put_stored_head(w, 0, true);
    const uint32_t adler = libdeflate_adler32(1, in, n);
    const unsigned char be[4] = {static_cast<unsigned char>(adler >> 24),
                                 static_cast<unsigned char>(adler >> 16),
                                 static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
    w.bytes(be, 4);
    return w.size();
}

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

#if defined(__SSE2__)
// The same sixteen elements at a time in S registers (S of 4 or 8): each
// round of unpacking pairs of registers moves one bit of a byte's place
// from its register to its position in it, and four rounds put byte b of
// the sixteen in register b.
template <size_t S>
void shuffle_sse2(const unsigned char *in, size_t m, unsigned char *out) {
    size_t i = 0;
    for (; i + 16 <= m; i += 16) {
        __m128i r[S], t[S];
        for (size_t k = 0; k < S; ++k)
            r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i * S + 16 * k));
        for (int round = 0; round < 4; ++round) {
            for (size_t k = 0; k < S / 2; ++k) {
                t[2 * k] = _mm_unpacklo_epi8(r[k], r[k + S / 2]);
                t[2 * k + 1] = _mm_unpackhi_epi8(r[k], r[k + S / 2]);
            }
            for (size_t k = 0; k < S; ++k) r[k] = t[k];
        }
        for (size_t b = 0; b < S; ++b) _mm_storeu_si128(reinterpret_cast<__m128i *>(out + b * m + i), r[b]);
    }
    for (; i < m; ++i)
        for (size_t b = 0; b < S; ++b) out[b * m + i] = in[i * S + b];
}
#endif

void chunk_writer::buffer::reserve(size_t n, size_t keep) {
    if (n <= size) return;
    std::unique_ptr<unsigned char[]> more(new unsigned char[n]);  // pages touched as they are written
    if (keep) std::memcpy(more.get(), data.get(), keep);
    data = std::move(more);
    size = n;
}

void chunk_writer::encoder::prepare(const variable &v, size_t staged) {
    const size_t bytes = v.chunk_elements * v.element_size;
    chunk_.reserve(bytes);
    if (staging_.size() < staged) staging_.resize(staged);
    staged_.resize(staging_.size());
    for (size_t i = 0; i < staged; ++i) {
        staging_[i].reserve(bytes);
        staged_[i] = staging_[i].data.get();
    }
    shuffled_.reserve(bytes);
    if (tokens_size_ < bytes) {
        tokens_.reset(new uint32_t[bytes]);  // only what the planes use is touched
        tokens_size_ = bytes;
    }
    if (heads_.empty()) heads_.assign(size_t{1} << HASH_BITS, 0);
}

size_t chunk_writer::encoder::encode(const variable &v, const void *data, size_t n, buffer &out) {
    prepare(v);  // nothing to do once the writer has
    const size_t bytes = v.chunk_elements * v.element_size;
    // A chunk is whole in the file, the last one too: pad it with zeros.
    const unsigned char *in = static_cast<const unsigned char *>(data);
    if (n < v.chunk_elements) {
        std::memcpy(chunk_.data.get(), data, n * v.element_size);
        std::memset(chunk_.data.get() + n * v.element_size, 0, bytes - n * v.element_size);
        in = chunk_.data.get();
    }
    const bool planes = v.shuffle && v.element_size > 1;
    if (planes) {
        unsigned char *shuffled = shuffled_.data.get();
        const size_t s = v.element_size, m = v.chunk_elements;
#if defined(__SSE2__)
        if (s == 8)
            shuffle_sse2<8>(in, m, shuffled);
        else if (s == 4)
            shuffle_sse2<4>(in, m, shuffled);
#else
        if (s == 8)
            shuffle_words<uint64_t>(in, m, shuffled);
        else if (s == 4)
            shuffle_words<uint32_t>(in, m, shuffled);
#endif
        else
            for (size_t b = 0; b < s; ++b)
                for (size_t i = 0; i < m; ++i) shuffled[b * m + i] = in[i * s + b];
        return this->planes(shuffled, bytes, m, v.noisy, out);
    }
    libdeflate_compressor *&c = compressors_[v.level];
    if (!c) c = libdeflate_alloc_compressor(v.level);
    if (!c) return 0;
    out.reserve(libdeflate_zlib_compress_bound(c, bytes));
    return libdeflate_zlib_compress(c, in, bytes, out.data.get(), out.size);
}

void chunk_writer::store(const variable &v, size_t chunk, const unsigned char *stream, size_t size) {
    const hsize_t offset = static_cast<hsize_t>(chunk) * v.chunk_elements;
    check_h5(H5Dwrite_chunk(v.dataset, H5P_DEFAULT, 0, &offset, size, stream), "writing the bins");
}

void chunk_writer::write(size_t var, size_t chunk, const void *data, size_t n) {
    write({{var, chunk, data, n}}, 1);
}

void chunk_writer::write(const std::vector<chunk_job> &jobs, unsigned threads) {
    write(jobs, filler(), threads);
}

void chunk_writer::write(const std::vector<chunk_job> &jobs, const filler &fill, unsigned threads) {
    std::vector<char> used(vars_.size(), 0);
    // Jobs filled together, each by its first: one past its last.
    std::vector<size_t> unit_end(jobs.size());
    size_t units = 0, largest = 1;
    for (size_t k = jobs.size(); k-- > 0;) {
        vars_.at(jobs[k].var);  // throws for a variable not opened
        used[jobs[k].var] = 1;
        unit_end[k] = fill && k + 1 < jobs.size() && jobs[k + 1].with_previous ? unit_end[k + 1] : k + 1;
        largest = std::max(largest, unit_end[k] - k);
        units += k == 0 || !fill || !jobs[k].with_previous;
    }
    if (jobs.empty()) return;
    const size_t workers = std::max<size_t>(1, std::min<size_t>(threads, units));
    // Streams of the jobs compressed but not yet stored, job k's at k % ring:
    // room for every thread's fill and the one after it.
    const size_t ring = std::min(jobs.size(), (workers + 1) * largest);
    if (streams_.size() < ring) streams_.resize(ring);
    if (sizes_.size() < ring) sizes_.resize(ring);
    while (encoders_.size() < workers) encoders_.emplace_back(new encoder);
    // Every buffer the threads need, allocated here.
    size_t bound = 0;
    for (size_t var = 0; var < vars_.size(); ++var) {
        if (!used[var]) continue;
        const variable &v = vars_[var];
        if (v.shuffle && v.element_size > 1)
            bound = std::max(bound, stream_bound(v.element_size, v.chunk_elements));
        for (size_t t = 0; t < workers; ++t) encoders_[t]->prepare(v, fill ? largest : 0);
    }
    for (size_t r = 0; r < ring; ++r) streams_[r].reserve(bound);

    // Fills are taken in order by whichever thread is free; this one stores
    // the jobs in order, compressing a fill itself whenever the next job to
    // store is not done yet. Nothing leaves a thread: the first failure is
    // kept, and every thread stops taking work.
    std::mutex mutex;
    std::condition_variable taken, done;
    size_t next = 0, stored = 0;
    std::vector<char> finished(jobs.size(), 0);
    bool stop = false;
    std::exception_ptr failure;
    const auto fail = [&](std::exception_ptr e) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure) failure = e;
            stop = true;
        }
        taken.notify_all();
        done.notify_all();
    };
    const auto compress = [&](encoder &e, size_t first) {
        try {
            void *const *out = e.staging();
            const size_t count = unit_end[first] - first;
            if (fill) fill(first, count, out);
            for (size_t k = first; k < first + count; ++k) {
                const chunk_job &j = jobs[k];
                const void *data = fill ? out[k - first] : j.data;
                if (!(sizes_[k % ring] = e.encode(vars_[j.var], data, j.n, streams_[k % ring])))
                    throw error("compressing a chunk failed");
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    finished[k] = 1;
                }
                done.notify_one();
            }
        } catch (...) {
            fail(std::current_exception());
        }
    };
    // The next fill when its streams have room; jobs.size() for none.
    const auto take = [&]() -> size_t {
        if (stop || next >= jobs.size() || unit_end[next] > stored + ring) return jobs.size();
        const size_t k = next;
        next = unit_end[k];
        if (next == jobs.size()) taken.notify_all();  // those waiting for room stop waiting
        return k;
    };
    const std::function<void(size_t)> run = [&](size_t t) {
        if (t >= workers) return;
        encoder &e = *encoders_[t];
        if (t > 0) {
            for (;;) {
                size_t k;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    taken.wait(
                        lock, [&] { return stop || next >= jobs.size() || unit_end[next] <= stored + ring; });
                    if ((k = take()) == jobs.size()) return;
                }
                compress(e, k);
            }
        }
        try {
            for (size_t k = 0; k < jobs.size(); ++k) {
                for (;;) {
                    std::unique_lock<std::mutex> lock(mutex);
                    if (stop) return;
                    if (finished[k]) break;
                    const size_t mine = take();
                    if (mine == jobs.size()) {
                        done.wait(lock);
                        continue;
                    }
                    lock.unlock();
                    compress(e, mine);
                }
                store(vars_[jobs[k].var], jobs[k].chunk, streams_[k % ring].data.get(), sizes_[k % ring]);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++stored;
                }
                taken.notify_one();
            }
        } catch (...) {
            fail(std::current_exception());
        }
    };
    if (workers > 1 && !pool_) pool_.reset(new pool);
    if (pool_) pool_->grow(workers - 1);
    if (workers > 1 && pool_ && pool_->size() > 0)
        pool_->run(run);
    else
        run(0);
    if (failure) std::rethrow_exception(failure);
}

chunk_writer::coder::coder() : encoder_(new encoder) {}

chunk_writer::coder::~coder() = default;

std::vector<unsigned char> chunk_writer::coder::encode(const void *data, size_t n, size_t element_size,
                                                       size_t chunk_elements, bool shuffle, bool noisy,
                                                       int level) {
    if (chunk_elements == 0 || n > chunk_elements || level < 0 || level > 9) return {};
    const variable v{-1, element_size, chunk_elements, shuffle, level, noisy};
    const size_t size = encoder_->encode(v, data, n, out_);
    return std::vector<unsigned char>(out_.data.get(), out_.data.get() + size);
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
