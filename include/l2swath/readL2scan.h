/*
 * readL2scan.h — the l2swath reader: Level-2 swath granules (HDF4 or
 * netCDF4) read scan line by scan line into a caller-owned record.
 *
 * The caller zero-fills one l2prod_struct per file, opens it with openL2,
 * reads lines with readL2, closes it with closeL2 and releases it with
 * freeL2. What the reader keeps of a file besides the record is held in
 * the library, in a slot per file index (the record's file_index) that lives
 * for the rest of the process. Single-threaded: calls must not overlap.
 * This header compiles as C.
 */
#ifndef L2SWATH_READL2SCAN_H
#define L2SWATH_READL2SCAN_H

#include <stdint.h>

#include "ds_handle.h"
#include "l2swath_export.h"
#include "l2swath_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Limits of the record and of the reader's file indices. */
#define L2_MAX_FILES 10000     /* file indices per process */
#define L2_MAX_PRODUCTS 1000   /* products per record */
#define L2_MAX_FILENAME 127    /* characters of a path */
#define L2_MAX_WAVELENGTHS 250 /* band and 3D wavelengths */
#define L2_MAX_TILTS 20        /* tilt states */
#define L2_DATA_TYPE_LEN 8     /* bytes of data_type */
#define L2_MAX_HDF4_FLAGS 33   /* "f01_name" .. "f33_name" */
#define L2_MAX_FLAG_PCT 64     /* values kept of "Flag Percentages" */

/* Geolocation schemes (geoloc_mode). */
#define L2_GEOLOC_FULL 0
#define L2_GEOLOC_CONTROL 1
#define L2_GEOLOC_NAVIGATION 2

/* Flag bit that marks a navigation failure: its pixels skip the range check. */
#define L2_NAVFAIL_BIT 0x2000000u

/* readL2 result when a line's control-point geolocation failed. */
#define L2_GEOLOC_FAILED 5

/* The per-file swath record. */
typedef struct l2prod_struct {
    int32_t file_index;
    char file_name[L2_MAX_FILENAME + 1];
    int32_t n_lines; /* 0: never opened */
    int32_t n_pixels;
    int16_t start_year;
    int16_t start_day;
    int32_t start_msec;
    int16_t end_year;
    int16_t end_day;
    int32_t end_msec;
    int32_t orbit;
    char data_type[L2_DATA_TYPE_LEN];
    int32_t n_tilts;
    int16_t tilt_flags[L2_MAX_TILTS];
    int16_t tilt_ranges[2][L2_MAX_TILTS];
    char *flag_names; /* comma-separated; owned */

    int32_t year; /* time of the line last read */
    int32_t day;
    int32_t msec;
    int32_t *line_years; /* n_lines each; owned */
    int32_t *line_days;
    int32_t *line_msecs;

    float *longitude; /* n_pixels each; owned */
    float *latitude;
    float *nav_rows[6]; /* navigation scheme: rows of the shared table; borrowed */
    float *cntl_lon;    /* control-point scheme: n_cntl_pnts each; owned */
    float *cntl_lat;
    float *cntl_cols_work;
    float *cntl_cols;
    float *cntl_spline_work;

    int32_t n_products;
    char *product_names[L2_MAX_PRODUCTS]; /* borrowed from the reader */
    float bad_value_unscaled[L2_MAX_PRODUCTS];
    int16_t bad_value_scaled[L2_MAX_PRODUCTS];
    int32_t values_per_pixel[L2_MAX_PRODUCTS];
    float **product_data; /* n_products buffers of n_pixels * values_per_pixel; owned */

    int32_t *l2_flags; /* n_pixels; owned; NULL when absent */
    int8_t eng_qual[4];
    int8_t s_flags[4];
    int32_t nflag[8];
    int32_t geoloc_mode;
    uint8_t *line_mside; /* n_lines; owned; NULL when absent */
    uint8_t *line_detnum;
    int32_t *pixnum; /* n_pixels; owned; NULL when absent */

    float *area_lat1; /* n_pixels + 1 each when pixel area is on; owned */
    float *area_lon1;
    float *area_lat2;
    float *area_lon2;
    uint8_t area_edge_valid;

    int32_t band_wavelengths[L2_MAX_WAVELENGTHS];   /* "wavelength", nm */
    int32_t wave3d_wavelengths[L2_MAX_WAVELENGTHS]; /* "wavelength_3d", nm */
    int32_t n_bands;                                /* netCDF only */
    int32_t n_wave3d;                               /* netCDF only */
} l2prod_struct;

/* Granule metadata record; owned texts are released by freeL2meta. */
typedef struct granule_meta_struct {
    char *title;
    char *data_center;
    char *mission;
    char *mission_characteristics;
    char *sensor_name;
    char *instrument_name;
    char *sensor_characteristics;
    char *input_files;
    char *spare_text;
    char *node_crossing_time;
    char *start_node;
    char *end_node;
    int32_t orbit_number;
    int32_t pixel_start;
    int32_t pixel_subsampling;
    int32_t filled_scan_lines;
    float flag_percentages[L2_MAX_FLAG_PCT];
    float north_latitude;
    float south_latitude;
    float west_longitude;
    float east_longitude;
    float start_center_latitude;
    float start_center_longitude;
    float end_center_latitude;
    float end_center_longitude;
    float node_longitude;
    int32_t n_flag_percentages; /* values stored in flag_percentages */
} granule_meta_struct;

/* A cache of consecutive rows of one data set. */
typedef struct rowgroup_cache {
    int32_t first_row; /* -1: empty */
    int32_t last_row;
    int32_t capacity; /* bytes of buffer */
    unsigned char *buffer;
} rowgroup_cache;

/* ---- Error modes (an extension for hosts) ------------------------------ */

/* L2_ERRORS_EXIT (the default): every fatal condition prints its message on
 * its stream and ends the process with its status.
 * L2_ERRORS_RETURN: the reader's calls (open, reopen, line and geolocation
 * reads, close, free, metadata, units, flags, types, scratch buffer, caches)
 * return L2_ERROR instead and keep the message that would have been printed;
 * the calls without a result keep it too. After a failure the record can
 * still be closed and freed, and other files can be opened. The expansion's
 * own functions (set_mapper, ...) behave as in the default mode. */
#define L2_ERRORS_EXIT 0
#define L2_ERRORS_RETURN 1
/* What a failing call returns in L2_ERRORS_RETURN; distinct from 0,
 * L2_GEOLOC_FAILED and the -1 of the look-ups. */
#define L2_ERROR (-2)

/* Sets the error mode of the process; returns the previous one, or L2_ERROR
 * (mode unchanged) for a mode that is neither of the two. */
L2SWATH_API int32_t l2_set_error_mode(int32_t mode);
/* The full text that the default mode would have printed for the last
 * failure kept, lines before the final one included; "" when none. Valid
 * until the next failing call. */
L2SWATH_API const char *l2_last_error(void);
/* The exit status that the default mode would have used for that failure
 * (0 when none). */
L2SWATH_API int32_t l2_last_error_status(void);
/* Forgets the kept failure: l2_last_error() is "" and l2_last_error_status()
 * 0 until the next one. Calls without a result (allocateDatabuf, ...) tell
 * their failure only by what they keep: clear before such a call, and a
 * status other than 0 after it means it failed. */
L2SWATH_API void l2_clear_error(void);

/* ---- Decode threads (an extension for hosts) --------------------------- */

/* Threads that decode the compressed chunks of one read together, the
 * caller's own among them; 1 (the default) decodes on the caller's thread
 * alone. Only the inflating and copying of bytes already located runs on
 * the other threads: every library call, message and fatal exit stays on the
 * caller's, and the values read are the same whatever the count. The threads
 * start at the first read that can use them, again in a child after fork(),
 * and idle between reads. Returns the previous count, or L2_ERROR (count
 * unchanged) for n outside 1..256. */
L2SWATH_API int32_t l2_set_decode_threads(int32_t n);

/* ---- Open, reopen, types ---------------------------------------------- */

/* Opens a granule for line reads. plist: comma-separated product names, or
 * NULL for every product of the file. Returns 0; failures end the process
 * (or return L2_ERROR, see the error modes). */
L2SWATH_API int32_t openL2(const char *fname, const char *plist, l2prod_struct *l2_str);

/* Renews the handles of a closed record without reading anything again. */
L2SWATH_API int32_t reopenL2(int32_t fileindex, l2prod_struct *l2_str);

/* HDF4 number type -> netCDF type when fftype is 1; unchanged otherwise. */
L2SWATH_API int32_t get_dtype(int32_t dtype, int32_t fftype);

/* Grows the shared scratch buffer to k 8-byte values per pixel. */
L2SWATH_API void allocateDatabuf(const l2prod_struct *l2_str, int32_t k);

/* ---- Row-group caches -------------------------------------------------- */

L2SWATH_API void init_rowgroup_cache(void);
L2SWATH_API void free_rowgroup_cache(void);
L2SWATH_API int32_t readdata_cached(ds_handle ds, const char *name, int32_t *start, int32_t *stride,
                                    int32_t *edges, void *data, unsigned char *row_marks,
                                    rowgroup_cache *cache, int32_t type);

/* ---- Line reads -------------------------------------------------------- */

/* Reads line recnum. iprod: -1 every product, i only product i. row_marks:
 * one byte per row (non-zero: will be read), ending with a zero, or NULL.
 * Returns 0, or L2_GEOLOC_FAILED when control-point geolocation failed. */
L2SWATH_API int32_t readL2(l2prod_struct *l2_str, int32_t ifile, int32_t recnum, int32_t iprod,
                           unsigned char *row_marks);

/* Latitude and longitude of one line into the record. 1 when more than a
 * tenth of the control points were invalid, else 0. */
L2SWATH_API int32_t readlonlat(l2prod_struct *l2_str, int32_t ifile, int32_t *start, int32_t *edges,
                               unsigned char *row_marks);

/* ---- Pixel corners and area ------------------------------------------- */

/* 0 off, 1 pixel corners, other: pixel deltas. Call before opening files. */
L2SWATH_API void enableL2PixelArea(int32_t mode);
L2SWATH_API float clampDeltaLon(float *delta);
L2SWATH_API void interpolatePixelCorners(const float *lat_a, const float *lon_a, const float *lat_b,
                                         const float *lon_b, float *corner_lat, float *corner_lon, int32_t n);
L2SWATH_API void extrapolatePixelCorners(const float *lat_a, const float *lon_a, const float *lat_b,
                                         const float *lon_b, float *corner_lat, float *corner_lon, int32_t n);
L2SWATH_API void calculatePixelDeltas(const float *lat, const float *lon, const float *lat_n,
                                      const float *lon_n, float *dlat, float *dlon, int32_t n);

/* ---- Close and release ------------------------------------------------- */

L2SWATH_API int32_t closeL2(l2prod_struct *l2_str, int32_t ifile);
/* Releases the record's memory; with NULL, the product-list texts of all files. */
L2SWATH_API int32_t freeL2(l2prod_struct *l2_str);
/* Position of the first product named exactly prodname, -1 when none. */
L2SWATH_API int32_t findprod(const l2prod_struct *l2_str, const char *prodname);

/* ---- Metadata, units, flags ------------------------------------------- */

L2SWATH_API int32_t readL2meta(granule_meta_struct *meta, int32_t ifile);
L2SWATH_API int32_t freeL2meta(granule_meta_struct *meta);
/* Units of product l3_prodname (or "a/b"; the "/" is rewritten to "_") of
 * file ifile; units must hold 258 bytes. l2_str points to the caller's array
 * of records, indexed by file index. */
L2SWATH_API int32_t getL3units(l2prod_struct *l2_str, int32_t ifile, char *l3_prodname, char *units);
L2SWATH_API void setupflags(const char *flagnames, const char *flaguse, uint32_t *flagusemask,
                            uint32_t *required, int32_t *status);

/* ---- Name translation (3D expansion) ----------------------------------- */

/* The file variable of a requested name (the same pointer before a mapper
 * set-up). The result is owned by the library. */
L2SWATH_API void l3_l2_conversion(char **inprod, char **outprod);
/* Slice start and count of a requested name (untouched before a set-up). */
L2SWATH_API void l3_l2_index(char **inprod, int32_t *start, int32_t *count);
L2SWATH_API int32_t get_set_flag(void);
L2SWATH_API int32_t get_l2_flag_use(void);

#ifdef __cplusplus
}
#endif

#endif
