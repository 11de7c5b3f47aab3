// Area weights: how much of each bin a pixel's footprint covers.
//
// A footprint is the quadrilateral of its four corners drawn in the plane of
// longitude and sine of latitude. Area on the sphere is exactly proportional
// to area in that plane, and every bin is a rectangle there, so clipping the
// quadrilateral against rows and bins gives overlaps that add up to the
// footprint's area to rounding. Longitudes are unwrapped from corner to corner
// (steps of at most 180 degrees), so a footprint across the date line stays in
// one piece; one whose corners wind once around a pole covers that pole (the
// region between its edges and the pole). Corner latitudes beyond a pole are
// taken at the pole.
#ifndef L2SWATH_TOOLS_BIN_FOOTPRINT_H
#define L2SWATH_TOOLS_BIN_FOOTPRINT_H

#include <cstdint>
#include <vector>

#include "grid.h"

namespace l2bin {

// Corners in order around the footprint (either direction), degrees.
struct quad {
    double lat[4];
    double lon[4];
};

// Pixel p of a line from the corner arrays of a pixel-area read: corners p
// and p + 1 of the boundary before the line (lat1/lon1) and of the boundary
// after it (lat2/lon2).
inline quad pixel_quad(const float *lat1, const float *lon1, const float *lat2, const float *lon2,
                       int32_t p) {
    return {{lat1[p], lat1[p + 1], lat2[p + 1], lat2[p]}, {lon1[p], lon1[p + 1], lon2[p + 1], lon2[p]}};
}

struct bin_weight {
    int64_t bin;
    double weight;  // overlap / area of the bin: the fraction of the bin covered
};

// Computes the weights of footprints on one grid; keeps its buffers between
// calls so that a pixel costs no allocation once they have grown.
class area_weights {
   public:
    explicit area_weights(const grid &g);

    // The bins the footprint overlaps, in increasing bin order, each once.
    // Empty when a corner is NaN or infinite, or the footprint has no area.
    const std::vector<bin_weight> &compute(const quad &q);
    // The footprints of a line's pixels, from the corner arrays of a
    // pixel-area read as pixel_quad takes them (pixels + 1 corners each),
    // which must stay as they are while the line is weighed: compute_pixel(p)
    // is compute(pixel_quad(lat1, lon1, lat2, lon2, p)), to the bit, with the
    // sine of each corner of the line taken once, and those of the boundary
    // before it from the line before when it is that line's boundary after.
    void begin_line(const float *lat1, const float *lon1, const float *lat2, const float *lon2,
                    int32_t pixels);
    const std::vector<bin_weight> &compute_pixel(int32_t p);

    // The same without the short cut for a footprint inside one bin: every
    // footprint clipped against its rows and bins. For the tests, which hold
    // the two to the same bins and, to rounding, the same weights.
    const std::vector<bin_weight> &compute_clipped(const quad &q);

    // Of the last compute: the sum of the weights (the footprint's area in
    // bins) and the footprint's area in steradians.
    double fraction() const { return fraction_; }
    double steradians() const { return steradians_; }

   private:
    struct point {
        double x, z;  // longitude (degrees, unwrapped), sine of latitude
    };
    using polygon = std::vector<point>;

    // A footprint in the plane, anticlockwise: its four corners, or seven when
    // closed over a pole; with its bounds and area.
    struct outline {
        int n = 0;
        point p[7];
        double xmin, xmax, zmin, zmax, area;
    };

    // The corners by longitude and by the sine of latitude (sine_of).
    const std::vector<bin_weight> &weigh(const double *lon, const double *z, bool short_cut);
    void add(int64_t bin, double weight);
    // False when the footprint has no corners to go by or no area.
    bool outline_of(const double *lon, const double *z, outline &o);
    // False when the footprint is to be clipped in general.
    bool by_short_cut(const outline &o);
    bool in_one_bin(const outline &o, int32_t row, int32_t column);
    void split_once(const outline &o, int32_t row, int32_t column, double edge);
    bool sure_column(int32_t row, double x, int32_t &column) const;
    void clip_to_rows(const outline &o);
    void clip_to_bins(int32_t row, const point *piece, size_t n);
    int32_t row_of_z(double z);
    int32_t column_in(int32_t row, double x, double &west, double &east);

    const grid &grid_;
    const float *lon1_ = nullptr, *lon2_ = nullptr;
    std::vector<double> z1_, z2_;   // sines of the line's boundaries, before and after it
    std::vector<float> lat2_copy_;  // the boundary z2_ is of, to know it again
    int32_t last_row_ = 0;
    std::vector<double> edge_z_;    // sine of each row's southern edge; rows + 1, the poles exactly
    std::vector<double> bin_area_;  // of a bin of each row, in the plane
    // Pieces split off the footprint: the rows still to go and the row's
    // bins still to go each in two buffers, the one read and the one written.
    polygon row_, row_rest_[2], part_, bin_rest_[2];
    std::vector<bin_weight> out_;
    double fraction_ = 0, steradians_ = 0;
};

// Signed area of a polygon in the (longitude in degrees, sine of latitude)
// plane, anticlockwise positive. Exposed for the tests' independent checks.
double plane_area(const double *x, const double *z, int n);

}  // namespace l2bin

#endif
