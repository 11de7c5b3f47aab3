// The global equal-area grid of Level-3 bins.
//
// R rows (R even) of equal latitude height 180/R degrees run from the South
// Pole to the North Pole. Row i (0-based, from the south) spans latitudes
// [-90 + i*180/R, -90 + (i+1)*180/R) and holds round(2R cos(phi_i)) bins, at
// least 1, of equal longitude width; phi_i is the row's centre latitude. Bins
// are numbered row by row from 1, west to east from -180 in each row.
//
// Half-open conventions: a position on a row edge belongs to the row north of
// it, except the North Pole, which belongs to the last row; a position on a
// bin's western edge belongs to that bin, and longitude 180 is longitude -180.
// Longitudes outside [-180, 180) are taken modulo 360.
#ifndef L2SWATH_TOOLS_BIN_GRID_H
#define L2SWATH_TOOLS_BIN_GRID_H

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace l2bin {

// What the binning code throws: a message that names the file or the value.
struct error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bin number of no bin (NaN, infinite or out-of-range positions).
constexpr int64_t NO_BIN = 0;

class bin_locator;

class grid {
   public:
    static constexpr int32_t MAX_ROWS = 1 << 20;

    // Throws error unless rows is even and within [2, MAX_ROWS].
    explicit grid(int32_t rows);

    int32_t rows() const { return rows_; }
    int64_t total_bins() const { return first_.back() - 1; }
    // Row height in degrees of latitude.
    double row_height() const { return 180.0 / rows_; }

    // Bins of a row and the number of its first bin; row in [0, rows).
    int32_t bins_in_row(int32_t row) const { return count_[row]; }
    int64_t first_bin(int32_t row) const { return first_[row]; }

    // Latitude of the southern edge of a row; row in [0, rows], rows giving 90.
    double south_edge(int32_t row) const { return row * 180.0 / rows_ - 90.0; }
    // Longitude of the western edge of a bin of a row, by its position in the
    // row; column in [0, bins_in_row(row)], the last giving 180.
    double west_edge(int32_t row, int32_t column) const { return column * 360.0 / count_[row] - 180.0; }

    // Row of a latitude in [-90, 90]; -1 for NaN or anything outside.
    int32_t row_of(double lat) const;
    // Position in a row of a finite longitude (any value, taken modulo 360);
    // -1 for NaN or infinities.
    int32_t column_of(int32_t row, double lon) const;
    // column_of for a longitude already in [-180, 180), with the column's
    // west and east edges (west_edge of it and of the next).
    int32_t column_in(int32_t row, double lon, double &west, double &east) const;
    // Bins of a row per degree of longitude, rounded.
    double bins_per_degree(int32_t row) const { return scale_[row]; }
    // Whether the fraction of a row or bin that a position's product with the
    // row height or bins_per_degree leaves is so far from both edges (more
    // than a millionth of a row or bin) that the rounding of the product and
    // of the grid's edges, below 1e-9 of one even on the finest grid, cannot
    // move it across: then the whole part is the row or column, and the
    // grid's edges need not be computed.
    static constexpr double EDGE_MARGIN = 1e-6;  // of a row or bin
    static bool clear_of_edges(double fraction) { return std::fabs(fraction - 0.5) < 0.5 - EDGE_MARGIN; }
    // The bin that holds a position; NO_BIN when it is not one.
    int64_t bin(double lat, double lon) const;

    // Row of a bin number; -1 when the number is no bin of this grid.
    int32_t row_of_bin(int64_t bin) const;
    // The same, throwing error when the number is no bin.
    int32_t checked_row(int64_t bin) const;

    struct position {
        double lat, lon;
    };
    struct box {
        double south, north, west, east;  // degrees; [south, north) x [west, east)
    };
    // Centre and bounds of a bin; throw error when the number is no bin.
    position centre(int64_t bin) const;
    // The centre of a bin known to lie in `row` (bins in increasing order
    // walk the rows without a search).
    position centre_in_row(int32_t row, int64_t bin) const;
    box bounds(int64_t bin) const;

    // Longitude reduced to [-180, 180), exactly (fmod and a shift by 360 are exact);
    // NaN for NaN and infinities.
    static double normalize_lon(double lon) {
        if (lon >= -180.0 && lon < 180.0) return lon;
        return normalize_far_lon(lon);
    }

   private:
    friend class bin_locator;  // reads the row tables in its pixel loop
    static double normalize_far_lon(double lon);

    int32_t rows_;
    std::vector<int32_t> count_;  // bins per row
    std::vector<int64_t> first_;  // first bin of each row; first_[rows] = total + 1
    std::vector<double> scale_;   // bins per degree of each row, rounded
};

// grid::bin without a division for nearly every position: row and column
// from one multiplication each, kept only when the position lies clear of
// the edges by far more than the rounding of either side can move them
// (a millionth of a bin against some 1e-9); anything closer to an edge, the
// poles, bad positions, goes to grid::bin itself. So the result is
// grid::bin's to the last bit. Pixels of a line change bin more often than
// not: a guess at "the same bin as before" would mostly be wrong, and cost
// more than the multiplications.
class bin_locator {
   public:
    // `wide`: line() takes four positions at a time where the processor can.
    explicit bin_locator(const grid &g, bool wide = true);

    int64_t bin(double lat, double lon) const {
        if (lon >= -180.0 && lon < 180.0) {  // not NaN either; else the grid reduces it
            const double v = (lat + 90.0) * row_scale_;
            if (v >= 0.0 && v < rows_) {
                const int32_t i = static_cast<int32_t>(v);
                const double u = (lon + 180.0) * scale_[i];
                const int64_t j = static_cast<int64_t>(u);
                // Both tests before the branch: one branch, not two.
                const bool row_clear = grid::clear_of_edges(v - i),
                           column_clear = grid::clear_of_edges(u - static_cast<double>(j));
                if (row_clear & column_clear) return first_[i] + j;
            }
        }
        return grid_.bin(lat, lon);
    }

    // bin() of n positions, NO_BIN where `use` is 0: a line's pixels at once.
    void line(const float *lat, const float *lon, const uint8_t *use, int32_t n, int64_t *bins) const {
        (this->*line_)(lat, lon, use, n, bins);
    }

   private:
    using line_fn = void (bin_locator::*)(const float *, const float *, const uint8_t *, int32_t,
                                          int64_t *) const;
    void line_narrow(const float *lat, const float *lon, const uint8_t *use, int32_t n, int64_t *bins) const;
    void line_avx2(const float *lat, const float *lon, const uint8_t *use, int32_t n, int64_t *bins) const;

    const grid &grid_;
    const double *scale_;
    const int64_t *first_;
    double row_scale_;  // rows per degree of latitude
    double rows_;
    line_fn line_;
};

}  // namespace l2bin

#endif
