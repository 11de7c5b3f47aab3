// Our decoder for the chunked and contiguous storage of HDF5 data sets (the
// storage of netCDF4 variables): it locates a request's chunks, reads their
// raw bytes, inflates, unshuffles and byte-swaps them and copies the requested
// hyperslab into the caller's buffer in the stored type. It serves only the
// layouts it decodes exactly as HDF5 does; a read that meets anything
// inconsistent returns false, and the caller reads through the library.
//
// Nothing here knows of HDF5 or netCDF: the chunk index and the file are
// behind `source` (hdf5_view.h gives the real one).
#ifndef L2SWATH_PLATFORM_CHUNKS_DECODER_H
#define L2SWATH_PLATFORM_CHUNKS_DECODER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "chunks/pool.h"

namespace l2::chunks {

constexpr int MAX_RANK = 3;

// Decoded bytes of one chunk, of one row of chunks (what a reader keeps
// between reads), and chunks of one variable, at most.
constexpr uint64_t MAX_CHUNK_BYTES = uint64_t(256) << 20;
constexpr uint64_t MAX_ROW_BYTES = uint64_t(64) << 20;
constexpr uint64_t MAX_CHUNKS = uint64_t(1) << 20;

// Where a chunk is stored; a chunk never written is not allocated.
struct chunk_loc {
    uint64_t addr = 0;
    uint64_t size = 0;  // stored bytes
    uint32_t mask = 0;  // bit i set: filter i of the pipeline was skipped
    bool allocated = false;
};

// Working buffers of one decode thread (decoder.cpp).
struct scratch;

// The storage of one data set as the decoder needs it.
struct layout {
    int rank = 0;       // 1 to MAX_RANK
    size_t elem = 0;    // 1, 2, 4 or 8 bytes per value
    bool swap = false;  // stored in the other byte order than ours
    bool contiguous = false;
    uint64_t addr = 0;       // contiguous: where the values start
    bool allocated = false;  // contiguous: storage exists (else all fill)
    uint64_t dims[MAX_RANK] = {};
    uint64_t chunk[MAX_RANK] = {};  // chunked only
    int shuffle_at = -1;            // positions in the filter pipeline, -1 when absent
    int deflate_at = -1;
    bool has_fill = true;        // false: storage never written is HDF5's to read
    unsigned char fill[8] = {};  // one value in our byte order
};

// The chunk index and the file's bytes.
class source {
   public:
    virtual ~source() = default;
    // The chunk whose first value is at `first` (element coordinates, one
    // per dimension of the data set).
    virtual bool locate(const uint64_t *first, chunk_loc *out) = 0;
    // Exactly n bytes at addr; false for anything short or outside the file.
    // Called from the decode threads, several at once: pure reads only.
    virtual bool fetch(uint64_t addr, size_t n, unsigned char *out) = 0;
    // Lets go of what the source holds open in the library (it comes back
    // when a look-up needs it).
    virtual void release() {}
};

// What the decoders did since the process started (tests, benchmarks).
struct counters {
    uint64_t reads = 0;    // requests served
    uint64_t retries = 0;  // requests handed back: an inconsistent chunk, storage without fill
    uint64_t chunks = 0;   // chunks decoded (fill and kept chunks not counted)
};
const counters &decoder_counters();

// Whether variables selected from now on are decoded by us; on by default.
// For tests that compare with the library's own path.
void set_decoder_enabled(bool on);
bool decoder_enabled();

class reader {
   public:
    // nullptr when the layout is outside what we decode or too big to keep a
    // row of chunks.
    static std::unique_ptr<reader> make(const layout &l, std::unique_ptr<source> src);
    // Waits for chunks of its own still decoded ahead.
    ~reader();

    // The hyperslab start/count (one entry per dimension) into dest, values
    // contiguous in the stored type. False when the request is outside the
    // data set or a chunk is inconsistent; dest may then be partly written.
    bool read(const size_t *start, const size_t *count, void *dest);

    // The same read left for run_gathered, which decodes the chunks of all
    // gathered reads together; without dest it only decodes the chunks that
    // the reads of single rows after it will copy from. False when nothing
    // was gathered (outside the data set, a chunk index that fails, this
    // reader gathered already): the caller reads as usual.
    // With rows, a read into dest of more than one chunk row may be handed
    // out as it lands: run_gathered returns once its first row is whole, and
    // the rest is decoded in flight (arrive).
    bool gather(const size_t *start, const size_t *count, void *dest, bool rows = false);
    // Whether the last gathered read delivered all its values (after
    // run_gathered); otherwise its caller reads it again as usual.
    bool gathered_ok() const { return gathered_ok_; }
    // How many of its rows, from the first on, it delivered so far.
    uint64_t gathered_rows() const { return gathered_rows_; }

    // For a read handed out as it lands, of this start, count (rows aside)
    // and dest: how many of its rows from the first on are whole once `row`
    // is, waiting for those up to it. -1 when a chunk up to `row` failed
    // (asked again, the same): its caller reads it again as usual. 0 when it
    // is no such read, or `row` is outside it. Apart from a row delivered,
    // nothing is written into dest any more afterwards.
    int64_t arrive(const size_t *start, const size_t *count, const void *dest, uint64_t row);

    // Where a read of start/count would copy its values from, when they are
    // one contiguous run of a kept chunk; valid until the next call on this
    // reader. nullptr otherwise.
    const unsigned char *held(const size_t *start, const size_t *count);

    // See source::release.
    void release() { src_->release(); }

   private:
    // Chunks of a request gathered before they are decoded together (on the
    // decode threads, pool.h), at most this many at a time.
    static constexpr size_t MAX_TASKS = 256;

    // A request in padded coordinates, and one chunk's part of it.
    struct request {
        const uint64_t *st, *ct;
        unsigned char *dest;
    };
    struct chunk_task {
        chunk_loc loc;                        // not allocated: the part is fill
        const unsigned char *kept = nullptr;  // decoded already: copied from here
        unsigned char *to = nullptr;          // where it is decoded; nullptr: the thread's scratch
        bool in_place = false;                // `to` is its block of dest: nothing to copy
        uint64_t slot = UINT64_MAX;           // the kept chunk it decodes
        uint64_t first[MAX_RANK] = {}, b[MAX_RANK] = {}, e[MAX_RANK] = {};  // chunk origin, part
        size_t seq = 0;  // handed out as it lands: its place in the run
        bool ok = false;
    };

    // A chunk row decoded ahead of the reads, in flight in the lane of the
    // same index (pool.h) until it lands.
    struct ahead_row {
        uint64_t row = UINT64_MAX;
        std::vector<std::unique_ptr<unsigned char[]>> chunks;
        std::vector<unsigned char> valid;
        std::vector<chunk_task> tasks;  // gathered for the lane's next flight, or in flight
        bool flying = false;
    };

    friend void run_gathered();
    friend void launch(unsigned lane);
    friend void land_ahead(unsigned lane);
    friend void drop_handed_out();
    static void fly(void *lane, size_t task, unsigned worker);
    static void hand_out(void *, size_t task, unsigned worker);
    static void start_handing_out();

    reader(const layout &l, std::unique_ptr<source> src);
    bool request_of(const size_t *start, const size_t *count);
    request current() const { return {st_, ct_, dest_}; }
    bool read3(unsigned char *dest, bool later);
    bool locate(uint64_t linear, const uint64_t *first, chunk_loc *out);
    bool decode(const chunk_loc &loc, unsigned char *out, scratch *w);
    void run(chunk_task &t, const request &q, scratch *w);
    bool flush();
    bool settle(bool ran);
    void landed(const chunk_task &t);
    bool spans_chunk_rows() const;
    int64_t arrive_at(uint64_t row);
    void end_handout();
    bool gather_ahead(unsigned set, uint64_t row, const uint64_t *lo, const uint64_t *hi);
    void land_for(const uint64_t *lo, const uint64_t *hi);
    void ahead_of(uint64_t row, bool backwards, const uint64_t *lo, const uint64_t *hi);

    layout l_;          // dimensions padded to MAX_RANK at the front
    int row_axis_ = 0;  // the data set's first dimension within the padded ones
    uint64_t nchunks_[MAX_RANK] = {};
    uint64_t chunk_bytes_ = 0;
    std::unique_ptr<source> src_;
    std::vector<chunk_loc> index_;
    std::vector<unsigned char> known_;

    // The decoded chunks of one row of chunks along the first dimension that
    // a read used only in part, so that the next rows (or the ones before,
    // read backwards) need not decode them again.
    uint64_t kept_row_ = UINT64_MAX;
    std::vector<std::unique_ptr<unsigned char[]>> kept_;
    std::vector<unsigned char> kept_valid_;
    // With decode threads, single-row reads that decode a chunk row, or
    // reach one decoded ahead, have the next two in the direction of reading
    // decoded on the other threads while the caller copies rows out of this
    // one: a chunk row alone has about as many chunks as threads, and its
    // largest chunk takes longer than the caller's copies of a row. A read
    // that reaches a row in flight waits for it (its lane) first.
    ahead_row ahead_[FLIGHT_LANES];

    // The request being read (padded coordinates) and its tasks.
    uint64_t st_[MAX_RANK] = {}, ct_[MAX_RANK] = {};
    unsigned char *dest_ = nullptr;
    std::vector<chunk_task> tasks_;
    bool gathered_ = false, gathered_ok_ = false;
    uint64_t gathered_rows_ = 0;

    // A read handed out as it lands (RUN_LANE): its tasks stay in tasks_,
    // in row order, those before cursor_ landed and counted; the request
    // stays as it is until the read ends. failed_: it ended at a chunk that
    // failed, and arrive says so for the same read again.
    bool rows_wanted_ = false, handing_out_ = false, failed_ = false;
    size_t cursor_ = 0;
    uint64_t run_ = 0;  // the run it is in flight in
};

// Decodes the chunks of every gathered read, on the decode threads; then
// starts decoding the chunk rows gathered ahead, which stay in flight.
void run_gathered();
// Waits for the chunk rows in flight in a lane, or in every lane; what they
// decoded is kept.
void land_ahead(unsigned lane);
void land_ahead();
// Waits for every read handed out as it lands and ends it; afterwards
// nothing is written into their destinations.
void drop_handed_out();

// One chunk's stored bytes into its decoded values (chunk_bytes of them):
// the filters of the layout that the mask leaves active, undone in reverse
// order, then the byte order. The fuzz target's entry; false when the bytes
// do not decode to exactly chunk_bytes.
bool decode_chunk(const layout &l, uint32_t mask, const unsigned char *raw, size_t raw_size,
                  unsigned char *out, size_t chunk_bytes);

}  // namespace l2::chunks

#endif
