// Module-wide state of the swath reader: the registries (one row per file
// index), the shared scalars, the row-group caches and the pixel-area state.
// All of it lives for the whole process; the reader serves one thread.
#ifndef L2SWATH_READER_STATE_H
#define L2SWATH_READER_STATE_H

#include <cstdint>

#include "dataset_access.h"
#include "readL2scan.h"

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

// How readL2 turns a product row of databuf into floats; decided once at open.
enum prod_conversion : int32_t {
    CONV_FLOAT32 = 0,  // copied unchanged
    CONV_INT32,        // bad -> NaN, -32767 -> -32767.0, else scaled
    CONV_INT16,        // bad -> NaN, < -32766 -> -32767.0, else scaled
    CONV_UINT8,        // bad (widened) -> NaN, else scaled
    CONV_INT8,         // bad -> NaN, else scaled (netCDF byte and char, HDF int8)
    CONV_NAN,          // HDF4 types the line reader does not decode: every value NaN
    CONV_UNKNOWN_NC,   // netCDF type outside the table: fatal after the row is read
    CONV_INT32_NOBAD   // as CONV_INT32 for a bad value that no 32-bit integer equals
};

// Per product of a file: what readL2 needs, decided at open so the line read
// makes no look-ups (the name translation of a mapper set-up included).
struct prod_plan {
    const char *varname;  // the file variable (translated name)
    int32_t slice_start;  // start along the third dimension
    int32_t conversion;   // prod_conversion
    int32_t bad_int32;    // the whole bad value of a 32-bit integer product (the record keeps 16 bits)
};

// ---- Registries (created by the first open, never released) -------------
extern ds_handle *ds_id_file;                     // [file]
extern int32_t (*grp_id)[N_GROUPS];               // [file][group]
extern ds_handle (*ds_id_prod)[L2_MAX_PRODUCTS];  // [file][product]
extern int32_t (*prodtype)[L2_MAX_PRODUCTS];
extern float (*slope)[L2_MAX_PRODUCTS];
extern float (*intercept)[L2_MAX_PRODUCTS];
extern prod_plan (*prodplan)[L2_MAX_PRODUCTS];
// Stored type of each file's "l2_flags": l2_flags_type belongs to the file opened last,
// and a line read of an earlier file must size and widen its own rows.
extern int32_t *flags_type;
extern ds_handle (*ds_id_ll)[3];
extern ds_handle (*ds_id_date)[3];
extern ds_handle (*ds_id_geonav)[N_GEONAV];
extern ds_handle *ds_id_l2_flags;  // exists only when flags were handled at the first open
extern ds_handle *ds_id_eng_qual;
extern ds_handle *ds_id_s_flags;
extern ds_handle *ds_id_nflag;
extern ds_handle *ds_id_pixnum;
extern ds_handle *ds_id_wave;
extern ds_handle *ds_id_wave3d;
extern int32_t *nsta;
extern int32_t *ninc;
extern char **prodlist;
// Control points of each file: its line geolocation never takes the count of
// the control-point file opened last.
extern int32_t *file_cntl_pnts;
// Non-zero while the file is open (openL2, reopenL2 until closeL2): HDF4 hands
// a closed file's identifiers to the next file opened.
extern int32_t *file_open;

// ---- Module-wide scalars ----------------------------------------------------
extern int first;               // registries not yet created
extern int32_t n_files_open;    // next fresh file index
extern unsigned char *databuf;  // one row of raw product values, shared by all files
extern int64_t databufSize;     // bytes; only grows
extern int32_t bandsPerPixel;
extern int32_t wavelength_3d;
extern int32_t one;
extern int32_t zero32;
extern int32_t n_cntl_pnts;
extern int32_t prev_n_cntl_pnts;
extern int32_t l2_flags_type;
extern float geonav[6][9];

struct pixel_area_info {
    int32_t mode;  // 0 off, 1 corners, other deltas
    int32_t last_line;
    int32_t buffer_pixels;
    float *spare_lat;
    float *spare_lon;
};
extern pixel_area_info pixelAreaInfo;
// File whose line the spare buffers hold (-1: none), and per file the last
// line whose pixel-area step completed: the neighbour of a line is always a
// line of its own file.
extern int32_t pixel_area_file;
extern int32_t *area_last_line;

// ---- Row-group caches ---------------------------------------------------------
extern rowgroup_cache cache_l2_flags;
extern rowgroup_cache cache_eng_qual;
extern rowgroup_cache cache_s_flags;
extern rowgroup_cache cache_nflag;
extern rowgroup_cache cache_pixnum;
extern rowgroup_cache cache_longitude;
extern rowgroup_cache cache_latitude;
extern rowgroup_cache **cache_l2_data;
extern int32_t cache_nprod;
// File index whose rows the caches hold (-1: none known). The caches are
// keyed by row, so a read of another file empties them first.
extern int32_t cache_file;

// ---- Helpers shared between the reader's files -----------------------------

// One row through `cache` when row_marks is given, else straight from readDS.
int32_t read_row(ds_handle ds, const char *name, int32_t *start, int32_t *edges, void *dst,
                 unsigned char *row_marks, rowgroup_cache *cache, int32_t type);

// The pixel-area step around a line's geolocation read (pixel_area.cpp).
int32_t pixel_area_prepare(l2prod_struct *l2, int32_t f, int32_t r, unsigned char *row_marks);
void pixel_area_complete(l2prod_struct *l2, int32_t f, int32_t r, unsigned char *row_marks);

// Releases what a record owns (freeL2 and a second open of the same record).
void release_record_memory(l2prod_struct *l2);

// Grows databuf to at least `need` bytes (computed wide by the callers).
void grow_databuf(int64_t need);

// Before a cached read of file f: empties the caches when they hold another file's rows.
inline void caches_for_file(int32_t f) {
    if (cache_file == f) return;
    free_rowgroup_cache();
    cache_file = f;
}

// File f is opened (again): rows cached from it may no longer be its rows.
inline void forget_cached_file(int32_t f) {
    if (cache_file != f) return;
    free_rowgroup_cache();
    cache_file = -1;
}

// File f was started (open or reopen), and it may be another file than
// before: nothing read of it so far is kept.
inline void file_started(int32_t f) {
    forget_cached_file(f);
    file_open[f] = 1;
    area_last_line[f] = -1;
    if (pixel_area_file == f) pixel_area_file = -1;
}

}  // namespace l2

#endif
