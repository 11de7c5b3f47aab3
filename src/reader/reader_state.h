// Module-wide state of the swath reader: one context object holding a slot per
// file index, the shared scalars, the row-group caches and the pixel-area
// state. It lives for the whole process; the reader serves one thread. The
// reader's files reach it through reader(), tests through reader_view.
#ifndef L2SWATH_READER_STATE_H
#define L2SWATH_READER_STATE_H

#include <array>
#include <cstdint>

#include "dataset_access.h"
#include "readL2scan.h"
#include "reader/conversion.h"

namespace l2 {

// Positions of the netCDF groups in a grp_id row.
enum group_index : int {
    GRP_SENSOR_BAND = 0,  // "sensor_band_parameters"
    GRP_SENSOR_TILT = 1,  // "sensor_tilt"
    GRP_SCAN_LINE = 2,    // "scan_line_attributes"
    GRP_GEOPHYSICAL = 3,  // "geophysical_data"
    GRP_NAVIGATION = 4,   // "navigation_data"
    GRP_PROCESSING = 5,   // "processing_control"
    N_GROUPS = 6
};
extern const char *const group_names[N_GROUPS];

// Entries of a ds_id_ll row.
enum ll_index : int { LL_LON = 0, LL_LAT = 1, LL_CNTL_COLS = 2 };
// Entries of a ds_id_date row.
enum date_index : int { DATE_YEAR = 0, DATE_DAY = 1, DATE_MSEC = 2 };
// Entries of a ds_id_geonav row ("orb_vec", "sen_mat", "scan_ell", "sun_ref", never, "att_ang").
enum geonav_index : int {
    NAV_ORB_VEC = 0,
    NAV_SEN_MAT = 1,
    NAV_SCAN_ELL = 2,
    NAV_SUN_REF = 3,
    NAV_UNUSED = 4,
    NAV_ATT_ANG = 5,
    N_GEONAV = 6
};

// Per product of a file: what readL2 needs, decided at open so the line read
// makes no look-ups (the name translation of a mapper set-up included).
struct prod_plan {
    const char *varname;  // the file variable (translated name)
    int32_t slice_start;  // start along the third dimension
    int32_t conversion;   // prod_conversion
    int32_t bad_int32;    // the whole bad value of a 32-bit integer product (the record keeps 16 bits)
};

// Per product of a file: its data set, stored type, scale and offset, and the
// plan by which readL2 converts it.
struct file_product {
    ds_handle ds_id;    // the product's data set
    int32_t prodtype;   // stored type, in the format's own codes
    int32_t ds_type;    // the same type as a DS_* code
    int32_t elem_size;  // bytes per stored value
    float slope;
    float intercept;
    prod_plan plan;
};

// Everything the reader keeps of one file index. A slot is allocated when its
// index is first handed out, so the cost grows with the files actually
// opened, and it lives for the rest of the process (indices are never
// reused). Its handles start absent (data-set id -1).
struct file_slot {
    ds_handle ds_id_file;
    int32_t grp_id[N_GROUPS];
    ds_handle ds_id_ll[3];
    ds_handle ds_id_date[3];
    ds_handle ds_id_geonav[N_GEONAV];
    ds_handle ds_id_l2_flags;  // used only when the context handles flags
    ds_handle ds_id_eng_qual;
    ds_handle ds_id_s_flags;
    ds_handle ds_id_nflag;
    ds_handle ds_id_pixnum;
    ds_handle ds_id_wave;
    ds_handle ds_id_wave3d;
    int32_t nsta;
    int32_t ninc;
    // Stored type of this file's "l2_flags": l2_flags_type belongs to the file
    // opened last, and a line read of an earlier file must size and widen its own rows.
    int32_t flags_type;
    int32_t flags_ds_type;  // the same as a DS_* code
    int32_t flags_size;     // bytes per stored flag word
    // Control points of this file: its line geolocation never takes the count
    // of the control-point file opened last.
    int32_t cntl_pnts;
    // Last line whose pixel-area step completed (-1: none): the neighbour of a
    // line is always a line of its own file.
    int32_t area_last_line;
    // True while the file is open (openL2, reopenL2 until closeL2): HDF4 hands
    // a closed file's identifiers to the next file opened.
    bool open;
    // True after an open or reopen that failed in the host error mode: what
    // it started is still recorded here, for closeL2 (or the next open) to end.
    bool failed;
    char *prodlist;  // the product-list text; the record's product names point into it
    int32_t n_prod;  // entries of prod (the longest product list this file was opened with)
    file_product *prod;
};

struct pixel_area_info {
    int32_t mode;  // 0 off, 1 corners, other deltas
    int32_t last_line;
    int32_t buffer_pixels;
    float *spare_lat;
    float *spare_lon;
};

// The reader's module state: the file slots, the scalars all files share,
// the row-group caches and the pixel-area state. One object per process.
struct reader_context {
    file_slot **slots = nullptr;  // L2_MAX_FILES entries once the first index is handed out
    int first = 1;                // no completed open yet
    int32_t n_files_open = 0;     // next fresh file index
    // Whether "l2_flags" is handled at all: decided by the first open.
    bool flags_handled = false;
    unsigned char *databuf = nullptr;  // one row of raw product values, shared by all files
    int64_t databufSize = 0;           // bytes; only grows
    int32_t bandsPerPixel = 1;
    int32_t wavelength_3d = 1;
    int32_t n_cntl_pnts = 0;
    int32_t prev_n_cntl_pnts = -1;
    int32_t l2_flags_type = 0;
    float geonav[6][9] = {};

    pixel_area_info pixelAreaInfo = {0, 0, 0, nullptr, nullptr};
    int32_t pixel_area_file = -1;  // file whose line the spare buffers hold (-1: none)

    rowgroup_cache cache_l2_flags = {-1, -1, 0, nullptr};
    rowgroup_cache cache_eng_qual = {-1, -1, 0, nullptr};
    rowgroup_cache cache_s_flags = {-1, -1, 0, nullptr};
    rowgroup_cache cache_nflag = {-1, -1, 0, nullptr};
    rowgroup_cache cache_pixnum = {-1, -1, 0, nullptr};
    rowgroup_cache cache_longitude = {-1, -1, 0, nullptr};
    rowgroup_cache cache_latitude = {-1, -1, 0, nullptr};
    rowgroup_cache **cache_l2_data = nullptr;
    int32_t cache_nprod = 0;
    // File index whose rows the caches hold (-1: none known). The caches are
    // keyed by row, so a read of another file empties them first.
    int32_t cache_file = -1;
};

// The seven fixed caches of a context.
inline std::array<rowgroup_cache *, 7> fixed_caches(reader_context &c) {
    return {&c.cache_latitude, &c.cache_longitude, &c.cache_pixnum,  &c.cache_nflag,
            &c.cache_s_flags,  &c.cache_eng_qual,  &c.cache_l2_flags};
}

// The one mutable context, for the reader's own translation units.
__attribute__((visibility("hidden"))) reader_context &reader();

// The slot of a file index that an open has handed out.
inline file_slot &slot(int32_t f) { return *reader().slots[f]; }

// Gives fresh file index f its slot, every handle absent; ends the process
// when it cannot be obtained.
void new_slot(int32_t f);

// Marks every data-set handle of the slot absent, the file's included: what
// they named was ended, or is ended by the caller.
void forget_handles(file_slot &s);

// Marks absent every data-set handle of s that is still as in `before` (with
// the product handles before_prod): only those renewed since stay recorded.
// The file's handle is the caller's to judge.
void keep_renewed(file_slot &s, const file_slot &before, const ds_handle *before_prod);

// Ends, without reporting, what a failed open or reopen of the slot started
// (every handle recorded and the file), and leaves the slot closed.
void end_failed(file_slot &s);

// Releases the product caches and their buffers; none are left.
void drop_product_caches(reader_context &c);

// Product entries of slot s for at least n products; a longer list than the
// slot held replaces its entries by absent ones.
void reserve_products(file_slot *s, int32_t n);

// ---- Helpers shared between the reader's files -----------------------------

// One row through `cache` when row_marks is given, else straight from readDS;
// elem_size is the size of one stored value.
int32_t read_row(ds_handle ds, const char *name, int32_t *start, int32_t *edges, void *dst,
                 unsigned char *row_marks, rowgroup_cache *cache, int64_t elem_size);

// The row that `cache` holds for a read_row of these start and edges, where
// it is held; nullptr when the cache does not hold it.
const unsigned char *held_row(const rowgroup_cache *cache, const int32_t *start, const int32_t *edges,
                              int64_t elem_size);

// The same row's read gathered for the decode threads: with row_marks the
// run that a miss would read, into the cache, handed out as it lands
// (gatherRowsDS); without, the chunks that the row's read will copy from.
// After runGatheredDS, settle_row marks the rows delivered as cached, and a
// later row of the run waits for its own (arriveDS in the cache's reads);
// anything not delivered is read as usual.
struct gathered_row {
    int32_t ticket = -1;
    rowgroup_cache *cache = nullptr;
    int32_t first = -1, last = -1;
};
void gather_row(ds_handle ds, const int32_t *start, const int32_t *edges, unsigned char *row_marks,
                rowgroup_cache *cache, int64_t elem_size, gathered_row *g);
void settle_row(const gathered_row &g);

// Bytes per value of stored type `type` in the handle's file; a netCDF status
// that leaves it unknown goes to check_err with the reader's position.
int64_t element_size(ds_handle ds, int32_t type);

// The pixel-area step around a line's geolocation read (pixel_area.cpp).
int32_t pixel_area_prepare(l2prod_struct *l2, int32_t f, int32_t r, unsigned char *row_marks);
void pixel_area_complete(l2prod_struct *l2, int32_t f, int32_t r, unsigned char *row_marks);

// Releases what a record owns (freeL2 and a second open of the same record).
void release_record_memory(l2prod_struct *l2);

// Grows databuf to at least `need` bytes (computed wide by the callers).
void grow_databuf(int64_t need);

// Before a cached read of file f: empties the caches when they hold another file's rows.
inline void caches_for_file(int32_t f) {
    reader_context &c = reader();
    if (c.cache_file == f) return;
    free_rowgroup_cache();
    c.cache_file = f;
}

// File f is opened (again): rows cached from it may no longer be its rows.
inline void forget_cached_file(int32_t f) {
    reader_context &c = reader();
    if (c.cache_file != f) return;
    free_rowgroup_cache();
    c.cache_file = -1;
}

// File f was started (open or reopen), and it may be another file than
// before: nothing read of it so far is kept.
inline void file_started(int32_t f) {
    forget_cached_file(f);
    reader_context &c = reader();
    file_slot &s = *c.slots[f];
    s.open = true;
    s.area_last_line = -1;
    if (c.pixel_area_file == f) c.pixel_area_file = -1;
}

}  // namespace l2

// Read-only view of the context for tests and diagnostics.
namespace l2::reader_view {
const reader_context &context();
// The slot of file index f, or null when no open has handed f out.
const file_slot *slot(int32_t f);
}  // namespace l2::reader_view

// For tests only: the context as at load, and write access for the tests that
// break a handle to reach a failure path.
namespace l2::reader_testing {
// Releases everything the context owns (ending files still open) and puts it
// back into its load state.
void reset();
reader_context &context();
}  // namespace l2::reader_testing

#endif
