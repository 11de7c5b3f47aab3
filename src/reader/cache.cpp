// Row-group caches: a miss fetches the whole run of consecutive marked rows
// that starts at the requested row in one request; later rows of the run are
// copied from memory. The caches are keyed by row number only, so the caller
// invalidates them between files.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/fatal.h"
#include "dataset_access.h"
#include "readL2scan.h"
#include "reader/reader_state.h"

namespace {

using namespace l2;

void empty(rowgroup_cache *cache) {
    cache->first_row = -1;
    cache->last_row = -1;
}

}  // namespace

// Neither can fail; they are guarded like every entry point all the same.
extern "C" void init_rowgroup_cache(void) {
    guarded_void(L2_ENTRY("init_rowgroup_cache"), [] {
        landGatheredDS();  // nothing may still be decoded into the buffers
        for (rowgroup_cache *cache : fixed_caches(reader())) {
            std::free(cache->buffer);
            *cache = rowgroup_cache{-1, -1, 0, nullptr};
        }
    });
}

extern "C" void free_rowgroup_cache(void) {
    guarded_void(L2_ENTRY("free_rowgroup_cache"), [] {
        landGatheredDS();  // the buffers go to other data sets' rows
        reader_context &c = reader();
        for (rowgroup_cache *cache : fixed_caches(c)) empty(cache);
        for (int32_t i = 0; i < c.cache_nprod; ++i) empty(c.cache_l2_data[i]);
    });
}

namespace {

// Row size. A three-dimensional row is edges[2] values per pixel in both
// formats; the two-dimensional reads pass edges[2] = 1. 0 for a row that no
// buffer could hold.
int64_t row_bytes(const int32_t *start, const int32_t *edges, int64_t elem_size) {
    const int64_t row = elem_size * edges[1] * edges[2];
    return row <= 0 || row > INT32_MAX || start[0] < 0 ? 0 : row;
}

// Hit: also within the buffer, should a cache be asked with another row size.
bool holds(const rowgroup_cache *cache, int32_t r, int64_t row) {
    return cache->first_row >= 0 && cache->first_row <= r && r <= cache->last_row &&
           (int64_t{r} - cache->first_row + 1) * row <= cache->capacity;
}

// Miss: the run of marked rows from r on, no read-behind. It is cut where its
// bytes would no longer fit the 32-bit capacity. The buffer grows to hold it.
int64_t miss_run(rowgroup_cache *cache, int32_t r, int64_t row, const unsigned char *row_marks) {
    int64_t last = r;
    if (row_marks[r] != 0)
        while (row_marks[last + 1] != 0) ++last;
    const int64_t max_rows = INT32_MAX / row;
    if (last - r + 1 > max_rows) last = r + max_rows - 1;
    const int64_t bytes = row * (last - r + 1);
    if (bytes > cache->capacity) {
        // The new buffer first: a failed allocation leaves the old one in use.
        auto *grown =
            static_cast<unsigned char *>(allocateMemory(static_cast<size_t>(bytes), "rowgroup cache"));
        std::free(cache->buffer);
        cache->buffer = grown;
        cache->capacity = static_cast<int32_t>(bytes);
    }
    return last;
}

// A run handed out as it lands (gatherRowsDS) claims the rows landed so far;
// at a row past them, the rows up to it. -1: the run failed before r, and
// its first row is in *from; 0: r is not the run's, and nothing is decoded
// into the buffer any more.
int32_t arrive(ds_handle ds, rowgroup_cache *cache, const int32_t *start, const int32_t *edges, int32_t r,
               int32_t *from) {
    if (!cache->buffer) return 0;
    *from = cache->first_row >= 0 ? cache->first_row : r;
    const int32_t run_start[3] = {*from, start[1], start[2]}, run_edges[3] = {1, edges[1], edges[2]};
    const int32_t rows = arriveDS(ds, run_start, run_edges, cache->buffer, r);
    if (rows > 0) {
        cache->first_row = *from;
        cache->last_row = *from + rows - 1;
    }
    return rows;
}

int32_t cached_read(ds_handle ds, const char *name, int32_t *start, int32_t *stride, int32_t *edges,
                    void *data, unsigned char *row_marks, rowgroup_cache *cache, int64_t elem_size) {
    const int64_t row = row_bytes(start, edges, elem_size);
    int32_t r = start[0];
    if (row == 0) return -1;  // nothing that a buffer could hold
    int32_t from = r;
    const int32_t arrived = holds(cache, r, row) ? 1 : arrive(ds, cache, start, edges, r, &from);
    if (arrived > 0 && holds(cache, r, row)) {
        std::memcpy(data, cache->buffer + (int64_t{r} - cache->first_row) * row, static_cast<size_t>(row));
        return 0;
    }
    // A run that failed while it was handed out is read again whole, as the
    // miss at its first row would have read it.
    const int64_t wanted = r;
    if (arrived < 0 && from < r && miss_run(cache, from, row, row_marks) >= r) r = from;
    const int64_t last = miss_run(cache, r, row, row_marks);
    int32_t run_start[3] = {r, start[1], start[2]};
    int32_t run_edges[3] = {static_cast<int32_t>(last - r + 1), edges[1], edges[2]};
    const int32_t status = readDS(ds, name, run_start, stride, run_edges, cache->buffer);
    if (status == 0) {
        cache->first_row = r;
        cache->last_row = static_cast<int32_t>(last);
    } else {
        empty(cache);  // never claim rows the read did not deliver
    }
    std::memcpy(data, cache->buffer + (wanted - r) * row, static_cast<size_t>(row));
    return status;
}

}  // namespace

extern "C" int32_t readdata_cached(ds_handle ds, const char *name, int32_t *start, int32_t *stride,
                                   int32_t *edges, void *data, unsigned char *row_marks,
                                   rowgroup_cache *cache, int32_t type) {
    return guarded(L2_ENTRY("readdata_cached"), int32_t{L2_ERROR}, [&] {
        return cached_read(ds, name, start, stride, edges, data, row_marks, cache, element_size(ds, type));
    });
}

namespace l2 {

int64_t element_size(ds_handle ds, int32_t type) {
    int64_t size = 0;
    check_err(typeSizeDS(ds, type, &size), __LINE__, L2_SRC_FILE);
    return size;
}

int32_t read_row(ds_handle ds, const char *name, int32_t *start, int32_t *edges, void *dst,
                 unsigned char *row_marks, rowgroup_cache *cache, int64_t elem_size) {
    if (row_marks != nullptr)
        return cached_read(ds, name, start, nullptr, edges, dst, row_marks, cache, elem_size);
    return readDS(ds, name, start, nullptr, edges, dst);
}

const unsigned char *held_row(const rowgroup_cache *cache, const int32_t *start, const int32_t *edges,
                              int64_t elem_size) {
    const int64_t row = row_bytes(start, edges, elem_size);
    if (row == 0 || !holds(cache, start[0], row)) return nullptr;
    return cache->buffer + (int64_t{start[0]} - cache->first_row) * row;
}

void gather_row(ds_handle ds, const int32_t *start, const int32_t *edges, unsigned char *row_marks,
                rowgroup_cache *cache, int64_t elem_size, gathered_row *g) {
    g->ticket = -1;
    if (row_marks == nullptr) {
        g->ticket = gatherDS(ds, start, edges, nullptr);  // the chunks that the row's read copies from
        g->cache = nullptr;
        return;
    }
    const int64_t row = row_bytes(start, edges, elem_size);
    const int32_t r = start[0];
    if (row == 0 || holds(cache, r, row)) return;
    int32_t from;
    if (arrive(ds, cache, start, edges, r, &from) != 0) return;  // delivered, or read again by the row's read
    const int64_t last = miss_run(cache, r, row, row_marks);
    empty(cache);  // until the run is delivered
    const int32_t run_start[3] = {r, start[1], start[2]};
    const int32_t run_edges[3] = {static_cast<int32_t>(last - r + 1), edges[1], edges[2]};
    g->ticket = gatherRowsDS(ds, run_start, run_edges, cache->buffer);
    g->cache = cache;
    g->first = r;
    g->last = static_cast<int32_t>(last);
}

void settle_row(const gathered_row &g) {
    if (g.ticket < 0 || !g.cache) return;
    const int32_t rows = gatheredRowsDS(g.ticket);
    if (rows <= 0) return;
    g.cache->first_row = g.first;
    g.cache->last_row = g.first + rows - 1;  // the rest as it lands
}

}  // namespace l2
