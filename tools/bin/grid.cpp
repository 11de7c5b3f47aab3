// The equal-area grid: row counts, bin numbers and their inverses.
#include "grid.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace l2bin {

namespace {

// Builds per-row tables of bin counts, first bin numbers and bins per degree once, in the
// constructor, and answers the look-ups from them. A position goes through row_of and then
// column_of, and its bin number is the row's first number plus the column; the inverses search the
// first numbers for the row and subtract. bin_locator reads the same tables through raw pointers
// and multiplies where the grid divides, handing positions near an edge back to grid::bin. Its
// vector loop and its scalar loop must therefore give the same numbers.
constexpr double PI = 3.14159265358979323846;

}  // namespace

grid::grid(int32_t rows) : rows_(rows) {
    // Tested before the tables are sized, so a negative count never reaches resize.
    if (rows < 2 || rows > MAX_ROWS || rows % 2 != 0)
        throw error("grid rows must be an even number from 2 to " + std::to_string(MAX_ROWS) + ", not " +
                    std::to_string(rows));
    count_.resize(rows);
    first_.resize(static_cast<size_t>(rows) + 1);
    scale_.resize(rows);
    first_[0] = 1;
    for (int32_t i = 0; i < rows; ++i) {
        const double centre = (i + 0.5) * 180.0 / rows - 90.0;
        // With 4 rows the centres are -67.5, -22.5, 22.5 and 67.5, the counts 3, 7, 7 and 3, and
        // first_ becomes 1, 4, 11, 18, 21.
        const long long n = std::llround(2.0 * rows * std::cos(centre * PI / 180.0));
        // A count of at least 1 keeps the divisions by count_ defined and first_ strictly
        // increasing, which the search in row_of_bin needs.
        count_[i] = static_cast<int32_t>(std::max(1LL, n));
        first_[i + 1] = first_[i] + count_[i];
        scale_[i] = count_[i] / 360.0;
    }
}

// The index from one multiplication can be one off near an edge; stepping to
// the edges themselves keeps the look-up consistent with south_edge and
// west_edge to the last bit.
int32_t grid::row_of(double lat) const {
    // Written as a negation so that NaN, which fails both comparisons, is refused too.
    if (!(lat >= -90.0 && lat <= 90.0)) return -1;
    int32_t i = static_cast<int32_t>(std::floor((lat + 90.0) * rows_ / 180.0));
    // Latitude 90 gives rows_ before the clamp and so lands in the last row; the second loop below
    // stops there as well.
    i = std::min(std::max(i, 0), rows_ - 1);
    while (i > 0 && lat < south_edge(i)) --i;
    while (i < rows_ - 1 && lat >= south_edge(i + 1)) ++i;
    return i;
}

// The row is not checked: it must come from row_of or otherwise lie in [0, rows).
int32_t grid::column_of(int32_t row, double lon) const {
    lon = normalize_lon(lon);
    if (std::isnan(lon)) return -1;
    double west, east;
    return column_in(row, lon, west, east);
}

// In a row of 7 bins longitude 0 gives 180 * 7 / 360 = 3.5, so column 3, with edges near -25.7 and
// 25.7.
int32_t grid::column_in(int32_t row, double lon, double &west, double &east) const {
    const int32_t n = count_[row];
    int32_t j = static_cast<int32_t>(std::floor((lon + 180.0) * n / 360.0));
    // Just under 180 the sum can round up to 360 and give n, one past the last column.
    j = std::min(std::max(j, 0), n - 1);
    west = west_edge(row, j);
    east = west_edge(row, j + 1);
    // Neighbouring bins share an edge, so a step in either direction computes one new edge and
    // reuses the other.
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
    // Added in 64 bits: at MAX_ROWS the numbers reach about 1.4e12.
    return first_[i] + j;
}

int32_t grid::row_of_bin(int64_t bin) const {
    if (bin < 1 || bin > total_bins()) return -1;
    // upper_bound finds the first row that starts after the bin; the row before it holds the bin.
    // With first_ = 1, 4, 11, 18, 21, bin 10 stops at 11, index 2, which gives row 1.
    return static_cast<int32_t>(std::upper_bound(first_.begin(), first_.end(), bin) - first_.begin() - 1);
}

int32_t grid::checked_row(int64_t bin) const {
    const int32_t i = row_of_bin(bin);
    if (i < 0)
        throw error("no bin " + std::to_string(bin) + " in a grid of " + std::to_string(rows_) + " rows");
    return i;
}

grid::position grid::centre(int64_t bin) const { return centre_in_row(checked_row(bin), bin); }

// Nothing ties the bin to the row here, so a wrong pair gives a wrong position without an error.
// In the 4-row grid, bin 7 in row 1 has j = 3 and its centre at -22.5, 0.
grid::position grid::centre_in_row(int32_t i, int64_t bin) const {
    const int64_t j = bin - first_[i];
    return {(i + 0.5) * 180.0 / rows_ - 90.0, (j + 0.5) * 360.0 / count_[i] - 180.0};
}

grid::box grid::bounds(int64_t bin) const {
    const int32_t i = checked_row(bin);
    const int32_t j = static_cast<int32_t>(bin - first_[i]);
    return {south_edge(i), south_edge(i + 1), west_edge(i, j), west_edge(i, j + 1)};
}

// Keeps a reference to the grid and pointers into its vectors, so the grid must outlive the
// locator and keep its tables in place.
bin_locator::bin_locator(const grid &g, bool wide)
    : grid_(g),
      scale_(g.scale_.data()),
      first_(g.first_.data()),
      row_scale_(g.rows() / 180.0),
      rows_(g.rows()),
      line_(&bin_locator::line_narrow) {
#if defined(__x86_64__) && defined(__GNUC__)
    // Asked at run time, because line_avx2 alone is built for AVX2 and would fault on a processor
    // without it.
    if (wide && __builtin_cpu_supports("avx2")) line_ = &bin_locator::line_avx2;
#else
    (void)wide;
#endif
}

void bin_locator::line_narrow(const float *lat, const float *lon, const uint8_t *use, int32_t n,
                              int64_t *bins) const {
    for (int32_t p = 0; p < n; ++p) bins[p] = use[p] ? bin(lat[p], lon[p]) : NO_BIN;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same arithmetic as bin()'s, four positions to a vector (double
// precision, no fused multiply-add: the results are bin()'s to the last
// bit); a position that any test sends elsewhere takes bin() itself.
__attribute__((target("avx2"))) void bin_locator::line_avx2(const float *lat, const float *lon,
                                                            const uint8_t *use, int32_t n,
                                                            int64_t *bins) const {
    const __m256d lon_lo = _mm256_set1_pd(-180.0), lon_hi = _mm256_set1_pd(180.0);
    const __m256d lat_off = _mm256_set1_pd(90.0), row_scale = _mm256_set1_pd(row_scale_);
    const __m256d zero = _mm256_setzero_pd(), rows = _mm256_set1_pd(rows_);
    const __m256d half = _mm256_set1_pd(0.5), clear = _mm256_set1_pd(0.5 - grid::EDGE_MARGIN);
    // INT64_MAX has all bits set but the sign, so an AND with it takes the absolute value of a
    // double.
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
    int32_t p = 0;
    for (; p + 4 <= n; p += 4) {
        uint32_t used;
        // Reads four flags as one word; memcpy puts no demand on the alignment of `use`.
        std::memcpy(&used, use + p, 4);
        if (used == 0) {
            for (int k = 0; k < 4; ++k) bins[p + k] = NO_BIN;
            continue;
        }
        const __m256d la = _mm256_cvtps_pd(_mm_loadu_ps(lat + p));
        const __m256d lo = _mm256_cvtps_pd(_mm_loadu_ps(lon + p));
        const __m256d v = _mm256_mul_pd(_mm256_add_pd(la, lat_off), row_scale);
        // Ordered comparisons are false for NaN, so such lanes drop out of `ok` here.
        __m256d ok =
            _mm256_and_pd(_mm256_cmp_pd(lo, lon_lo, _CMP_GE_OQ), _mm256_cmp_pd(lo, lon_hi, _CMP_LT_OQ));
        ok = _mm256_and_pd(
            ok, _mm256_and_pd(_mm256_cmp_pd(v, zero, _CMP_GE_OQ), _mm256_cmp_pd(v, rows, _CMP_LT_OQ)));
        // Lanes that fail take row 0, so that the gathers stay in the tables.
        const __m128i row = _mm256_cvttpd_epi32(_mm256_and_pd(v, ok));
        const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
        const __m256d scale = _mm256_mask_i32gather_pd(zero, scale_, row, all, 8);
        const __m256d u = _mm256_mul_pd(_mm256_add_pd(lo, lon_hi), scale);
        // Masked like the row, so a lane with an infinite or NaN longitude converts 0.
        const __m128i column = _mm256_cvttpd_epi32(_mm256_and_pd(u, ok));
        const __m256d row_fraction = _mm256_sub_pd(v, _mm256_cvtepi32_pd(row));
        const __m256d column_fraction = _mm256_sub_pd(u, _mm256_cvtepi32_pd(column));
        // The test of clear_of_edges on both fractions: |fraction - 0.5| must stay below 0.5 -
        // EDGE_MARGIN.
        ok = _mm256_and_pd(
            ok, _mm256_cmp_pd(_mm256_and_pd(_mm256_sub_pd(row_fraction, half), abs_mask), clear, _CMP_LT_OQ));
        ok = _mm256_and_pd(ok, _mm256_cmp_pd(_mm256_and_pd(_mm256_sub_pd(column_fraction, half), abs_mask),
                                             clear, _CMP_LT_OQ));
        const __m256i first =
            _mm256_mask_i32gather_epi64(_mm256_setzero_si256(), reinterpret_cast<const long long *>(first_),
                                        row, _mm256_castpd_si256(all), 8);
        // Stores all four lanes, right or not; the loop below overwrites the unused and failed
        // ones.
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(bins + p),
                            _mm256_add_epi64(first, _mm256_cvtepi32_epi64(column)));
        const int fast = _mm256_movemask_pd(ok);
        // A flag other than 0 or 1 also enters the loop, where it counts as used.
        if (fast != 0xF || used != 0x01010101u) {
            for (int k = 0; k < 4; ++k) {
                if (!use[p + k])
                    bins[p + k] = NO_BIN;
                else if (!(fast >> k & 1))
                    bins[p + k] = bin(lat[p + k], lon[p + k]);
            }
        }
    }
    _mm256_zeroupper();  // before code without AVX: dirty upper halves slow it
    // The up to three positions left over: with n = 10, two vectors cover 8 and this call does 2.
    line_narrow(lat + p, lon + p, use + p, n - p, bins + p);
}
#endif

double grid::normalize_far_lon(double lon) {
    if (!std::isfinite(lon)) return NAN;
    // fmod keeps the sign of lon, hence the two shifts: 540 leaves 180 and becomes -180, while
    // -190 stays -190 and becomes 170.
    double r = std::fmod(lon, 360.0);  // (-360, 360), exact
    if (r >= 180.0) r -= 360.0;
    if (r < -180.0) r += 360.0;
    return r;
}

}  // namespace l2bin
