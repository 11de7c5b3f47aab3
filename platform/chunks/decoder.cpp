// The chunk decoder: index look-ups cached per chunk, libdeflate for the
// deflate filter, HDF5's shuffle undone by hand, and the hyperslab copied
// chunk by chunk, clipped in every dimension.
#include "chunks/decoder.h"

#include <libdeflate.h>
#include <sys/mman.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "chunks/pool.h"

namespace l2::chunks {

// The other threads' buffers above this size go back after each chunk:
// kept, each would grow to the largest chunk it ever met, and a pass without
// row marks would hold that many chunks again beside the kept chunk rows.
// The caller's thread keeps its own, as a single-threaded reader does.
constexpr size_t KEPT_SCRATCH = size_t(2) << 20;

// Memory of a working buffer mapped from the system, not taken from malloc:
// the decode threads let go of theirs after each chunk, and malloc's arenas
// would keep such memory (one per thread) and grow, fragmented, with every
// pass.
class work_buffer {
   public:
    work_buffer() = default;
    work_buffer(const work_buffer &) = delete;
    work_buffer &operator=(const work_buffer &) = delete;
    ~work_buffer() { let_go(); }

    // n bytes at least; nullptr when they cannot be had. A buffer that may
    // be kept is mapped at the kept size at once, so that the next larger
    // chunk does not map it again; one above that is filled whole right away,
    // so its pages are faulted in by the mapping, not one by one.
    unsigned char *room(size_t n) {
        if (n <= size_) return data_;
        let_go();
        const bool big = n > KEPT_SCRATCH;
        if (!big) n = KEPT_SCRATCH;
        void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | (big ? MAP_POPULATE : 0), -1, 0);
        if (p == MAP_FAILED) return nullptr;
        data_ = static_cast<unsigned char *>(p);
        size_ = n;
        return data_;
    }
    size_t size() const { return size_; }
    void swap(work_buffer &o) {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
    }
    void let_go() {
        if (data_) munmap(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }

   private:
    unsigned char *data_ = nullptr;
    size_t size_ = 0;
};

// Working buffers of one decode thread, and its inflater (libdeflate's are
// not to be shared between threads).
struct scratch {
    work_buffer raw, inflated, chunk;
    libdeflate_decompressor *inflater = nullptr;
    ~scratch() {
        if (inflater) libdeflate_free_decompressor(inflater);
    }
};

namespace {

counters stats;
bool enabled = true;

// One per decode thread; grown on the caller's thread before a run. Never
// destroyed: a fatal exit may leave a run in flight while the static objects
// go, and its threads still use these.
std::vector<std::unique_ptr<scratch>> &workers = *new std::vector<std::unique_ptr<scratch>>;

scratch *scratch_of(unsigned worker) { return workers[worker].get(); }

bool scratch_for(unsigned n) {
    try {
        while (workers.size() < n) workers.push_back(std::make_unique<scratch>());
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// A kept chunk's n bytes (the same n for every chunk of a reader), left
// unwritten: the decode thread that fills them is the first to touch their
// pages, not the caller's thread zeroing them.
unsigned char *room(std::unique_ptr<unsigned char[]> *buf, size_t n) {
    if (!*buf) buf->reset(new (std::nothrow) unsigned char[n]);
    return buf->get();
}

// Large buffers (one per lane) that chunks decoded in flight leave for the
// next chunks that need one: a flight holds a chunk row, whose largest chunk
// would otherwise map and fault its buffer afresh in every flight. Runs on the
// caller's time leave none; it goes when a reader does (a file is closed).
std::mutex parked_lock;
work_buffer *const parked = new work_buffer[FLIGHT_LANES];  // never destroyed, as `workers`

void let_go(scratch *w, bool park = false) {
    for (work_buffer *b : {&w->raw, &w->inflated, &w->chunk}) {
        if (b->size() <= KEPT_SCRATCH) continue;
        if (park) {
            std::lock_guard<std::mutex> g(parked_lock);
            for (unsigned k = 0; k < FLIGHT_LANES && b->size(); ++k)
                if (!parked[k].size()) parked[k].swap(*b);
        }
        b->let_go();
    }
}

void let_go_parked() {
    std::lock_guard<std::mutex> g(parked_lock);
    for (unsigned k = 0; k < FLIGHT_LANES; ++k) parked[k].let_go();
}

// b with n bytes at least, the parked buffer when it is large enough.
unsigned char *room(work_buffer *b, size_t n) {
    if (n > b->size() && n > KEPT_SCRATCH) {
        std::lock_guard<std::mutex> g(parked_lock);
        for (unsigned k = 0; k < FLIGHT_LANES; ++k)
            if (parked[k].size() >= n) {
                b->let_go();
                b->swap(parked[k]);
                break;
            }
    }
    return b->room(n);
}

libdeflate_decompressor *inflater(scratch *w) {
    if (!w->inflater) w->inflater = libdeflate_alloc_decompressor();
    return w->inflater;
}

// HDF5's shuffle stores byte b of every value together, value after value.
template <size_t E>
void unshuffle_tail(const unsigned char *in, unsigned char *out, size_t n, size_t from) {
    for (size_t b = 0; b < E; ++b) {
        const unsigned char *plane = in + b * n;
        for (size_t i = from; i < n; ++i) out[i * E + b] = plane[i];
    }
}

#if defined(__SSE2__)
// Sixteen values at a time: the byte planes interleaved by unpacking.
void unshuffle2(const unsigned char *in, unsigned char *out, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + n + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i), _mm_unpacklo_epi8(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i + 16), _mm_unpackhi_epi8(a, b));
    }
    unshuffle_tail<2>(in, out, n, i);
}

void unshuffle4(const unsigned char *in, unsigned char *out, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + n + i));
        const __m128i p2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * n + i));
        const __m128i p3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 3 * n + i));
        const __m128i lo01 = _mm_unpacklo_epi8(p0, p1), hi01 = _mm_unpackhi_epi8(p0, p1);
        const __m128i lo23 = _mm_unpacklo_epi8(p2, p3), hi23 = _mm_unpackhi_epi8(p2, p3);
        __m128i *o = reinterpret_cast<__m128i *>(out + 4 * i);
        _mm_storeu_si128(o, _mm_unpacklo_epi16(lo01, lo23));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(lo01, lo23));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(hi01, hi23));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(hi01, hi23));
    }
    unshuffle_tail<4>(in, out, n, i);
}
#else
void unshuffle2(const unsigned char *in, unsigned char *out, size_t n) { unshuffle_tail<2>(in, out, n, 0); }
void unshuffle4(const unsigned char *in, unsigned char *out, size_t n) { unshuffle_tail<4>(in, out, n, 0); }
#endif

void unshuffle(const unsigned char *in, unsigned char *out, size_t bytes, size_t elem) {
    const size_t n = bytes / elem;
    switch (elem) {
        case 2:
            unshuffle2(in, out, n);
            break;
        case 4:
            unshuffle4(in, out, n);
            break;
        case 8:
            unshuffle_tail<8>(in, out, n, 0);
            break;
        default:
            std::memcpy(out, in, bytes);
    }
}

template <class T, T (*swap)(T)>
void swap_as(unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i, p += sizeof(T)) {
        T v;
        std::memcpy(&v, p, sizeof v);
        v = swap(v);
        std::memcpy(p, &v, sizeof v);
    }
}

uint16_t bswap16(uint16_t v) { return __builtin_bswap16(v); }
uint32_t bswap32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t bswap64(uint64_t v) { return __builtin_bswap64(v); }

void swap_bytes(unsigned char *p, size_t bytes, size_t elem) {
    switch (elem) {
        case 2:
            swap_as<uint16_t, bswap16>(p, bytes / 2);
            break;
        case 4:
            swap_as<uint32_t, bswap32>(p, bytes / 4);
            break;
        case 8:
            swap_as<uint64_t, bswap64>(p, bytes / 8);
            break;
        default:
            break;
    }
}

void fill_values(unsigned char *dest, uint64_t n, const unsigned char *value, size_t elem) {
    for (uint64_t i = 0; i < n; ++i, dest += elem) std::memcpy(dest, value, elem);
}

// a * b unless it exceeds limit (then false).
bool times(uint64_t a, uint64_t b, uint64_t limit, uint64_t *out) {
    if (b != 0 && a > limit / b) return false;
    *out = a * b;
    return *out <= limit;
}

bool pipeline_known(const layout &l) {
    if (l.contiguous) return l.shuffle_at == -1 && l.deflate_at == -1;
    return (l.shuffle_at == -1 && (l.deflate_at == -1 || l.deflate_at == 0)) ||
           (l.shuffle_at == 0 && l.deflate_at == 1);
}

}  // namespace

const counters &decoder_counters() { return stats; }
void set_decoder_enabled(bool on) { enabled = on; }
bool decoder_enabled() { return enabled; }

namespace {

bool decode_with(scratch *w, const layout &l, uint32_t mask, const unsigned char *raw, size_t raw_size,
                 unsigned char *out, size_t chunk_bytes) {
    const bool inflate = l.deflate_at >= 0 && !((mask >> l.deflate_at) & 1u);
    const bool unshuffled = l.shuffle_at >= 0 && !((mask >> l.shuffle_at) & 1u) && l.elem > 1;
    const unsigned char *data = raw;
    size_t n = raw_size;
    if (inflate) {
        unsigned char *to = unshuffled ? room(&w->inflated, chunk_bytes) : out;
        libdeflate_decompressor *d = inflater(w);
        if (!to || !d) return false;
        size_t actual = 0;
        if (libdeflate_zlib_decompress(d, raw, raw_size, to, chunk_bytes, &actual) != LIBDEFLATE_SUCCESS)
            return false;
        data = to;
        n = actual;
    }
    if (n != chunk_bytes) return false;
    if (unshuffled)
        unshuffle(data, out, n, l.elem);
    else if (data != out && n)
        std::memcpy(out, data, n);
    if (l.swap) swap_bytes(out, n, l.elem);
    return true;
}

}  // namespace

bool decode_chunk(const layout &l, uint32_t mask, const unsigned char *raw, size_t raw_size,
                  unsigned char *out, size_t chunk_bytes) {
    return scratch_for(1) && decode_with(scratch_of(0), l, mask, raw, raw_size, out, chunk_bytes);
}

std::unique_ptr<reader> reader::make(const layout &l, std::unique_ptr<source> src) {
    if (l.rank < 1 || l.rank > MAX_RANK || !src || !pipeline_known(l)) return nullptr;
    if (l.elem != 1 && l.elem != 2 && l.elem != 4 && l.elem != 8) return nullptr;
    try {
        std::unique_ptr<reader> r(new reader(l, std::move(src)));
        const layout &p = r->l_;
        const int a = r->row_axis_;
        uint64_t per_row = 1, total = 1;
        if (p.contiguous) {
            // Pieces of about 64 KiB of whole rows stand in for chunks.
            uint64_t row = p.elem, all;
            for (int d = a + 1; d < MAX_RANK; ++d)
                if (!times(row, p.dims[d], MAX_CHUNK_BYTES, &row)) return nullptr;
            if (!times(row, p.dims[a], UINT64_MAX / 2, &all)) return nullptr;
            const uint64_t rows = std::max<uint64_t>(1, (uint64_t(64) << 10) / std::max<uint64_t>(row, 1));
            for (int d = 0; d < MAX_RANK; ++d) r->l_.chunk[d] = std::max<uint64_t>(p.dims[d], 1);
            r->l_.chunk[a] = std::min(rows, std::max<uint64_t>(p.dims[a], 1));
        }
        uint64_t bytes = p.elem;
        for (int d = 0; d < MAX_RANK; ++d) {
            if (p.chunk[d] == 0 || !times(bytes, p.chunk[d], MAX_CHUNK_BYTES, &bytes)) return nullptr;
            r->nchunks_[d] = p.dims[d] / p.chunk[d] + (p.dims[d] % p.chunk[d] != 0);
            if (!times(total, r->nchunks_[d], MAX_CHUNKS, &total)) return nullptr;
            if (d > a) per_row *= r->nchunks_[d];
        }
        r->chunk_bytes_ = bytes;
        if (!p.contiguous) {
            uint64_t row_bytes;
            if (!times(per_row, bytes, MAX_ROW_BYTES, &row_bytes)) return nullptr;
            r->index_.resize(total);
            r->known_.assign(total, 0);
            r->kept_.resize(per_row);
            r->kept_valid_.assign(per_row, 0);
            for (ahead_row &h : r->ahead_) {
                h.chunks.resize(per_row);
                h.valid.assign(per_row, 0);
            }
        }
        return r;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

reader::reader(const layout &l, std::unique_ptr<source> src) : l_(l), src_(std::move(src)) {
    row_axis_ = MAX_RANK - l.rank;
    for (int d = 0; d < MAX_RANK; ++d) {
        const bool real = d >= row_axis_;
        l_.dims[d] = real ? l.dims[d - row_axis_] : 1;
        l_.chunk[d] = real ? l.chunk[d - row_axis_] : 1;
    }
}

bool reader::request_of(const size_t *start, const size_t *count) {
    bool inside = true;
    for (int d = 0; d < MAX_RANK; ++d) {
        const bool real = d >= row_axis_;
        st_[d] = real ? start[d - row_axis_] : 0;
        ct_[d] = real ? count[d - row_axis_] : 1;
        inside = inside && ct_[d] >= 1 && st_[d] <= l_.dims[d] && ct_[d] <= l_.dims[d] - st_[d];
    }
    return inside;
}

bool reader::read(const size_t *start, const size_t *count, void *dest) {
    end_handout();
    if (gathered_ || !request_of(start, count)) return false;  // the library's to answer
    const bool ok = read3(static_cast<unsigned char *>(dest), false);
    ++(ok ? stats.reads : stats.retries);
    return ok;
}

const unsigned char *reader::held(const size_t *start, const size_t *count) {
    end_handout();
    if (gathered_ || l_.contiguous || !request_of(start, count)) return nullptr;
    const int a = row_axis_;
    const uint64_t *ch = l_.chunk;
    uint64_t c[MAX_RANK];
    int first_long = MAX_RANK - 1;  // the first dimension the request is longer than 1 in
    for (int d = MAX_RANK - 1; d >= 0; --d) {
        c[d] = st_[d] / ch[d];
        if ((st_[d] + ct_[d] - 1) / ch[d] != c[d]) return nullptr;  // more than one chunk
        if (ct_[d] > 1) first_long = d;
    }
    for (int d = first_long + 1; d < MAX_RANK; ++d)
        if (ct_[d] != ch[d]) return nullptr;  // not contiguous within the chunk
    const uint64_t linear = (c[0] * nchunks_[1] + c[1]) * nchunks_[2] + c[2];
    const uint64_t slot = linear - c[a] * kept_valid_.size();
    if (c[a] != kept_row_ || !kept_valid_[slot]) return nullptr;
    const uint64_t cs1 = ch[2] * l_.elem, cs0 = ch[1] * cs1;
    return kept_[slot].get() + (st_[0] - c[0] * ch[0]) * cs0 + (st_[1] - c[1] * ch[1]) * cs1 +
           (st_[2] - c[2] * ch[2]) * l_.elem;
}

namespace {
// The readers whose gathered requests wait for run_gathered.
std::vector<reader *> batch;
// The readers whose chunks are in flight in each lane, and those chunks
// (reader, task) in the order they are handed out; never destroyed, as
// `workers`.
using flight_list = std::vector<std::pair<reader *, size_t>>;
std::vector<reader *> *const flyers = new std::vector<reader *>[FLIGHT_LANES];
flight_list *const flight = new flight_list[FLIGHT_LANES];
// The run handed out as it lands (RUN_LANE), in the order of its tasks, and
// its number; the readers handing out a read, of it or of runs before it.
flight_list *const handed = new flight_list;
uint64_t handed_run = 0;
std::vector<reader *> *const handed_readers = new std::vector<reader *>;

}  // namespace

reader::~reader() {
    end_handout();
    for (unsigned s = 0; s < FLIGHT_LANES; ++s)
        if (ahead_[s].flying) land_ahead(s);
    let_go_parked();
}

void reader::fly(void *lane, size_t i, unsigned worker) {
    const unsigned s = unsigned(reinterpret_cast<uintptr_t>(lane));
    reader *r = flight[s][i].first;
    r->run(r->ahead_[s].tasks[flight[s][i].second], request{nullptr, nullptr, nullptr}, scratch_of(worker));
    if (worker) let_go(scratch_of(worker), true);
}

void land_ahead(unsigned s) {
    if (flyers[s].empty()) return;
    finish_tasks(s);
    for (const auto &f : flight[s]) {
        const reader::chunk_task &t = f.first->ahead_[s].tasks[f.second];
        if (!t.ok) continue;  // decoded again when its row is read
        ++stats.chunks;
        f.first->ahead_[s].valid[t.slot] = 1;
    }
    for (reader *r : flyers[s]) {
        r->ahead_[s].flying = false;
        r->ahead_[s].tasks.clear();
    }
    flyers[s].clear();
    flight[s].clear();
}

void land_ahead() {
    for (unsigned s = 0; s < FLIGHT_LANES; ++s) land_ahead(s);
}

bool reader::gather(const size_t *start, const size_t *count, void *dest, bool rows) {
    end_handout();
    if (gathered_ || !request_of(start, count)) return false;
    // One row whose chunk row is kept whole: nothing to decode (the common case).
    if (!dest && !l_.contiguous && kept_row_ == st_[row_axis_] / l_.chunk[row_axis_] &&
        std::all_of(kept_valid_.begin(), kept_valid_.end(), [](unsigned char v) { return v != 0; }))
        return false;
    try {
        batch.reserve(batch.size() + 1);
    } catch (const std::bad_alloc &) {
        return false;
    }
    gathered_ok_ = false;
    gathered_rows_ = 0;
    rows_wanted_ = rows;
    if (!read3(static_cast<unsigned char *>(dest), true)) return false;
    const bool ahead = std::any_of(std::begin(ahead_), std::end(ahead_),
                                   [](const ahead_row &h) { return !h.tasks.empty(); });
    if (tasks_.empty() && !ahead && !dest) return false;  // the chunks to keep are kept already
    gathered_ = true;
    batch.push_back(this);
    return true;
}

void launch(unsigned s);

void run_gathered() {
    if (batch.empty()) return;
    // The tasks of the batch, in the order they are handed out.
    using gathered_task = std::pair<reader *, reader::chunk_task *>;
    static std::vector<gathered_task> gathered_tasks;
    bool ok = true, handing = false;
    for (reader *r : batch) {
        r->handing_out_ = r->rows_wanted_ && decode_threads() > 1 && r->spans_chunk_rows();
        handing = handing || r->handing_out_;
    }
    try {
        // The largest chunks first: one of them alone may take as long as
        // the rest, and started last it would leave the other threads idle.
        gathered_tasks.clear();
        for (reader *r : batch)
            if (!r->handing_out_)
                for (reader::chunk_task &t : r->tasks_) gathered_tasks.push_back({r, &t});
        std::stable_sort(gathered_tasks.begin(), gathered_tasks.end(),
                         [](const gathered_task &a, const gathered_task &b) {
                             return a.second->loc.size > b.second->loc.size;
                         });
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    ok = ok && scratch_for(unsigned(decode_threads()));
    if (ok) {
        auto one = [&](size_t i, unsigned worker) {
            reader *r = gathered_tasks[i].first;
            r->run(*gathered_tasks[i].second, r->current(), scratch_of(worker));
            if (worker) let_go(scratch_of(worker));
        };
        run_tasks(gathered_tasks.size(), one);
    }
    for (reader *r : batch) {
        if (r->handing_out_) continue;
        r->gathered_ = false;
        r->gathered_ok_ = r->settle(ok);
        r->gathered_rows_ = r->gathered_ok_ ? r->ct_[r->row_axis_] : 0;
    }
    if (handing) reader::start_handing_out();
    for (unsigned s = 0; s < FLIGHT_LANES; ++s) launch(s);
    batch.clear();
}

// The reads of the batch to hand out go in flight together, their chunks in
// the order of their rows (the largest first among chunks of the same row);
// each is whole up to its first row before the caller goes on.
void reader::start_handing_out() {
    finish_tasks(RUN_LANE);  // the run before has landed whole
    ++handed_run;
    bool ok = scratch_for(unsigned(decode_threads()));
    try {
        handed->clear();
        handed_readers->reserve(handed_readers->size() + batch.size());
        for (reader *r : batch)
            if (r->handing_out_)
                for (size_t i = 0; i < r->tasks_.size(); ++i) handed->push_back({r, i});
        // A chunk copied out of working buffers too large to be kept (a
        // partial edge chunk, say) goes with the rows halfway through the
        // run: at its end, those buffers would come on top of nearly all of
        // the destination; at its start, they would hold up its first rows.
        const auto row_of = [](const std::pair<reader *, size_t> &h) {
            const reader &r = *h.first;
            const chunk_task &t = r.tasks_[h.second];
            const bool apart = !t.to && !t.kept && t.loc.allocated && r.chunk_bytes_ > KEPT_SCRATCH;
            return apart ? r.st_[r.row_axis_] + r.ct_[r.row_axis_] / 2 : t.b[r.row_axis_];
        };
        std::stable_sort(handed->begin(), handed->end(), [&](const auto &x, const auto &y) {
            const uint64_t ra = row_of(x), rb = row_of(y);
            return ra != rb ? ra < rb
                            : x.first->tasks_[x.second].loc.size > y.first->tasks_[y.second].loc.size;
        });
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    for (reader *r : batch) {
        if (!r->handing_out_) continue;
        r->gathered_ = false;
        if (!ok) {
            r->handing_out_ = false;
            r->gathered_ok_ = r->settle(false);
            continue;
        }
        r->cursor_ = 0;
        r->run_ = handed_run;
        handed_readers->push_back(r);
    }
    if (!ok) return;
    for (size_t k = 0; k < handed->size(); ++k) (*handed)[k].first->tasks_[(*handed)[k].second].seq = k;
    if (!start_tasks(RUN_LANE, handed->size(), hand_out, nullptr))
        run_tasks(handed->size(), hand_out, nullptr);
    for (reader *r : batch) {
        if (!r->handing_out_) continue;
        const int64_t rows = r->arrive_at(r->st_[r->row_axis_]);
        r->gathered_rows_ = rows > 0 ? uint64_t(rows) : 0;
        r->gathered_ok_ = r->gathered_rows_ == r->ct_[r->row_axis_];
    }
}

void reader::hand_out(void *, size_t i, unsigned worker) {
    reader *r = (*handed)[i].first;
    r->run(r->tasks_[(*handed)[i].second], r->current(), scratch_of(worker));
    if (worker) let_go(scratch_of(worker));
}

bool reader::spans_chunk_rows() const {
    const int a = row_axis_;
    return dest_ && !tasks_.empty() && tasks_.front().b[a] / l_.chunk[a] != tasks_.back().b[a] / l_.chunk[a];
}

int64_t reader::arrive(const size_t *start, const size_t *count, const void *dest, uint64_t row) {
    if (!handing_out_ && !failed_) return 0;
    const int a = row_axis_;
    bool same = dest == dest_ && row >= st_[a] && row - st_[a] < ct_[a];
    for (int d = a; d < MAX_RANK && same; ++d)
        same = start[d - a] == st_[d] && (d == a || count[d - a] == ct_[d]);
    if (!same) {
        end_handout();
        return 0;
    }
    return failed_ ? -1 : arrive_at(row);
}

// Rows whole from the first on, once the chunks up to `row` have landed.
int64_t reader::arrive_at(uint64_t row) {
    const int a = row_axis_;
    for (; cursor_ < tasks_.size() && tasks_[cursor_].b[a] <= row; ++cursor_) {
        const chunk_task &t = tasks_[cursor_];
        if (run_ == handed_run) finish_task(RUN_LANE, t.seq);
        if (!t.ok) {
            end_handout();
            failed_ = true;
            return -1;
        }
        landed(t);
    }
    const uint64_t whole = cursor_ < tasks_.size() ? tasks_[cursor_].b[a] : st_[a] + ct_[a];
    return int64_t(whole - st_[a]);
}

// Waits for the read's chunks still in flight; what they decoded into the
// kept chunks stays.
void reader::end_handout() {
    failed_ = false;
    if (!handing_out_) return;
    handing_out_ = false;
    for (; cursor_ < tasks_.size(); ++cursor_) {
        if (run_ == handed_run) finish_task(RUN_LANE, tasks_[cursor_].seq);
        if (tasks_[cursor_].ok) landed(tasks_[cursor_]);
    }
    tasks_.clear();
    handed_readers->erase(std::remove(handed_readers->begin(), handed_readers->end(), this),
                          handed_readers->end());
}

void drop_handed_out() {
    finish_tasks(RUN_LANE);
    while (!handed_readers->empty()) handed_readers->back()->end_handout();
}

// The rows of the batch gathered ahead for a lane go in flight there; a
// chunk that cannot go is decoded when its row is read.
void launch(unsigned s) {
    const auto pending = [s](const reader *r) { return !r->ahead_[s].tasks.empty() && !r->ahead_[s].flying; };
    if (std::none_of(batch.begin(), batch.end(), pending)) return;
    land_ahead(s);  // the lane's last flight, of other readers
    try {
        for (reader *r : batch) {
            if (!pending(r)) continue;
            for (size_t i = 0; i < r->ahead_[s].tasks.size(); ++i) flight[s].push_back({r, i});
            flyers[s].push_back(r);
        }
        std::stable_sort(flight[s].begin(), flight[s].end(), [s](const auto &a, const auto &b) {
            return a.first->ahead_[s].tasks[a.second].loc.size > b.first->ahead_[s].tasks[b.second].loc.size;
        });
    } catch (const std::bad_alloc &) {
        flight[s].clear();
        flyers[s].clear();
        for (reader *r : batch) r->ahead_[s].tasks.clear();
        return;
    }
    for (reader *r : flyers[s]) r->ahead_[s].flying = true;
    void *lane = reinterpret_cast<void *>(uintptr_t(s));
    if (!scratch_for(unsigned(decode_threads())) || !start_tasks(s, flight[s].size(), reader::fly, lane)) {
        if (scratch_for(1)) run_tasks(flight[s].size(), reader::fly, lane);
        land_ahead(s);
    }
}

bool reader::locate(uint64_t linear, const uint64_t *first, chunk_loc *out) {
    if (l_.contiguous) {
        const uint64_t offset = linear * chunk_bytes_;
        uint64_t total = l_.elem;
        for (int d = 0; d < MAX_RANK; ++d) total *= l_.dims[d];
        if (offset > UINT64_MAX - l_.addr) return false;  // storage past any file
        out->addr = l_.addr + offset;
        out->size = std::min(chunk_bytes_, total - offset);
        out->mask = 0;
        out->allocated = l_.allocated;
        return true;
    }
    if (!known_[linear]) {
        if (!src_->locate(first + row_axis_, &index_[linear])) return false;
        known_[linear] = 1;
    }
    *out = index_[linear];
    return true;
}

// Runs on a decode thread: the source's fetch is a pread, and the rest is ours.
bool reader::decode(const chunk_loc &loc, unsigned char *out, scratch *w) {
    const bool filtered = (l_.deflate_at >= 0 && !((loc.mask >> l_.deflate_at) & 1u)) ||
                          (l_.shuffle_at >= 0 && !((loc.mask >> l_.shuffle_at) & 1u));
    if (l_.contiguous || !filtered) {
        // The last piece of contiguous storage is short; a chunk never is.
        if (loc.size > chunk_bytes_ || (!l_.contiguous && loc.size != chunk_bytes_)) return false;
        if (!src_->fetch(loc.addr, loc.size, out)) return false;
        if (l_.swap) swap_bytes(out, loc.size, l_.elem);
        return true;
    }
    if (loc.size > SIZE_MAX) return false;
    // A chunk inflated into the thread's buffer to be unshuffled into `out`
    // is read into `out` first: its stored bytes need no buffer of their own.
    const bool through = l_.elem > 1 && l_.shuffle_at >= 0 && !((loc.mask >> l_.shuffle_at) & 1u) &&
                         l_.deflate_at >= 0 && !((loc.mask >> l_.deflate_at) & 1u) &&
                         loc.size <= chunk_bytes_;
    unsigned char *raw = through ? out : room(&w->raw, loc.size);
    if (!raw || !src_->fetch(loc.addr, loc.size, raw)) return false;
    return decode_with(w, l_, loc.mask, raw, loc.size, out, chunk_bytes_);
}

// One chunk's part of a request: decoded (unless kept or never written),
// then copied or filled into dest, in runs along the last dimension.
void reader::run(chunk_task &t, const request &q, scratch *w) {
    const unsigned char *from = t.kept;
    if (!from && t.loc.allocated) {
        unsigned char *to = t.to ? t.to : room(&w->chunk, chunk_bytes_);
        t.ok = to && decode(t.loc, to, w);
        if (!t.ok || t.in_place || !q.dest) return;
        from = to;
    }
    const size_t elem = l_.elem;
    const uint64_t *ch = l_.chunk, *st = q.st, *ct = q.ct;
    const uint64_t cs1 = ch[2] * elem, cs0 = ch[1] * cs1;
    const uint64_t ds1 = ct[2] * elem, ds0 = ct[1] * ds1;
    const uint64_t run = (t.e[2] - t.b[2]) * elem;
    for (uint64_t i0 = t.b[0]; i0 < t.e[0]; ++i0)
        for (uint64_t i1 = t.b[1]; i1 < t.e[1]; ++i1) {
            unsigned char *out = q.dest + (i0 - st[0]) * ds0 + (i1 - st[1]) * ds1 + (t.b[2] - st[2]) * elem;
            if (from)
                std::memcpy(
                    out,
                    from + (i0 - t.first[0]) * cs0 + (i1 - t.first[1]) * cs1 + (t.b[2] - t.first[2]) * elem,
                    run);
            else
                fill_values(out, run / elem, l_.fill, elem);
        }
    t.ok = true;
}

// The tasks gathered so far, on the decode threads; then what they tell.
bool reader::flush() {
    if (tasks_.empty()) return true;
    const bool room_ok = scratch_for(unsigned(decode_threads()));
    if (room_ok) {
        const request q = current();
        auto one = [&](size_t i, unsigned worker) {
            run(tasks_[i], q, scratch_of(worker));
            if (worker) let_go(scratch_of(worker));
        };
        run_tasks(tasks_.size(), one);
    }
    return settle(room_ok);
}

// On the caller's thread, after a run: a failure, the chunks decoded, the
// kept chunks now valid. ran is false when the tasks could not run at all.
bool reader::settle(bool ran) {
    bool ok = ran;
    for (const chunk_task &t : tasks_) {
        ok = ok && t.ok;
        if (t.ok) landed(t);
    }
    tasks_.clear();
    return ok;
}

void reader::landed(const chunk_task &t) {
    if (t.kept || !t.loc.allocated) return;
    ++stats.chunks;
    if (t.slot != UINT64_MAX) kept_valid_[t.slot] = 1;
}

// The request's chunks into tasks; decoded now, or left for run_gathered.
// Without dest only the chunks to keep are decoded.
bool reader::read3(unsigned char *dest, bool later) {
    const int a = row_axis_;
    const uint64_t *ch = l_.chunk, *st = st_, *ct = ct_;
    const size_t elem = l_.elem;
    dest_ = dest;
    uint64_t lo[MAX_RANK], hi[MAX_RANK];
    for (int d = 0; d < MAX_RANK; ++d) {
        lo[d] = st[d] / ch[d];
        hi[d] = (st[d] + ct[d] - 1) / ch[d];
    }
    // The row of chunks to keep: the last one when the read stops short of
    // its end, else the first when the read starts after its beginning.
    uint64_t keep = UINT64_MAX;
    if (!l_.contiguous) {
        const uint64_t end = st[a] + ct[a];
        if (end < std::min((hi[a] + 1) * ch[a], l_.dims[a]))
            keep = hi[a];
        else if (st[a] > lo[a] * ch[a])
            keep = lo[a];
    }
    const uint64_t ds1 = ct[2] * elem, ds0 = ct[1] * ds1;
    const uint64_t per_row = kept_valid_.size();
    land_for(lo, hi);
    const uint64_t left = kept_row_;  // the kept row before a row read ahead takes its place
    bool reached = false;
    for (ahead_row &h : ahead_)
        if (!reached && h.row != UINT64_MAX && h.row >= lo[a] && h.row <= hi[a] &&
            (kept_row_ == UINT64_MAX || kept_row_ < lo[a] || kept_row_ > hi[a])) {
            kept_.swap(h.chunks);
            kept_valid_.swap(h.valid);
            kept_row_ = h.row;
            h.row = UINT64_MAX;
            reached = true;
        }
    const uint64_t before = kept_row_;
    bool fresh = false;  // the kept row is decoded anew

    tasks_.clear();
    uint64_t c[MAX_RANK];
    for (c[0] = lo[0]; c[0] <= hi[0]; ++c[0])
        for (c[1] = lo[1]; c[1] <= hi[1]; ++c[1])
            for (c[2] = lo[2]; c[2] <= hi[2]; ++c[2]) {
                chunk_task t;
                bool whole = true;
                for (int d = 0; d < MAX_RANK; ++d) {
                    t.first[d] = c[d] * ch[d];
                    t.b[d] = std::max(st[d], t.first[d]);
                    t.e[d] = std::min(st[d] + ct[d], t.first[d] + ch[d]);
                    whole = whole && t.b[d] == t.first[d] && t.e[d] == t.first[d] + ch[d] &&
                            (d <= a || ct[d] == ch[d]);
                }
                const uint64_t linear = (c[0] * nchunks_[1] + c[1]) * nchunks_[2] + c[2];
                const uint64_t row = c[a], slot = per_row ? linear - row * per_row : 0;
                if (row == kept_row_ && kept_valid_[slot]) {
                    if (!dest) continue;
                    t.kept = kept_[slot].get();
                } else {
                    if (!dest && row != keep) continue;
                    if (!locate(linear, t.first, &t.loc)) return false;
                    if (!t.loc.allocated) {
                        if (!l_.has_fill) return false;
                        if (!dest) continue;
                    } else if (row == keep) {
                        if (kept_row_ != row) {
                            // Tasks gathered may still copy from the chunks kept so far.
                            if (!flush()) return false;
                            kept_row_ = row;
                            std::fill(kept_valid_.begin(), kept_valid_.end(), 0);
                            fresh = true;
                        }
                        t.to = room(&kept_[slot], chunk_bytes_);
                        t.slot = slot;
                        if (!t.to) return false;
                    } else if (whole) {
                        // The chunk is a contiguous block of dest: decode it in place.
                        t.to = dest + (t.first[0] - st[0]) * ds0 + (t.first[1] - st[1]) * ds1 +
                               (t.first[2] - st[2]) * elem;
                        t.in_place = true;
                    }
                }
                try {
                    tasks_.push_back(t);
                } catch (const std::bad_alloc &) {
                    return false;
                }
                if (tasks_.size() == MAX_TASKS && !flush()) return false;
            }
    // The next chunk rows in the direction of reading, for the threads to
    // decode while the rows of this one are copied.
    if (later && !dest && (fresh || reached)) {
        const uint64_t from = fresh ? keep : kept_row_;
        ahead_of(from, fresh ? before != UINT64_MAX && keep < before : left != UINT64_MAX && from < left, lo,
                 hi);
    }
    return later || flush();
}

// Before a read that reaches beyond the kept row: one row that a lane decodes
// ahead waits for that lane, anything else for every lane.
void reader::land_for(const uint64_t *lo, const uint64_t *hi) {
    const int a = row_axis_;
    if (lo[a] == hi[a] && hi[a] == kept_row_) return;
    int only = -1;
    for (unsigned s = 0; s < FLIGHT_LANES; ++s)
        if (lo[a] == hi[a] && ahead_[s].row == lo[a]) only = int(s);
    for (unsigned s = 0; s < FLIGHT_LANES; ++s)
        if (ahead_[s].flying && (only < 0 || int(s) == only)) land_ahead(s);
}

// The chunk rows after `from` in the direction of reading, one per lane, each
// gathered unless a set holds it already; a set holding no row wanted takes it.
void reader::ahead_of(uint64_t from, bool backwards, const uint64_t *lo, const uint64_t *hi) {
    const uint64_t rows = nchunks_[row_axis_];
    uint64_t wanted[FLIGHT_LANES];
    unsigned n = 0;
    for (uint64_t step = 1; step <= FLIGHT_LANES && (backwards ? step <= from : from + step < rows); ++step)
        wanted[n++] = backwards ? from - step : from + step;
    auto is_wanted = [&](uint64_t row) { return std::find(wanted, wanted + n, row) != wanted + n; };
    auto held = [&](uint64_t row) {
        return std::any_of(std::begin(ahead_), std::end(ahead_),
                           [&](const ahead_row &h) { return h.row == row; });
    };
    for (unsigned k = 0; k < n; ++k) {
        if (held(wanted[k])) continue;
        for (unsigned s = 0; s < FLIGHT_LANES; ++s) {
            if (is_wanted(ahead_[s].row)) continue;
            if (ahead_[s].flying) land_ahead(s);
            if (!gather_ahead(s, wanted[k], lo, hi)) return;
            break;
        }
    }
}

// The chunks of `row` within the request's columns, decoded in the run
// about to start. Only what helps: a chunk it cannot locate, never written
// or beyond the run's tasks is left to the read of its row.
bool reader::gather_ahead(unsigned set, uint64_t row, const uint64_t *lo, const uint64_t *hi) {
    const int a = row_axis_;
    ahead_row &h = ahead_[set];
    const uint64_t per_row = h.valid.size();
    h.row = row;
    std::fill(h.valid.begin(), h.valid.end(), 0);
    uint64_t c[MAX_RANK];
    for (c[0] = a == 0 ? row : lo[0]; c[0] <= (a == 0 ? row : hi[0]); ++c[0])
        for (c[1] = a == 1 ? row : lo[1]; c[1] <= (a == 1 ? row : hi[1]); ++c[1])
            for (c[2] = a == 2 ? row : lo[2]; c[2] <= (a == 2 ? row : hi[2]); ++c[2]) {
                if (h.tasks.size() == MAX_TASKS) return false;
                chunk_task t;
                for (int d = 0; d < MAX_RANK; ++d) t.first[d] = c[d] * l_.chunk[d];
                const uint64_t linear = (c[0] * nchunks_[1] + c[1]) * nchunks_[2] + c[2];
                if (!locate(linear, t.first, &t.loc)) return false;
                if (!t.loc.allocated) continue;
                t.slot = linear - row * per_row;
                t.to = room(&h.chunks[t.slot], chunk_bytes_);
                if (!t.to) return false;
                try {
                    h.tasks.push_back(t);
                } catch (const std::bad_alloc &) {
                    return false;
                }
            }
    return true;
}

}  // namespace l2::chunks
