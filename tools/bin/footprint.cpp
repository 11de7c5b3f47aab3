// Area weights by clipping footprints in the (longitude, sine of latitude) plane.
#include "footprint.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace l2bin {

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double DEG = PI / 180.0;

enum class axis { x, z };

template <axis A, class P>
double coord(const P &p) {
    return A == axis::x ? p.x : p.z;
}

// Sutherland-Hodgman against an axis-parallel line, both sides in one pass:
// the part of `in` at or below `edge` and the part at or above it, each as a
// clip against its half-plane alone would give it. Exact for any simple
// polygon: a concave one may come out with zero-width bridges, which carry
// no area. Each part has at most 2n points. Every point is written and kept
// or not by the count (which side a corner lies is as good as random), so the
// buffers need room for 2n points. A crossing only where an edge crosses:
// computed for every edge, without the branch, its division cost as much.
template <axis A, class P>
void split(const P *in, size_t n, double edge, P *below, size_t &nb, P *above, size_t &na) {
    nb = na = 0;
    for (size_t k = 0; k < n; ++k) {
        const P &p = in[k];
        const P &q = in[k + 1 < n ? k + 1 : 0];
        const double pc = coord<A>(p), qc = coord<A>(q);
        const bool pb = pc <= edge, qb = qc <= edge, pa = pc >= edge, qa = qc >= edge;
        below[nb] = p;
        above[na] = p;
        nb += pb;
        na += pa;
        if (pb != qb || pa != qa) {
            const double t = (edge - pc) / (qc - pc);
            P r{p.x + t * (q.x - p.x), p.z + t * (q.z - p.z)};
            (A == axis::x ? r.x : r.z) = edge;
            below[nb] = r;
            above[na] = r;
            nb += pb != qb;
            na += pa != qa;
        }
    }
}

template <class P>
double area_of(const P *poly, size_t n) {
    double s = 0;
    for (size_t k = 0; k < n; ++k) {
        const P &p = poly[k];
        const P &q = poly[k + 1 < n ? k + 1 : 0];
        s += p.x * q.z - q.x * p.z;
    }
    return 0.5 * s;
}

// Pieces have from 3 to about 6 points, a count that changes from piece to
// piece: a loop over them mispredicts its end. Up to SMALL points, SMALL
// terms in a row, those past the last point of the first point with itself:
// zeros, which leave the sum as area_of makes it (a sum of zero is no area
// either way). The points by a table, which the compiler cannot turn back
// into branches on the count.
constexpr size_t SMALL = 6;

struct small_index {
    uint8_t at[SMALL + 1][SMALL + 1];  // [n][k]: k < n ? k : 0
    constexpr small_index() : at() {
        for (size_t n = 0; n <= SMALL; ++n)
            for (size_t k = 0; k <= SMALL; ++k) at[n][k] = static_cast<uint8_t>(k < n ? k : 0);
    }
};
constexpr small_index SMALL_INDEX;

template <class P>
[[gnu::always_inline]] inline double area_of_piece(const P *poly, size_t n) {
    if (n > SMALL) return area_of(poly, n);
    const uint8_t *at = SMALL_INDEX.at[n];
    double s = 0;
    for (size_t k = 0; k < SMALL; ++k) {
        const P &p = poly[at[k]];
        const P &q = poly[at[k + 1]];
        s += p.x * q.z - q.x * p.z;
    }
    return 0.5 * s;
}

// Longitude bounds of a piece, in the same way.
template <class P>
void x_bounds(const P *poly, size_t n, double &xmin, double &xmax) {
    xmin = xmax = poly[0].x;
    if (n > SMALL) {
        for (size_t k = 1; k < n; ++k) {
            xmin = std::min(xmin, poly[k].x);
            xmax = std::max(xmax, poly[k].x);
        }
        return;
    }
    const uint8_t *at = SMALL_INDEX.at[n];
    for (size_t k = 1; k < SMALL; ++k) {
        const double x = poly[at[k]].x;
        xmin = std::min(xmin, x);
        xmax = std::max(xmax, x);
    }
}

inline double shoelace(const double *x, const double *z, int n) {
    double s = 0;
    for (int k = 0; k < n; ++k) {
        const int m = k + 1 < n ? k + 1 : 0;
        s += x[k] * z[m] - x[m] * z[k];
    }
    return 0.5 * s;
}

// The sine of a latitude in degrees within [-90, 90], by series that the
// vector form below evaluates in the same steps, so that a line's sines and a
// single footprint's are the same to the bit. Within an ulp of the library's
// sine (equal in 24 of 25 cases); the grid's row edges take it too, so that
// a corner on an edge lies on it.
constexpr double PIO2_HI = 1.57079632679489655800e+00, PIO2_LO = 6.12323399573676603587e-17;
constexpr double S3 = -1.0 / 6, S5 = 1.0 / 120, S7 = -1.0 / 5040, S9 = 1.0 / 362880, S11 = -1.0 / 39916800,
                 S13 = 1.0 / 6227020800.0, S15 = -1.0 / 1307674368000.0, S17 = 1.0 / 355687428096000.0;
constexpr double C4 = 1.0 / 24, C6 = -1.0 / 720, C8 = 1.0 / 40320, C10 = -1.0 / 3628800,
                 C12 = 1.0 / 479001600.0, C14 = -1.0 / 87178291200.0, C16 = 1.0 / 20922789888000.0,
                 C18 = -1.0 / 6402373705728000.0;
constexpr double QUARTER_TURN = PI / 4, TINY = 1e-9;  // below TINY the sine is x itself

// sin x for |x| <= pi/4, and cos r for 0 <= r <= pi/4 (its 1 - r^2/2 kept exact).
inline double sin_small(double x) {
    const double z = x * x;
    const double p = S3 + z * (S5 + z * (S7 + z * (S9 + z * (S11 + z * (S13 + z * (S15 + z * S17))))));
    return x + x * z * p;
}
inline double cos_small(double r) {
    const double z = r * r;
    const double q = C4 + z * (C6 + z * (C8 + z * (C10 + z * (C12 + z * (C14 + z * (C16 + z * C18))))));
    const double hz = 0.5 * z, w = 1.0 - hz;
    return w + (((1.0 - w) - hz) + z * z * q);
}

double sine_deg(double lat) {
    const double x = lat * DEG, a = std::fabs(x);
    if (a < TINY) return x;
    if (a <= QUARTER_TURN) return sin_small(x);
    return std::copysign(cos_small((PIO2_HI - a) + PIO2_LO), x);
}

// Latitudes beyond a pole (extrapolated corners can be) are taken at the pole;
// a NaN or infinite latitude gives NaN, which no footprint survives, so that
// the outline need not look at the latitudes again.
double sine_of(double lat) {
    // lat * 0 is a zero of lat's sign (z's too, so z keeps its bits) or NaN.
    return sine_deg(std::min(90.0, std::max(-90.0, lat))) + lat * 0.0;
}

void sines_narrow(const float *lat, size_t n, double *z) {
    for (size_t p = 0; p < n; ++p) z[p] = sine_of(lat[p]);
}

#if defined(__x86_64__) && defined(__GNUC__)
// sine_of four at a time: both series for every lane, each lane taking the
// one sine_deg would.
__attribute__((target("avx2"))) void sines_avx2(const float *lat, size_t n, double *z) {
    const __m256d deg = _mm256_set1_pd(DEG), sign = _mm256_set1_pd(-0.0), zero = _mm256_setzero_pd();
    const __m256d lo = _mm256_set1_pd(-90.0), hi = _mm256_set1_pd(90.0);
    const __m256d tiny = _mm256_set1_pd(TINY), quarter = _mm256_set1_pd(QUARTER_TURN);
    const __m256d one = _mm256_set1_pd(1.0), half = _mm256_set1_pd(0.5);
    size_t p = 0;
    for (; p + 4 <= n; p += 4) {
        const __m256d l = _mm256_cvtps_pd(_mm_loadu_ps(lat + p));
        // std::min(90, std::max(-90, l)): NaN becomes -90, as there.
        const __m256d x = _mm256_mul_pd(_mm256_min_pd(_mm256_max_pd(l, lo), hi), deg);
        const __m256d a = _mm256_andnot_pd(sign, x);
        __m256d zz = _mm256_mul_pd(x, x);
        __m256d s = _mm256_add_pd(_mm256_set1_pd(S15), _mm256_mul_pd(zz, _mm256_set1_pd(S17)));
        for (double k : {S13, S11, S9, S7, S5, S3})
            s = _mm256_add_pd(_mm256_set1_pd(k), _mm256_mul_pd(zz, s));
        s = _mm256_add_pd(x, _mm256_mul_pd(_mm256_mul_pd(x, zz), s));
        const __m256d r = _mm256_add_pd(_mm256_sub_pd(_mm256_set1_pd(PIO2_HI), a), _mm256_set1_pd(PIO2_LO));
        zz = _mm256_mul_pd(r, r);
        __m256d q = _mm256_add_pd(_mm256_set1_pd(C16), _mm256_mul_pd(zz, _mm256_set1_pd(C18)));
        for (double k : {C14, C12, C10, C8, C6, C4})
            q = _mm256_add_pd(_mm256_set1_pd(k), _mm256_mul_pd(zz, q));
        const __m256d hz = _mm256_mul_pd(half, zz), w = _mm256_sub_pd(one, hz);
        __m256d co = _mm256_add_pd(w, _mm256_add_pd(_mm256_sub_pd(_mm256_sub_pd(one, w), hz),
                                                    _mm256_mul_pd(_mm256_mul_pd(zz, zz), q)));
        co = _mm256_or_pd(co, _mm256_and_pd(x, sign));
        __m256d v = _mm256_blendv_pd(co, s, _mm256_cmp_pd(a, quarter, _CMP_LE_OQ));
        v = _mm256_blendv_pd(v, x, _mm256_cmp_pd(a, tiny, _CMP_LT_OQ));
        _mm256_storeu_pd(z + p, _mm256_add_pd(v, _mm256_mul_pd(l, zero)));
    }
    // Clean upper halves before the code without AVX runs again: left dirty,
    // they slow every SSE instruction after them on some processors.
    _mm256_zeroupper();
    sines_narrow(lat + p, n - p, z + p);
}
#endif

// sine_of of n latitudes.
void sines_of(const float *lat, size_t n, double *z) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) return sines_avx2(lat, n, z);
#endif
    sines_narrow(lat, n, z);
}

// Room for n points in a buffer that is not being read.
template <class P>
P *room(std::vector<P> &v, size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

}  // namespace

double plane_area(const double *x, const double *z, int n) { return shoelace(x, z, n); }

area_weights::area_weights(const grid &g)
    : grid_(g), edge_z_(static_cast<size_t>(g.rows()) + 1), bin_area_(g.rows()) {
    for (int32_t i = 1; i < g.rows(); ++i) edge_z_[i] = sine_deg(g.south_edge(i));
    edge_z_.front() = -1.0;
    edge_z_.back() = 1.0;
    for (int32_t i = 0; i < g.rows(); ++i) {
        bin_area_[i] = 360.0 / g.bins_in_row(i) * (edge_z_[i + 1] - edge_z_[i]);
    }
}

const std::vector<bin_weight> &area_weights::compute(const quad &q) {
    double z[4];
    for (int k = 0; k < 4; ++k) z[k] = sine_of(q.lat[k]);
    return weigh(q.lon, z, true);
}

const std::vector<bin_weight> &area_weights::compute_clipped(const quad &q) {
    double z[4];
    for (int k = 0; k < 4; ++k) z[k] = sine_of(q.lat[k]);
    return weigh(q.lon, z, false);
}

void area_weights::begin_line(const float *lat1, const float *lon1, const float *lat2, const float *lon2,
                              int32_t pixels) {
    lon1_ = lon1;
    lon2_ = lon2;
    const size_t n = static_cast<size_t>(pixels) + 1;
    // A line's boundary before it is mostly the boundary after the line before.
    if (lat2_copy_.size() == n && std::memcmp(lat1, lat2_copy_.data(), n * sizeof(float)) == 0) {
        z1_.swap(z2_);
    } else {
        z1_.resize(n);
        sines_of(lat1, n, z1_.data());
    }
    lat2_copy_.assign(lat2, lat2 + n);
    z2_.resize(n);
    sines_of(lat2, n, z2_.data());
}

// The corners in pixel_quad's order, the latitudes by their sines only.
const std::vector<bin_weight> &area_weights::compute_pixel(int32_t p) {
    const double lon[4] = {lon1_[p], lon1_[p + 1], lon2_[p + 1], lon2_[p]};
    const double z[4] = {z1_[p], z1_[p + 1], z2_[p + 1], z2_[p]};
    return weigh(lon, z, true);
}

// Field by field: a pair built on the stack and copied whole would wait for
// the division of the weight twice.
inline void area_weights::add(int64_t bin, double weight) {
    bin_weight &b = out_.emplace_back();
    b.bin = bin;
    b.weight = weight;
    fraction_ += weight;
}

[[gnu::always_inline]] inline const std::vector<bin_weight> &area_weights::weigh(const double *lon,
                                                                                 const double *z,
                                                                                 bool short_cut) {
    out_.clear();
    fraction_ = steradians_ = 0;
    outline o;
    if (!outline_of(lon, z, o)) return out_;
    if (!(short_cut && by_short_cut(o))) clip_to_rows(o);
    return out_;
}

namespace {

// The area, orientation and bounds of an outline of N corners: N known, the
// loops unrolled. NaN (a corner that was not finite) is no area either.
template <int N, class O>
bool settle(O &o) {
    o.area = area_of(o.p, N);
    if (!(o.area > 0 || o.area < 0)) return false;
    if (o.area < 0) {
        std::reverse(o.p, o.p + N);
        o.area = area_of(o.p, N);
        if (!(o.area > 0)) return false;
    }
    o.xmin = o.xmax = o.p[0].x;
    o.zmin = o.zmax = o.p[0].z;
    for (int k = 1; k < N; ++k) {
        o.xmin = std::min(o.xmin, o.p[k].x);
        o.xmax = std::max(o.xmax, o.p[k].x);
        o.zmin = std::min(o.zmin, o.p[k].z);
        o.zmax = std::max(o.zmax, o.p[k].z);
    }
    return true;
}

}  // namespace

// Non-finite corners need no test of their own: a NaN or infinite longitude
// reduces to NaN, a latitude's sine is NaN already, and either makes the area
// NaN.
[[gnu::always_inline]] inline bool area_weights::outline_of(const double *lon, const double *z, outline &o) {
    // Longitude steps from corner to corner, reduced (most are already).
    const double s1 = lon[1] - lon[0], s2 = lon[2] - lon[1], s3 = lon[3] - lon[2], closing = lon[0] - lon[3];
    const double largest = std::max(std::max(std::fabs(lon[0]), std::fabs(s1)),
                                    std::max(std::max(std::fabs(s2), std::fabs(s3)), std::fabs(closing)));
    double x0, x1, x2, x3, x_end;
    if (largest < 180.0) {
        x0 = lon[0];
        x1 = x0 + s1;
        x2 = x1 + s2;
        x3 = x2 + s3;
        x_end = x3 + closing;
    } else {
        x0 = grid::normalize_lon(lon[0]);
        x1 = x0 + grid::normalize_lon(s1);
        x2 = x1 + grid::normalize_lon(s2);
        x3 = x2 + grid::normalize_lon(s3);
        x_end = x3 + grid::normalize_lon(closing);
    }
    const double z0 = z[0], z1 = z[1], z2 = z[2], z3 = z[3];
    // Steps that wind once around a pole: close the shape over that pole.
    if (std::fabs(x_end - x0) > 180.0) {
        const double pole = z0 + z1 + z2 + z3 > 0 ? 1.0 : -1.0;
        o.p[0] = {x0, z0}, o.p[1] = {x1, z1}, o.p[2] = {x2, z2}, o.p[3] = {x3, z3};
        o.p[4] = {x_end, z0}, o.p[5] = {x_end, pole}, o.p[6] = {x0, pole};
        o.n = 7;
        return settle<7>(o);
    }
    // The shoelace of the four corners, in its order of additions either way
    // round: the terms of the corners reversed are these negated.
    const double t0 = x0 * z1 - x1 * z0, t1 = x1 * z2 - x2 * z1, t2 = x2 * z3 - x3 * z2,
                 t3 = x3 * z0 - x0 * z3;
    const double forward = 0.5 * (((t0 + t1) + t2) + t3);
    o.n = 4;
    if (forward > 0) {
        o.area = forward;
        o.p[0] = {x0, z0}, o.p[1] = {x1, z1}, o.p[2] = {x2, z2}, o.p[3] = {x3, z3};
    } else {
        o.area = 0.5 * (((-t2 + -t1) + -t0) + -t3);
        if (!(o.area > 0)) return false;
        o.p[0] = {x3, z3}, o.p[1] = {x2, z2}, o.p[2] = {x1, z1}, o.p[3] = {x0, z0};
    }
    o.xmin = std::min(std::min(x0, x1), std::min(x2, x3));
    o.xmax = std::max(std::max(x0, x1), std::max(x2, x3));
    o.zmin = std::min(std::min(z0, z1), std::min(z2, z3));
    o.zmax = std::max(std::max(z0, z1), std::max(z2, z3));
    return true;
}

// Most footprints lie inside one bin, or across one bin edge within a row:
// the pieces that clipping would give, without its search of rows and bins.
// Bounds are closed: a footprint that reaches up to an edge of a bin from
// inside has nothing on the other side. A footprint over a pole spans every
// longitude: never one bin or two.
[[gnu::always_inline]] inline bool area_weights::by_short_cut(const outline &o) {
    if (o.n != 4) return false;
    if (o.xmin < -180.0 || o.xmax > 180.0) return false;
    const int32_t i = row_of_z(o.zmin);
    if (o.zmax > edge_z_[i + 1]) return false;
    int32_t c, last;
    const bool west_sure = sure_column(i, o.xmin, c), east_sure = sure_column(i, o.xmax, last);
    if (west_sure & east_sure) {
        if (last == c) return in_one_bin(o, i, c);
        if (last != c + 1) return false;
        split_once(o, i, c, grid_.west_edge(i, c + 1));
        return true;
    }
    // An end near a column edge: by the grid's edges themselves.
    double west, east;
    c = column_in(i, o.xmin, west, east);
    if (o.xmax <= east) return in_one_bin(o, i, c);
    if (o.xmax > grid_.west_edge(i, c + 2)) return false;
    split_once(o, i, c, east);
    return true;
}

// The one piece would be the whole footprint.
inline bool area_weights::in_one_bin(const outline &o, int32_t i, int32_t c) {
    add(grid_.first_bin(i) + c, o.area / bin_area_[i]);
    steradians_ = o.area * DEG;
    return true;
}

// Column c of row i and the next one, split at the edge between them; as
// clip_to_bins would, to the bit. (xmax above the edge at 180 cannot be:
// within [-180, 180] the last column ends there.)
void area_weights::split_once(const outline &o, int32_t i, int32_t c, double edge) {
    point west[8], east[8];
    size_t nw, ne;
    split<axis::x>(o.p, 4, edge, west, nw, east, ne);
    const int64_t bin = grid_.first_bin(i) + c;
    const double aw = nw < 3 ? 0 : area_of_piece(west, nw), ae = ne < 3 ? 0 : area_of_piece(east, ne);
    if (aw > 0) {
        add(bin, aw / bin_area_[i]);
        steradians_ += aw * DEG;
    }
    if (ae > 0) {
        add(bin + 1, ae / bin_area_[i]);
        steradians_ += ae * DEG;
    }
}

// The column of row i that x >= -180 lies in by one multiplication (from 180
// on, one past the row's last), and whether x lies so far inside it that the
// grid's edges need not be computed to tell (grid::clear_of_edges).
[[gnu::always_inline]] inline bool area_weights::sure_column(int32_t row, double x, int32_t &c) const {
    const double u = (x + 180.0) * grid_.bins_per_degree(row);
    c = static_cast<int32_t>(u);
    return grid::clear_of_edges(u - c);
}

// grid::column_in for x in [-180, 180) without a search: the column that
// one multiplication gives and its two edges by the grid's formula, tried in
// one branch. Footprints step by about half a column, so a cursor that tries
// the column before and its neighbours in turn mispredicts which one.
[[gnu::always_inline]] inline int32_t area_weights::column_in(int32_t row, double x, double &west,
                                                              double &east) {
    const int32_t c =
        std::min(static_cast<int32_t>((x + 180.0) * grid_.bins_per_degree(row)), grid_.bins_in_row(row) - 1);
    west = grid_.west_edge(row, c);
    east = grid_.west_edge(row, c + 1);
    if ((x >= west) & (x < east)) return c;
    return grid_.column_in(row, x, west, east);
}

// Rows by the same edges the clipping uses: the sine of a latitude and the
// latitude of a sine need not agree to the last bit at an edge.
[[gnu::always_inline]] inline int32_t area_weights::row_of_z(double z) {
    // Neighbouring pixels mostly lie in the row found last, or next to it.
    const int32_t last = last_row_;
    if (z >= edge_z_[last] && z < edge_z_[last + 1]) return last;
    if (z < edge_z_[last] && last > 0 && z >= edge_z_[last - 1]) return last_row_ = last - 1;
    if (z >= edge_z_[last + 1] && last + 2 <= grid_.rows() && z < edge_z_[last + 2])
        return last_row_ = last + 1;
    int32_t i = std::max(0, grid_.row_of(std::asin(z) / DEG));
    while (i > 0 && z < edge_z_[i]) --i;
    while (i < grid_.rows() - 1 && z >= edge_z_[i + 1]) ++i;
    last_row_ = i;
    return i;
}

// Row by row from the south, each row's piece split off what remains; edges
// are closed as in by_short_cut, so a piece that reaches up to the next row
// ends there.
void area_weights::clip_to_rows(const outline &o) {
    const point *rest = o.p;
    size_t n = o.n;
    for (int32_t i = row_of_z(o.zmin), turn = 0;; ++i, turn ^= 1) {
        if (i + 1 == grid_.rows() || o.zmax <= edge_z_[i + 1]) {
            if (n >= 3) clip_to_bins(i, rest, n);
            break;
        }
        size_t m;
        point *row = room(row_, 2 * n);
        point *next = room(row_rest_[turn], 2 * n);
        split<axis::z>(rest, n, edge_z_[i + 1], row, m, next, n);
        if (m >= 3) clip_to_bins(i, row, m);
        if (n < 3) break;
        rest = next;
    }
    // Unwrapped longitudes past +-180 reach bins out of order, or a bin twice.
    if (o.xmin >= -180.0 && o.xmax <= 180.0) return;
    std::sort(out_.begin(), out_.end(),
              [](const bin_weight &a, const bin_weight &b) { return a.bin < b.bin; });
    size_t w = 0;
    for (size_t k = 0; k < out_.size(); ++k) {
        if (w > 0 && out_[w - 1].bin == out_[k].bin)
            out_[w - 1].weight += out_[k].weight;
        else
            out_[w++] = out_[k];
    }
    out_.resize(w);
    fraction_ = 0;
    for (const bin_weight &b : out_) fraction_ += b.weight;
}

// West to east, each bin's piece split off what remains of the row's piece,
// at the grid's own edges (shifted by whole turns for unwrapped longitudes).
void area_weights::clip_to_bins(int32_t row, const point *rest, size_t n) {
    double xmin, xmax;
    x_bounds(rest, n, xmin, xmax);
    const double reduced_min = grid::normalize_lon(xmin);
    double shift = xmin - reduced_min;  // whole turns, exactly
    const int32_t bins = grid_.bins_in_row(row);
    const int64_t first = grid_.first_bin(row);
    int32_t c, end;
    double west, east;
    if (sure_column(row, reduced_min, c)) {
        // Inside one column: the whole piece is its bin's, no edge to find.
        if (shift == 0 && sure_column(row, xmax, end) && end == c) {
            const double a = area_of_piece(rest, n);
            if (a > 0) {
                add(first + c, a / bin_area_[row]);
                steradians_ += a * DEG;
            }
            return;
        }
        east = grid_.west_edge(row, c + 1);
    } else {
        c = column_in(row, reduced_min, west, east);
    }
    for (int turn = 0;; turn ^= 1) {
        const double edge = east + shift;
        const point *piece = rest;
        size_t m = n;
        const bool last = xmax <= edge;
        if (!last) {
            point *part = room(part_, 2 * n);
            point *next = room(bin_rest_[turn], 2 * n);
            split<axis::x>(rest, n, edge, part, m, next, n);
            piece = part;
            rest = next;
        }
        const double a = m < 3 ? 0 : area_of_piece(piece, m);
        if (a > 0) {
            add(first + c, a / bin_area_[row]);
            steradians_ += a * DEG;
        }
        if (last || n < 3) return;
        if (++c == bins) {
            c = 0;
            shift += 360.0;
        }
        east = grid_.west_edge(row, c + 1);
    }
}

}  // namespace l2bin
