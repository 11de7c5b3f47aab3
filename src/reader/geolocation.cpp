// Latitude and longitude of one scan line: full arrays, control points
// interpolated with a cubic spline, or orbit navigation.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/fatal.h"
#include "reader/open_steps.h"
#include "reader/reader_state.h"

namespace l2 {
namespace {

constexpr float kMaxCntlLat = 91.0f;
constexpr float kMaxCntlLon = 181.0f;
// A line fails when more than this share of its control points is invalid.
constexpr float kMaxInvalidShare = 0.1f;
constexpr float kNaturalEnd = 1e30f;
// Beyond this many degrees the wrap reduces with fmod first, so that a wild
// spline value cannot keep the subtraction loop going for ever.
constexpr float kWrapLoopLimit = 3600.0f;

// Names and values per line of the navigation rows, in ds_id_geonav order.
const char *const nav_names[4] = {"orb_vec", "sen_mat", "scan_ell", "sun_ref"};
constexpr int32_t nav_counts[4] = {3, 3, 6, 3};
// Largest read of a row: a line of c x 3 values with c at most 6.
constexpr int kNavReadMax = 18;
// The open keeps geolocation arrays only when they are stored as 32-bit floats.
constexpr int64_t kFloatSize = 4;

// Keeps, in order at the front of `values` and `cols_work`, the control points
// whose value lies within +-bound (NaN is kept); returns how many were dropped.
int32_t keep_valid(float *values, const float *cols, float *cols_work, int32_t n, float bound,
                   int32_t *kept) {
    int32_t m = 0;
    for (int32_t k = 0; k < n; ++k) {
        float v = values[k];
        if (v < -bound || v > bound) continue;
        values[m] = v;
        cols_work[m] = cols[k];
        ++m;
    }
    *kept = m;
    return n - m;
}

bool too_many_invalid(int32_t invalid, int32_t n) {
    return n > 0 && float(invalid) / float(n) > kMaxInvalidShare;
}

void report_failure(const l2prod_struct *l2, const char *what) {
    std::fprintf(stderr, "%s (%s failure)\n", l2->file_name, what);
    std::fprintf(stderr, "More that 10%% failure.\n");
}

// Cubic spline through the m kept points, evaluated at pixel numbers 1..n.
void fit_line(l2prod_struct *l2, const float *values, int32_t m, float *out) {
    spline(l2->cntl_cols_work, values, m, kNaturalEnd, kNaturalEnd, l2->cntl_spline_work);
    for (int32_t p = 0; p < l2->n_pixels; ++p)
        splint(l2->cntl_cols_work, values, l2->cntl_spline_work, m, float(p + 1), &out[p]);
}

float wrap_lon(float v) {
    if (std::fabs(v) > kWrapLoopLimit) v = std::fmod(v, 360.0f);
    while (v > 180.0f) v -= 360.0f;
    while (v < -180.0f) v += 360.0f;
    return v;
}

// Both rows of a line (edges[1] values each), or the end of the process.
void read_lonlat(l2prod_struct *l2, int32_t f, int32_t *start, int32_t *edges, float *lon, float *lat,
                 unsigned char *row_marks) {
    reader_context &c = reader();
    const file_slot &s = *c.slots[f];
    if (read_row(s.ds_id_ll[LL_LON], "longitude", start, edges, lon, row_marks, &c.cache_longitude,
                 kFloatSize) != 0)
        read_failed(L2_SRC_FILE, __LINE__, l2, "longitude", start[0]);
    if (read_row(s.ds_id_ll[LL_LAT], "latitude", start, edges, lat, row_marks, &c.cache_latitude,
                 kFloatSize) != 0)
        read_failed(L2_SRC_FILE, __LINE__, l2, "latitude", start[0]);
}

int32_t control_points(l2prod_struct *l2, int32_t f, int32_t *start, int32_t *edges,
                       unsigned char *row_marks) {
    // The file's own count: the module-wide one belongs to the file opened last.
    const int32_t n = slot(f).cntl_pnts;
    int32_t cedges[3] = {edges[0], n, 1};
    read_lonlat(l2, f, start, cedges, l2->cntl_lon, l2->cntl_lat, row_marks);

    int32_t m = 0;
    int32_t invalid = keep_valid(l2->cntl_lat, l2->cntl_cols, l2->cntl_cols_work, n, kMaxCntlLat, &m);
    if (too_many_invalid(invalid, n)) {
        report_failure(l2, "Latitude");
        return 1;
    }
    fit_line(l2, l2->cntl_lat, m, l2->latitude);

    invalid = keep_valid(l2->cntl_lon, l2->cntl_cols, l2->cntl_cols_work, n, kMaxCntlLon, &m);
    if (too_many_invalid(invalid, n)) {
        report_failure(l2, "Longitude");
        return 1;
    }
    // Unwrap across the date line so the spline sees a continuous curve.
    float *lon = l2->cntl_lon;
    for (int32_t k = 1; k < m; ++k) {
        float d = lon[k] - lon[k - 1];
        if (d < -180.0f)
            lon[k] += 360.0f;
        else if (d > 180.0f)
            lon[k] -= 360.0f;
    }
    fit_line(l2, lon, m, l2->longitude);
    for (int32_t p = 0; p < l2->n_pixels; ++p) l2->longitude[p] = wrap_lon(l2->longitude[p]);
    return 0;
}

// Navigation rows are read through their own handles (in netCDF files they
// live in "navigation_data"), never through the row caches.
void navigation(l2prod_struct *l2, int32_t f, int32_t *start) {
    reader_context &c = reader();
    file_slot &s = *c.slots[f];
    float(&geonav)[6][9] = c.geonav;
    for (int k = NAV_ORB_VEC; k <= NAV_SUN_REF; ++k) {
        const ds_handle &ds = s.ds_id_geonav[k];
        // One line: the table holds one line's rows. The open keeps only float
        // data sets of the rows' shapes; the row is still read apart and cut,
        // never spilling into the next. The table is module-wide: a row that
        // cannot be read would leave another line's (or file's) in its place.
        int32_t counts[3] = {1, nav_counts[k], 3};
        float tmp[kNavReadMax] = {};
        if (ds.sid == -1 || readDS(ds, nav_names[k], start, nullptr, counts, tmp) != 0)
            read_failed(L2_SRC_FILE, __LINE__, l2, nav_names[k], start[0]);
        std::memcpy(geonav[k], tmp, sizeof geonav[k]);
    }
    float *discard = reinterpret_cast<float *>(c.databuf);
    geonav_(geonav[NAV_ORB_VEC], geonav[NAV_SEN_MAT], geonav[NAV_SCAN_ELL], geonav[NAV_SUN_REF], &s.nsta,
            &s.ninc, &l2->n_pixels, l2->latitude, l2->longitude, discard, discard, discard, discard);
}

int32_t read_geolocation(l2prod_struct *l2, int32_t f, int32_t *start, int32_t *edges,
                         unsigned char *row_marks) {
    check_open(l2, f, "readlonlat");
    if (row_marks != nullptr) caches_for_file(f);
    switch (l2->geoloc_mode) {
        case L2_GEOLOC_FULL:
            read_lonlat(l2, f, start, edges, l2->longitude, l2->latitude, row_marks);
            return 0;
        case L2_GEOLOC_CONTROL:
            return control_points(l2, f, start, edges, row_marks);
        case L2_GEOLOC_NAVIGATION:
            navigation(l2, f, start);
            return 0;
        default:
            return 0;
    }
}

}  // namespace
}  // namespace l2

extern "C" int32_t readlonlat(l2prod_struct *l2, int32_t f, int32_t *start, int32_t *edges,
                              unsigned char *row_marks) {
    return l2::guarded(L2_ENTRY("readlonlat"), int32_t{L2_ERROR},
                       [&] { return l2::read_geolocation(l2, f, start, edges, row_marks); });
}
