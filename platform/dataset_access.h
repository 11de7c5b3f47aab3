/*
 * dataset_access.h — the outside functions that the l2swath reader calls.
 * Internal: the library builds them with hidden visibility and does not
 * install this header, so a caller's own functions of the same names (its
 * suite's utilities) and the library's never meet.
 *
 * The dataset access layer hides whether a file is HDF4 or netCDF4. A handle
 * names a container (HDF4 file, netCDF file or group) and a data set in it.
 * Attribute calls address global attributes when the container identifier is
 * non-negative; with the identifier negated they address the attributes of
 * the handle's data set.
 *
 * Also declared here: memory, product list, ISO dates, element sizes, the
 * cubic spline pair, orbit navigation, sensor identification and the
 * product-information catalogue. This header compiles as C.
 */
#ifndef L2SWATH_DATASET_ACCESS_H
#define L2SWATH_DATASET_ACCESS_H

#include <stddef.h>
#include <stdint.h>

#include "ds_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Dataset access layer ------------------------------------------------ */

/* Starts access to a file. mode and reserved are 0. A file that cannot be
 * opened in the given format prints a message naming the path and ends the
 * process. Returns 0; the file's handle (sid -1) goes to *ds. */
int32_t startDS(const char *path, int32_t fftype, int32_t mode, int32_t reserved, ds_handle *ds);

/* The identifier of data set `name` in the handle's container, -1 when absent.
 * For netCDF it also sizes the variable's chunk cache for one row of chunks,
 * unless our own chunk decoder serves the variable (HDF5 then reads none of
 * its chunks; the cache is turned off at the first read left to netCDF-C). */
int32_t selectDS(ds_handle ds, const char *name);

/* -1 when no data set `name` exists in the file (netCDF: in the container or
 * any group below it), otherwise 0. */
int32_t checkDS(ds_handle ds, const char *name);

/* Dimension sizes of data set `name` (ds.sid if set, else looked up by name),
 * slowest first, into dims[0..max_dims-1]; extra dimensions are not written.
 * Returns the data set's rank, -1 when absent. */
int32_t getDimsDS(ds_handle ds, const char *name, int32_t *dims, int32_t max_dims);

/* Stored number type of data set `name`: HDF4 codes for HDF4, netCDF codes
 * for netCDF4. Returns 0, or -1 when absent (type unchanged). */
int32_t getTypeDS(ds_handle ds, const char *name, int32_t *type);

/* Reads a hyperslab in the stored type (values contiguous). start and count
 * hold one entry per dimension of the data set (at most 3 dimensions are
 * supported); stride is ignored (NULL). Uses ds.sid when it is not -1, else
 * looks `name` up in the container. Non-numeric types are refused.
 * Returns 0 on success, non-zero on failure (nothing guaranteed in data). */
int32_t readDS(ds_handle ds, const char *name, const int32_t *start, const int32_t *stride,
               const int32_t *count, void *data);

/* Like readDS, but converts to dest_type (a DS_* code); the destination holds
 * prod(count) values of that type. */
int32_t readDSTyped(ds_handle ds, const char *name, const int32_t *start, const int32_t *count,
                    int32_t dest_type, void *data);

/* Ends access to the handle's data set. 0 on success. */
int32_t endaccessDS(ds_handle ds);

/* Ends access to the file. 0 on success. */
int32_t endDS(ds_handle ds);

/* Index of attribute `name`, -1 when absent. */
int32_t findAttr(ds_handle ds, const char *name);

/* Copies the attribute's values in the stored type; absent: dest unchanged.
 * Returns 0 when read. The caller sizes dest from infoAttr. */
int32_t readAttr(ds_handle ds, const char *name, void *dest);

/* Reads at most max_count values of the attribute, converted to dest_type
 * (a DS_* code). Absent or not convertible: dest unchanged, result -1.
 * Otherwise returns the number of values stored (<= max_count). */
int32_t readAttrTyped(ds_handle ds, const char *name, int32_t dest_type, int32_t max_count, void *dest);

/* A newly allocated, zero-terminated copy of a text attribute (release with
 * free), or NULL when absent. */
char *readAttrStr(ds_handle ds, const char *name);

/* 0 when the attribute exists; its type (DS_* code) and count go to *type and
 * *count. -1 when absent. */
int32_t infoAttr(ds_handle ds, const char *name, int32_t *type, int32_t *count);

/* ---- Format queries ------------------------------------------------------ */
/* What the reader needs to know of a file's format, so that it never asks a
 * format library itself. */

/* Format type of the file at path: DS_FMT_HDF4 for an HDF4 file,
 * DS_FMT_NETCDF4 for every other path (its start then reports what it is). */
int32_t formatDS(const char *path);

/* Identifier of group `name` directly below the handle's container, -1 when
 * there is none (HDF4 files have no groups). */
int32_t groupDS(ds_handle ds, const char *name);

/* Length of dimension `name` of the handle's container into *len. Returns 0;
 * -1 when there is no such dimension (HDF4 files have no named ones), -2 when
 * its length cannot be read (*len unchanged then). */
int32_t dimDS(ds_handle ds, const char *name, int64_t *len);

/* Element size in bytes of stored type `type` (the format's own code, as
 * getTypeDS gives it) in the handle's file into *size, 0 for a type the format
 * does not know. Returns 0, or the netCDF status of a size that netCDF could
 * not give (for check_err). */
int32_t typeSizeDS(ds_handle ds, int32_t type, int64_t *size);

/* The DS_* code of stored type `type` of a file of format fftype: one code set
 * for both formats (the netCDF codes are DS_* codes already; HDF4's text types
 * are DS_CHAR). 0 for a type outside the DS_* codes. */
int32_t normTypeDS(int32_t fftype, int32_t type);

/* The format's default fill value of integer type ds_type (a DS_* code) into
 * *fill. Returns 0, or -1 when the format has none for it (HDF4 has none). */
int32_t defaultFillDS(int32_t fftype, int32_t ds_type, int64_t *fill);

/* How a data set is stored: its chunk shape and compression. */
typedef struct {
    int32_t chunk_rank; /* entries of chunks; 0 for a contiguous data set */
    int32_t chunks[3];
    int32_t deflate; /* deflate level, 0 for none */
    int32_t shuffle; /* 1: bytes shuffled before compression */
    int32_t other;   /* 1: compressed by another method (szip, n-bit, ...) */
} ds_storage;

/* The storage of the data set of a handle (container and data set
 * identifier) into *st. Returns 0, -1 when it cannot be told. */
int32_t storageDS(ds_handle ds, ds_storage *st);

/* Reads gathered for the decode threads, so that the chunks of several data
 * sets are decoded together. gatherDS locates the chunks of a readDS that our
 * chunk decoder serves and leaves them for runGatheredDS; with data NULL it
 * only decodes the chunks that one-row reads after it will copy from. It
 * returns a ticket (>= 0), or -1 when nothing was gathered (not ours, or
 * only one decode thread). After runGatheredDS, gatheredOkDS(ticket) is 1
 * when that read delivered all its values; otherwise the caller reads as
 * usual (which reports what is wrong). Tickets last until the next gather
 * after a run; nothing may close a file between a gather and its run. */
int32_t gatherDS(ds_handle ds, const int32_t *start, const int32_t *count, void *data);
void runGatheredDS(void);
/* Whether gathering can pay now: more than one decode thread. */
int32_t gatherPaysDS(void);
int32_t gatheredOkDS(int32_t ticket);

/* The same gather of a read into data whose rows (along the first dimension)
 * its caller takes one at a time: a read of more than one chunk row is handed
 * out as it lands. After runGatheredDS, gatheredRowsDS(ticket) rows of it
 * from start[0] on are whole (0: none, read as usual), and the rest decode
 * on the threads. arriveDS, with the read's start, count (count[0] aside)
 * and data, gives how many rows from start[0] on are whole once row `row`
 * is, waiting for those up to it; -1 when a chunk up to `row` failed (the
 * same again if asked again; read the whole read again as usual); 0 when it
 * is no such read or `row` lies outside it. Whenever it does not deliver
 * `row`, nothing is written into data any more. landGatheredDS waits for
 * every read handed out and ends it: its data may then be freed. */
int32_t gatherRowsDS(ds_handle ds, const int32_t *start, const int32_t *count, void *data);
int32_t gatheredRowsDS(int32_t ticket);
int32_t arriveDS(ds_handle ds, const int32_t *start, const int32_t *count, const void *data, int32_t row);
void landGatheredDS(void);

/* Where a readDS of start and count would copy its values from (stored type,
 * our byte order), when our chunk decoder holds them decoded in one piece;
 * valid until the next call on that data set or its file. NULL otherwise:
 * the caller reads as usual. */
const void *heldDS(ds_handle ds, const int32_t *start, const int32_t *count);

/* Number of hyperslab reads the layer has made in this process (readDS and
 * readDSTyped). A diagnostic for cache tests and benchmarks. */
int64_t ds_read_count(void);

/* ---- Suite utilities ----------------------------------------------------- */

/* `bytes` bytes of zero-filled memory. On failure prints
 * "-E- allocateMemory - could not allocate %zu bytes for %s\n" to stderr and
 * ends the process with status 1. Release with free. */
void *allocateMemory(size_t bytes, const char *label);

/* A file's own product list (newly allocated, comma-separated) in *list and
 * the number type of its "l2_flags" in *l2_flags_type (the format's codes;
 * 32-bit signed when the file has no flags). Returns 0. */
int32_t getProdlist(const char *path, char **list, int32_t *l2_flags_type);

/* ISO 8601 date-time ("2024-01-02T03:04:05.678Z") to year, day of year and
 * millisecond of day. Returns 0, -1 when the text is not a date-time. */
int32_t isodate2ydmsec(const char *date, int32_t *year, int32_t *day, int32_t *msec);

/* Element size in bytes of an HDF4 number type, 0 for an unknown type. */
int32_t hdf_sizeof(int32_t type);

/* A netCDF status with a source position: non-zero prints
 * "-E- %s:%d - netCDF error: %s\n" to stdout and ends the process (1). */
void check_err(int32_t status, int32_t line, const char *file);

/* Cubic spline (natural end where a slope is >= 1e30): second derivatives of
 * (x, y) into y2. n < 2 leaves y2 zero-filled. */
void spline(const float *x, const float *y, int32_t n, float yp1, float ypn, float *y2);

/* Spline value at x into *y. n = 0 gives NaN, n = 1 the single ordinate. */
void splint(const float *xa, const float *ya, const float *y2a, int32_t n, float x, float *y);

/* Orbit navigation of one scan line (geometry documented in platform/navigation.cpp).
 * pos: orbit position (km, Earth-fixed); smat: 3x3 sensor orientation; coef:
 * six scan-ellipse coefficients; sunr: sun reference vector; spix: first pixel
 * number (1-based); ipix: pixel step; npix: pixels. Fills lat/lon (degrees)
 * and the solar/sensor zenith and azimuth angles, which may alias each other. */
void geonav_(const float *pos, const float *smat, const float *coef, const float *sunr, const int32_t *spix,
             const int32_t *ipix, const int32_t *npix, float *lat, float *lon, float *solz, float *sola,
             float *senz, float *sena);

/* ---- Sensor identification ----------------------------------------------- */

/* Identifier of a sensor name, negative when unknown or NULL. */
int32_t sensorName2SensorId(const char *name);
/* Instrument name of a sensor identifier ("unknown" for an unknown one). */
const char *sensorId2InstrumentName(int32_t id);
/* Sensor name for instrument and platform (either may be NULL); never NULL. */
const char *instrumentPlatform2SensorName(const char *instrument, const char *platform);
/* Sensor identifier for instrument and platform, negative when unknown. */
int32_t instrumentPlatform2SensorId(const char *instrument, const char *platform);

/* ---- Product-information catalogue --------------------------------------- */

typedef struct product_info {
    const char *name;
    const char *units;
    double valid_min;
    double valid_max;
} product_info;

product_info *allocateProductInfo(void);
/* Non-zero when the catalogue knows `name` for `sensor_id` (or for every
 * sensor); *info then holds its defaults. */
int32_t findProductInfo(const char *name, int32_t sensor_id, product_info *info);
void freeProductInfo(product_info *info);

#ifdef __cplusplus
}
#endif

#endif
