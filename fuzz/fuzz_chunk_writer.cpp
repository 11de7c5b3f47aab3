// libFuzzer target for the binned file's deflate coder (chunk_writer's
// planes and block coder; libdeflate for chunks not shuffled): up to three
// columns cut into chunks, every chunk coded by one coder as a writer's
// thread codes them and inflated by zlib, which must give back the chunk's
// bytes (padded, shuffled) from one whole zlib stream. Through a file each
// execution took some 30 ms (HDF5 and netCDF opens under the sanitizers);
// the file path is the tests' (BinFile.* in tests/test_bin_accumulate.cpp).
//
// Input: the chunk size, the length, whether the columns' chunks
// interleave, the columns (element size, shuffle, noisy, deflate level),
// then a program that makes the bytes, plane by plane (byte k of every
// element): literals, runs, copies from a distance (near, about the 32 KiB
// window, from earlier planes), few values in runs, random bytes of some
// bits, arithmetic sequences, patterns with the odd byte changed. What the
// program leaves unmade repeats what it made.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chunk_writer.h"
#include "input_bytes.h"

namespace {

using l2fuzz::bytes;

// A length of up to about 70000 bytes, short ones the likelier.
size_t length_of(bytes &in) {
    const uint8_t b = in.take();
    if (b < 128) return 1 + b;
    if (b < 224) return 1 + (static_cast<size_t>(b - 128) << 8 | in.take());
    return 1 + (static_cast<size_t>(b - 224) << 16 | in.take16()) % 70000;
}

// A distance back: short, around the window's 32768, or anywhere.
size_t distance_of(bytes &in) {
    const uint8_t b = in.take();
    if (b < 128) return 1 + b % 64;
    if (b < 192) return 32768 - 32 + (b - 128);
    return 1 + in.take24() % 140000;
}

uint64_t mix(uint64_t &s) {  // splitmix64
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The program's bytes into out (all of it).
void make(bytes &in, std::vector<unsigned char> &out) {
    size_t at = 0;
    const size_t total = out.size();
    while (at < total && in.n > 0) {
        const uint8_t op = in.take();
        size_t len = std::min(length_of(in), total - at);
        switch (op % 8) {
            case 0:  // literals from the input
                len = std::min(len, in.n);
                std::memcpy(&out[at], in.p, len);
                in.p += len;
                in.n -= len;
                break;
            case 1: {  // a run
                std::fill_n(&out[at], len, in.take());
                break;
            }
            case 2: {  // a copy from further back, overlapping or not
                const size_t d = distance_of(in);
                if (d > at) {
                    std::fill_n(&out[at], len, static_cast<unsigned char>(d));
                } else {
                    for (size_t i = 0; i < len; ++i) out[at + i] = out[at + i - d];
                }
                break;
            }
            case 3: {  // few values, in runs of some length
                unsigned char values[4];
                const size_t k = 2 + in.take() % 3;
                for (size_t v = 0; v < k; ++v) values[v] = in.take();
                const size_t stay = 1 + in.take() % 16;
                uint64_t s = in.take();
                unsigned char now = values[0];
                for (size_t i = 0; i < len; ++i) {
                    if (i % stay == 0) now = values[mix(s) % k];
                    out[at + i] = now;
                }
                break;
            }
            case 4: {  // random bytes, of up to all 8 bits
                const unsigned bits = 1 + in.take() % 8;
                uint64_t s = in.take16();
                const unsigned char base = in.take();
                for (size_t i = 0; i < len; ++i)
                    out[at + i] = static_cast<unsigned char>(base + (mix(s) >> (64 - bits)));
                break;
            }
            case 5: {  // an arithmetic sequence, as the low bytes of bin numbers
                unsigned char x = in.take();
                const unsigned char step = in.take();
                for (size_t i = 0; i < len; ++i, x = static_cast<unsigned char>(x + step)) out[at + i] = x;
                break;
            }
            case 6: {  // the copy of a pattern with the odd byte changed
                const size_t d = distance_of(in), every = 1 + in.take();
                const unsigned char change = in.take();
                for (size_t i = 0; i < len; ++i) {
                    const unsigned char was = d > at + i ? 0 : out[at + i - d];
                    out[at + i] = (i + 1) % every == 0 ? static_cast<unsigned char>(was ^ change) : was;
                }
                break;
            }
            default: {  // bytes that repeat their neighbours now and then
                uint64_t s = in.take();
                const unsigned odds = in.take();
                for (size_t i = 0; i < len; ++i) {
                    const uint64_t r = mix(s);
                    out[at + i] = at + i > 0 && (r & 0xFF) < odds ? out[at + i - 1]
                                                                  : static_cast<unsigned char>(r >> 8);
                }
                break;
            }
        }
        at += len;
    }
    // The rest repeats what was made.
    for (size_t i = at; i < total; ++i) out[i] = at ? out[i - at] : 0;
}

void fail(const std::string &what) {
    std::fprintf(stderr, "fuzz_chunk_writer: %s\n", what.c_str());
    std::abort();
}

struct column {
    size_t size, chunk;
    bool shuffle, noisy;
    int level;
    size_t planes;                    // where its planes start
    std::vector<unsigned char> data;  // elements in order
    std::string describe(size_t n) const {
        return std::to_string(size) + "-byte elements, shuffle " + std::to_string(shuffle) + ", noisy " +
               std::to_string(noisy) + ", level " + std::to_string(level) + ", chunks of " +
               std::to_string(chunk) + ", length " + std::to_string(n);
    }
};

// The chunk as the file holds it before deflate: padded with zeros, and
// shuffled (byte k of every element together, a part of each plane of the
// n elements at `planes`) when the variable is.
void expected(const column &c, const unsigned char *planes, size_t n, size_t first, size_t m,
              std::vector<unsigned char> &out) {
    out.assign(c.chunk * c.size, 0);
    if (c.shuffle)
        for (size_t b = 0; b < c.size; ++b) std::memcpy(&out[b * c.chunk], planes + b * n + first, m);
    else
        std::memcpy(out.data(), &c.data[first * c.size], m * c.size);
}

// The stream inflated by zlib: one whole zlib stream, nothing after it.
void check_stream(const std::vector<unsigned char> &stream, const std::vector<unsigned char> &want,
                  const std::string &what) {
    std::vector<unsigned char> back(want.size() + 1);
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) fail("inflateInit failed");
    z.next_in = const_cast<unsigned char *>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = back.data();
    z.avail_out = static_cast<uInt>(back.size());
    const int status = inflate(&z, Z_FINISH);
    const size_t out = z.total_out, left = z.avail_in;
    const std::string message = z.msg ? z.msg : "";
    inflateEnd(&z);
    if (status != Z_STREAM_END)
        fail(what + ": inflate returned " + std::to_string(status) + " (" + message + ") after " +
             std::to_string(out) + " of " + std::to_string(want.size()) + " bytes");
    if (left) fail(what + ": " + std::to_string(left) + " bytes after the stream");
    if (out != want.size())
        fail(what + ": " + std::to_string(out) + " bytes inflated, not " + std::to_string(want.size()));
    back.resize(out);
    if (back != want) {
        const size_t at =
            static_cast<size_t>(std::mismatch(back.begin(), back.end(), want.begin()).first - back.begin());
        fail(what + ": byte " + std::to_string(at) + " of the inflated chunk differs");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bytes in{data, size};
    // Every column's chunks of one size, as in a binned file: the binner's
    // 32768 elements, or from one element to a little more than a stored
    // block's 65535 bytes a plane.
    const uint8_t c0 = in.take();
    const size_t chunk = c0 < 32    ? 32768
                         : c0 < 160 ? 1 + (static_cast<size_t>(c0 - 32) << 8 | in.take())
                                    : 1 + (static_cast<size_t>(c0 - 160) << 16 | in.take16()) % 72000;
    // Few elements or thousands, up to 100000.
    const uint8_t scale = in.take();
    size_t n = scale < 64    ? 1 + scale
               : scale < 192 ? 1 + (static_cast<size_t>(scale - 64) << 8 | in.take())
                             : 1 + (static_cast<size_t>(scale - 192) << 16 | in.take16()) % 100000;
    const uint8_t how = in.take();
    const size_t n_columns = 1 + how % 3;
    const bool interleaved = how / 3 % 2;  // chunk k of every column, then k + 1, as the binner writes them
    std::vector<column> columns(n_columns);
    for (column &c : columns) {
        const uint8_t kind = in.take();
        c.size = size_t{1} << (kind & 3);
        c.shuffle = !(kind & 4);
        c.noisy = kind & 8;
        c.level = kind >> 4 == 15 ? in.take() % 10 : 1;
        c.chunk = chunk;
    }
    // What is coded, whole chunks, takes the time: 16 chunks and 128 KiB at
    // most, or one chunk of one column when a chunk of all is over 256 KiB.
    size_t width = 0;
    for (const column &c : columns) width += c.size;
    if (chunk * width > size_t{256} << 10) {
        columns.resize(1);
        width = columns[0].size;
    }
    n = std::min(n, std::min<size_t>(16, std::max<size_t>(1, (size_t{128} << 10) / (chunk * width))) * chunk);
    // The planes, one after another, then the elements from them.
    std::vector<unsigned char> planes;
    {
        size_t total = 0;
        for (const column &c : columns) total += n * c.size;
        planes.resize(total);
        make(in, planes);
    }
    for (size_t at = 0, v = 0; v < columns.size(); at += n * columns[v].size, ++v) {
        column &c = columns[v];
        c.planes = at;
        c.data.resize(n * c.size);
        for (size_t b = 0; b < c.size; ++b)
            for (size_t i = 0; i < n; ++i) c.data[i * c.size + b] = planes[at + b * n + i];
    }

    // Every chunk by one coder, as one of the writer's threads codes them.
    l2bin::chunk_writer::coder coder;
    std::vector<unsigned char> want;
    const auto code = [&](size_t v, size_t k) {
        const column &c = columns[v];
        const size_t first = k * c.chunk;
        if (first >= n) return;
        const size_t m = std::min(c.chunk, n - first);
        const std::vector<unsigned char> stream =
            coder.encode(&c.data[first * c.size], m, c.size, c.chunk, c.shuffle, c.noisy, c.level);
        const std::string what =
            "column " + std::to_string(v) + " (" + c.describe(n) + "), chunk " + std::to_string(k);
        if (stream.empty()) fail(what + ": the coder failed");
        expected(c, &planes[c.planes], n, first, m, want);
        check_stream(stream, want, what);
    };
    const size_t most = (n + chunk - 1) / chunk;
    if (interleaved) {
        for (size_t k = 0; k < most; ++k)
            for (size_t v = 0; v < columns.size(); ++v) code(v, k);
    } else {
        for (size_t v = 0; v < columns.size(); ++v)
            for (size_t k = 0; k < most; ++k) code(v, k);
    }
    return 0;
}
