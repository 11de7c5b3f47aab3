// The equal-area grid: row counts, bin numbers and their inverses.
#include "grid.h"

#include <algorithm>
#include <cmath>

namespace l2bin {

namespace {

constexpr double PI = 3.14159265358979323846;

}  // namespace

grid::grid(int32_t rows) : rows_(rows) {
    if (rows < 2 || rows > MAX_ROWS || rows % 2 != 0)
        throw error("grid rows must be an even number from 2 to " + std::to_string(MAX_ROWS) + ", not " +
                    std::to_string(rows));
    count_.resize(rows);
    first_.resize(static_cast<size_t>(rows) + 1);
    scale_.resize(rows);
    first_[0] = 1;
    for (int32_t i = 0; i < rows; ++i) {
        const double centre = (i + 0.5) * 180.0 / rows - 90.0;
        const long long n = std::llround(2.0 * rows * std::cos(centre * PI / 180.0));
        count_[i] = static_cast<int32_t>(std::max(1LL, n));
        first_[i + 1] = first_[i] + count_[i];
        scale_[i] = count_[i] / 360.0;
    }
}

// The index from one multiplication can be one off near an edge; stepping to
// the edges themselves keeps the look-up consistent with south_edge and
// west_edge to the last bit.
int32_t grid::row_of(double lat) const {
    if (!(lat >= -90.0 && lat <= 90.0)) return -1;
    int32_t i = static_cast<int32_t>(std::floor((lat + 90.0) * rows_ / 180.0));
    i = std::min(std::max(i, 0), rows_ - 1);
    while (i > 0 && lat < south_edge(i)) --i;
    while (i < rows_ - 1 && lat >= south_edge(i + 1)) ++i;
    return i;
}

int32_t grid::column_of(int32_t row, double lon) const {
    lon = normalize_lon(lon);
    if (std::isnan(lon)) return -1;
    double west, east;
    return column_in(row, lon, west, east);
}

int32_t grid::column_in(int32_t row, double lon, double &west, double &east) const {
    const int32_t n = count_[row];
    int32_t j = static_cast<int32_t>(std::floor((lon + 180.0) * n / 360.0));
    j = std::min(std::max(j, 0), n - 1);
    west = west_edge(row, j);
    east = west_edge(row, j + 1);
    while (j > 0 && lon < west) {
        --j;
        east = west;
        west = west_edge(row, j);
    }
    while (j < n - 1 && lon >= east) {
        ++j;
        west = east;
        east = west_edge(row, j + 1);
    }
    return j;
}

int64_t grid::bin(double lat, double lon) const {
    const int32_t i = row_of(lat);
    if (i < 0) return NO_BIN;
    const int32_t j = column_of(i, lon);
    if (j < 0) return NO_BIN;
    return first_[i] + j;
}

int32_t grid::row_of_bin(int64_t bin) const {
    if (bin < 1 || bin > total_bins()) return -1;
    return static_cast<int32_t>(std::upper_bound(first_.begin(), first_.end(), bin) - first_.begin() - 1);
}

int32_t grid::checked_row(int64_t bin) const {
    const int32_t i = row_of_bin(bin);
    if (i < 0)
        throw error("no bin " + std::to_string(bin) + " in a grid of " + std::to_string(rows_) + " rows");
    return i;
}

grid::position grid::centre(int64_t bin) const { return centre_in_row(checked_row(bin), bin); }

grid::position grid::centre_in_row(int32_t i, int64_t bin) const {
    const int64_t j = bin - first_[i];
    return {(i + 0.5) * 180.0 / rows_ - 90.0, (j + 0.5) * 360.0 / count_[i] - 180.0};
}

grid::box grid::bounds(int64_t bin) const {
    const int32_t i = checked_row(bin);
    const int32_t j = static_cast<int32_t>(bin - first_[i]);
    return {south_edge(i), south_edge(i + 1), west_edge(i, j), west_edge(i, j + 1)};
}

double grid::normalize_far_lon(double lon) {
    if (!std::isfinite(lon)) return NAN;
    double r = std::fmod(lon, 360.0);  // (-360, 360), exact
    if (r >= 180.0) r -= 360.0;
    if (r < -180.0) r += 360.0;
    return r;
}

}  // namespace l2bin
