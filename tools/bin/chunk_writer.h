// Writing the chunks of a netCDF4 file's 1-D variables compressed here and
// stored through HDF5 as they are: zlib at deflate level 1 was a quarter of
// a binning run. Shuffled chunks are coded a byte plane at a time by a
// deflate block coder of our own (runs, a cheap match search, Huffman codes
// of each plane), others by libdeflate; either way a standard zlib stream.
// The variables are defined through netCDF-C as usual (chunked, shuffle and
// deflate), so the file stays the netCDF4 file every reader opens; only
// their contents take this way in.
#ifndef L2SWATH_TOOLS_BIN_CHUNK_WRITER_H
#define L2SWATH_TOOLS_BIN_CHUNK_WRITER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct libdeflate_compressor;

namespace l2bin {

class chunk_writer {
   public:
    // Opens a closed netCDF4 file for writing and sets its unlimited
    // dimension `dimension` (and every variable along it that is opened
    // below) to `length`. Throws error on failure.
    chunk_writer(const std::string &path, const char *dimension, size_t length);
    ~chunk_writer();
    chunk_writer(const chunk_writer &) = delete;
    chunk_writer &operator=(const chunk_writer &) = delete;

    // A 1-D chunked variable along the dimension, deflated, perhaps shuffled
    // first; its elements `element_size` bytes. `noisy`: sums of measured
    // values, whose shuffled bytes are as good as random or have nothing to
    // find further back, so they are stored or coded as literals and runs
    // rather than searched for matches (in sequences such as bin numbers the
    // search finds them, however random each byte looks). Returns its
    // number for write. Throws error for a variable of any other layout.
    size_t open(const std::string &name, size_t element_size, bool noisy = false);
    // Chunk `chunk` of a variable from `n` elements at `data` (n below the
    // chunk size only for the last). Throws error on failure.
    void write(size_t var, size_t chunk, const void *data, size_t n);

    struct chunk_job {
        size_t var, chunk;
        const void *data;
        size_t n;
        bool with_previous = false;  // filled together with the job before it (below)
    };
    // The same for several chunks, compressed on up to `threads` threads
    // and stored in order from this one (HDF5 is called from no other)
    // while the others compress the next ones.
    void write(const std::vector<chunk_job> &jobs, unsigned threads);
    // The same with elements made where they are compressed: each job and
    // those with_previous after it are one fill, fill(first, count, out)
    // putting job first + i's n elements at out[i] (their data unused), so
    // that what they share is read once. Called on any of the threads, for
    // one fill at a time on each.
    using filler = std::function<void(size_t first, size_t count, void *const *out)>;
    void write(const std::vector<chunk_job> &jobs, const filler &fill, unsigned threads);
    // Closes the file; throws error on failure.
    void close();

    // Chunks coded as write codes them, without a file (below).
    class coder;

    // Bytes that are neither cleared nor filled when they grow. The writer
    // sizes every thread's buffers on its own thread before the others
    // start: a thread that allocates gets an arena of its own, and each time
    // that grows, every thread's TLB is flushed.
    struct buffer {
        std::unique_ptr<unsigned char[]> data;
        size_t size = 0;
        // At least n bytes, the first `keep` kept.
        void reserve(size_t n, size_t keep = 0);
    };

   private:
    struct variable {
        int64_t dataset;
        size_t element_size, chunk_elements;
        bool shuffle;
        int level;
        bool noisy;
    };
    // What one thread compresses chunks with.
    class encoder {
       public:
        encoder() = default;
        ~encoder();
        encoder(const encoder &) = delete;
        encoder &operator=(const encoder &) = delete;
        // Buffers for chunks of variables like v, and `staged` chunks of them to fill.
        void prepare(const variable &v, size_t staged = 0);
        // Where a fill puts the elements of its jobs (`staged` of them at most).
        void *const *staging() const { return staged_.data(); }
        // The zlib stream of a chunk from the start of `out`; its size, 0 on failure.
        size_t encode(const variable &v, const void *data, size_t n, buffer &out);

       private:
        size_t planes(const unsigned char *in, size_t n, size_t m, bool noisy, buffer &out);

        libdeflate_compressor *compressors_[10] = {};  // by deflate level
        buffer chunk_, shuffled_;
        std::vector<buffer> staging_;
        std::vector<void *> staged_;          // their data
        std::unique_ptr<uint32_t[]> tokens_;  // of a plane, or of the runs of several
        size_t tokens_size_ = 0;
        std::vector<uint32_t> heads_;  // of the match search
        uint32_t base_ = 1;            // where the search's entries of this plane start
    };
    void store(const variable &v, size_t chunk, const unsigned char *stream, size_t size);
    // Threads kept for the writer's life: creating them for every batch
    // cost more than some of the chunks they compress.
    class pool;

    int64_t file_ = -1;
    size_t length_;
    std::vector<variable> vars_;
    std::vector<std::unique_ptr<encoder>> encoders_;  // [0] for this thread
    std::vector<buffer> streams_;  // of the jobs between the one stored next and those compressed
    std::vector<size_t> sizes_;
    std::unique_ptr<pool> pool_;
};

// For the tests and the fuzz target of the coder: one encoder kept from
// chunk to chunk, as a writer's thread keeps its own.
class chunk_writer::coder {
   public:
    coder();
    ~coder();
    coder(const coder &) = delete;
    coder &operator=(const coder &) = delete;
    // The zlib stream of a chunk of `chunk_elements` elements of
    // `element_size` bytes, the n (at most chunk_elements) at data and then
    // zeros, of a variable shuffled or not, at deflate `level` (0 to 9);
    // empty on failure.
    std::vector<unsigned char> encode(const void *data, size_t n, size_t element_size, size_t chunk_elements,
                                      bool shuffle, bool noisy, int level = 1);

   private:
    std::unique_ptr<encoder> encoder_;
    buffer out_;
};

}  // namespace l2bin

#endif
