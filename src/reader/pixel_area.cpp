// Pixel corners and half-extents from a line and a neighbouring line, and
// the step of every line read that finds the neighbour and fills the
// record's area arrays. All arithmetic is single precision in the order the
// formulas are written: area weights computed from the corners depend on it
// bit for bit.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/fatal.h"
#include "reader/reader_state.h"

namespace {

constexpr int32_t kCornerMode = 1;
constexpr int32_t kNoLine = -1;

// Half the sum of the across-line step (b - a0) and the along-line step
// (a1 - a0), evaluated left to right.
inline float half_step(float b, float a0, float a1) { return (((b - a0) + a1) - a0) * 0.5f; }

// clampDeltaLon's step, inline in the corner loops (two calls a pixel).
inline float clamp_delta_lon(float d) {
    if (d > 90.0f) return d > 270.0f ? d - 360.0f : d - 180.0f;
    if (d < -90.0f) return d < -270.0f ? d + 360.0f : d + 180.0f;
    return d;
}

inline float half_step_lon(float b, float a0, float a1) { return clamp_delta_lon(half_step(b, a0, a1)); }

}  // namespace

extern "C" float clampDeltaLon(float *delta) {
    *delta = clamp_delta_lon(*delta);
    return *delta;
}

// A line of one pixel has no along-line step; it is taken as zero, so the
// corners lie on the across-line boundary through the pixel. n <= 0 writes
// nothing.
extern "C" void interpolatePixelCorners(const float *lat_a, const float *lon_a, const float *lat_b,
                                        const float *lon_b, float *corner_lat, float *corner_lon, int32_t n) {
    if (n <= 0) return;
    if (n == 1) {
        float dlat = half_step(lat_b[0], lat_a[0], lat_a[0]);
        float dlon = half_step_lon(lon_b[0], lon_a[0], lon_a[0]);
        corner_lat[0] = lat_b[0] - dlat;
        corner_lon[0] = lon_b[0] - dlon;
        corner_lat[1] = lat_a[0] + dlat;
        corner_lon[1] = lon_a[0] + dlon;
        return;
    }
    float dlat = half_step(lat_b[0], lat_a[0], lat_a[1]);
    float dlon = half_step_lon(lon_b[0], lon_a[0], lon_a[1]);
    corner_lat[0] = lat_b[0] - dlat;
    corner_lon[0] = lon_b[0] - dlon;
    for (int32_t i = 0; i < n - 1; ++i) {
        dlat = half_step(lat_b[i], lat_a[i], lat_a[i + 1]);
        dlon = half_step_lon(lon_b[i], lon_a[i], lon_a[i + 1]);
        corner_lat[i + 1] = lat_a[i] + dlat;
        corner_lon[i + 1] = lon_a[i] + dlon;
    }
    // The last pixel pair's differences carry on past the last pixel.
    corner_lat[n] = lat_a[n - 1] + dlat;
    corner_lon[n] = lon_a[n - 1] + dlon;
}

extern "C" void extrapolatePixelCorners(const float *lat_a, const float *lon_a, const float *lat_b,
                                        const float *lon_b, float *corner_lat, float *corner_lon, int32_t n) {
    if (n <= 0) return;
    if (n == 1) {
        float e = half_step(lat_a[0], lat_b[0], lat_b[0]);
        float f = half_step_lon(lon_a[0], lon_b[0], lon_b[0]);
        float dlat = half_step(lat_b[0], lat_a[0], lat_a[0]);
        float dlon = half_step_lon(lon_b[0], lon_a[0], lon_a[0]);
        corner_lat[0] = lat_b[0] - e;
        corner_lon[0] = lon_b[0] - f;
        corner_lat[1] = lat_b[0] + dlat;
        corner_lon[1] = lon_b[0] + dlon;
        return;
    }
    float e = half_step(lat_a[0], lat_b[0], lat_b[1]);
    float f = half_step_lon(lon_a[0], lon_b[0], lon_b[1]);
    corner_lat[0] = lat_b[0] - e;
    corner_lon[0] = lon_b[0] - f;
    float dlat = 0.0f, dlon = 0.0f;
    for (int32_t i = 0; i < n - 1; ++i) {
        dlat = half_step(lat_b[i], lat_a[i], lat_a[i + 1]);
        dlon = half_step_lon(lon_b[i], lon_a[i], lon_a[i + 1]);
        corner_lat[i + 1] = lat_b[i] + dlat;
        corner_lon[i + 1] = lon_b[i] + dlon;
    }
    corner_lat[n] = lat_b[n - 1] + dlat;
    corner_lon[n] = lon_b[n - 1] + dlon;
}

// A line of one pixel has no longitude neighbour: its half-extent is 0.
extern "C" void calculatePixelDeltas(const float *lat, const float *lon, const float *lat_n, const float *,
                                     float *dlat, float *dlon, int32_t n) {
    if (n <= 0) return;
    if (n == 1) {
        dlat[0] = std::fabs(lat[0] - lat_n[0]) * 0.5f;
        dlon[0] = 0.0f;
        return;
    }
    for (int32_t i = 0; i < n - 1; ++i) {
        dlat[i] = std::fabs(lat[i] - lat_n[i]) * 0.5f;
        float h = std::fabs(lon[i] - lon[i + 1]) * 0.5f;
        if (h > 90.0f) h = 180.0f - h;
        dlon[i] = h;
    }
    dlat[n - 1] = dlat[n - 2];
    dlon[n - 1] = dlon[n - 2];
}

extern "C" void enableL2PixelArea(int32_t mode) {
    l2::pixel_area_info &pa = l2::reader().pixelAreaInfo;
    pa.mode = mode;
    pa.last_line = kNoLine;
    pa.buffer_pixels = 0;
    std::free(pa.spare_lat);
    std::free(pa.spare_lon);
    pa.spare_lat = nullptr;
    pa.spare_lon = nullptr;
}

namespace l2 {
namespace {

void swap_with_spare(l2prod_struct *l2) {
    pixel_area_info &pa = reader().pixelAreaInfo;
    std::swap(l2->latitude, pa.spare_lat);
    std::swap(l2->longitude, pa.spare_lon);
}

// Geolocation of row `row` into the record's latitude and longitude.
int32_t read_geolocation(l2prod_struct *l2, int32_t f, int32_t row, unsigned char *row_marks) {
    int32_t start[3] = {row, 0, 0};
    int32_t edges[3] = {1, l2->n_pixels, 1};
    return readlonlat(l2, f, start, edges, row_marks);
}

// Line `row` into the spare buffers; the record keeps its own line.
void fetch_into_spare(l2prod_struct *l2, int32_t f, int32_t row, unsigned char *row_marks) {
    swap_with_spare(l2);
    read_geolocation(l2, f, row, row_marks);
    swap_with_spare(l2);
}

// Lines without detector numbers are always adjacent; with them, the numbers
// are equal or one apart.
bool adjacent(const l2prod_struct *l2, int32_t line1, int32_t line2) {
    if (l2->line_detnum == nullptr) return true;
    int d = int(l2->line_detnum[line1]) - int(l2->line_detnum[line2]);
    return d >= -1 && d <= 1;
}

float *area_array(int32_t n_pixels, const char *label) {
    return static_cast<float *>(allocateMemory((size_t(n_pixels) + 1) * sizeof(float), label));
}

[[noreturn]] void no_area_weighting(const l2prod_struct *l2, int32_t r, const char *first_line,
                                    int src_line) {
    fatal_note(stdout, first_line, L2_SRC_FILE, src_line);
    fatal(stdout, 1, "        Can not do area weighting on file=%s, line=%d\n", l2->file_name, r);
}

}  // namespace

int32_t pixel_area_prepare(l2prod_struct *l2, int32_t f, int32_t r, unsigned char *row_marks) {
    reader_context &c = reader();
    pixel_area_info &pa = c.pixelAreaInfo;
    if (pa.mode == 0) return 0;
    const int32_t n = l2->n_pixels;
    if (pa.buffer_pixels != n) {
        pa.buffer_pixels = n;
        std::free(pa.spare_lat);
        std::free(pa.spare_lon);
        pa.spare_lat = static_cast<float *>(allocateMemory(size_t(n) * sizeof(float), "spare_lat"));
        pa.spare_lon = static_cast<float *>(allocateMemory(size_t(n) * sizeof(float), "spare_lon"));
    }
    // A record opened before the mode was switched on has no area arrays yet.
    if (l2->area_lat1 == nullptr) l2->area_lat1 = area_array(n, "area_lat1");
    if (l2->area_lon1 == nullptr) l2->area_lon1 = area_array(n, "area_lon1");
    if (pa.mode == kCornerMode) {
        if (l2->area_lat2 == nullptr) l2->area_lat2 = area_array(n, "area_lat2");
        if (l2->area_lon2 == nullptr) l2->area_lon2 = area_array(n, "area_lon2");
    }
    if (c.pixel_area_file != f) {
        // The spare buffers hold another file's line. The record's own
        // boundary still serves if its file's last step was line r - 1.
        pa.last_line = kNoLine;
        if (c.slots[f]->area_last_line != r - 1) l2->area_edge_valid = 0;
        c.pixel_area_file = f;
    }
    if (pa.last_line == kNoLine && r > 0) {
        pa.last_line = r - 1;
        if (row_marks != nullptr) row_marks[r - 1] = 1;
        if (read_geolocation(l2, f, r - 1, row_marks) == 1) return L2_GEOLOC_FAILED;
    }
    // The spare buffers take the line last read; line r goes into the record.
    swap_with_spare(l2);
    return 0;
}

void pixel_area_complete(l2prod_struct *l2, int32_t f, int32_t r, unsigned char *row_marks) {
    reader_context &c = reader();
    pixel_area_info &pa = c.pixelAreaInfo;
    if (pa.mode == 0) return;
    const int32_t n = l2->n_pixels;

    if (pa.last_line != kNoLine) {
        if (r - pa.last_line == 1) {
            if (!adjacent(l2, pa.last_line, r)) pa.last_line = kNoLine;
        } else {
            // Lines were skipped: the spare buffers do not hold line r - 1.
            l2->area_edge_valid = 0;
            if (r <= 0) {
                pa.last_line = kNoLine;
            } else {
                pa.last_line = r - 1;
                if (adjacent(l2, r - 1, r))
                    fetch_into_spare(l2, f, r - 1, row_marks);
                else
                    pa.last_line = kNoLine;
            }
        }
    }

    const float *lat = l2->latitude;
    const float *lon = l2->longitude;
    const float *nlat = pa.spare_lat;
    const float *nlon = pa.spare_lon;
    if (pa.last_line == kNoLine) {
        // No usable previous line: the next one stands in for it.
        if (r + 1 >= l2->n_lines)
            no_area_weighting(
                l2, r, "ERROR - %s:%d - the previous line was invalid and there are no more lines to read.\n",
                __LINE__);
        if (!adjacent(l2, r + 1, r))
            no_area_weighting(l2, r,
                              "ERROR - %s:%d - the detector number of the next line is not from the next "
                              "detector.\n",
                              __LINE__);
        fetch_into_spare(l2, f, r + 1, row_marks);
        lat = l2->latitude;
        lon = l2->longitude;
        nlat = pa.spare_lat;
        nlon = pa.spare_lon;
        if (pa.mode == kCornerMode) {
            extrapolatePixelCorners(nlat, nlon, lat, lon, l2->area_lat1, l2->area_lon1, n);
            interpolatePixelCorners(lat, lon, nlat, nlon, l2->area_lat2, l2->area_lon2, n);
        } else {
            calculatePixelDeltas(lat, lon, nlat, nlon, l2->area_lat1, l2->area_lon1, n);
        }
    } else if (pa.mode != kCornerMode) {
        calculatePixelDeltas(lat, lon, nlat, nlon, l2->area_lat1, l2->area_lon1, n);
    } else if (!l2->area_edge_valid) {
        interpolatePixelCorners(nlat, nlon, lat, lon, l2->area_lat1, l2->area_lon1, n);
        extrapolatePixelCorners(nlat, nlon, lat, lon, l2->area_lat2, l2->area_lon2, n);
    } else {
        // The boundary computed after the previous line is this line's boundary before it.
        std::swap(l2->area_lat1, l2->area_lat2);
        std::swap(l2->area_lon1, l2->area_lon2);
        extrapolatePixelCorners(nlat, nlon, lat, lon, l2->area_lat2, l2->area_lon2, n);
    }
    l2->area_edge_valid = 1;
    pa.last_line = r;
    c.slots[f]->area_last_line = r;
}

}  // namespace l2
