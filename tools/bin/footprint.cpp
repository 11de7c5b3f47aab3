// Area weights by clipping footprints in the (longitude, sine of latitude) plane.
#include "footprint.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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
// no area. Each part has at most 2n points. Without branches: every point
// and crossing is written and kept or not by the count (which side a corner
// lies is as good as random), so the buffers need room for 2n points.
template <axis A, class P>
void split(const P *in, size_t n, double edge, P *below, size_t &nb, P *above, size_t &na) {
    nb = na = 0;
    for (size_t k = 0; k < n; ++k) {
        const P &p = in[k];
        const P &q = in[k + 1 < n ? k + 1 : 0];
        const double pc = coord<A>(p), qc = coord<A>(q);
        const bool pb = pc <= edge, qb = qc <= edge, pa = pc >= edge, qa = qc >= edge;
        if (pb) below[nb++] = p;
        if (pa) above[na++] = p;
        if (pb != qb || pa != qa) {
            const double t = (edge - pc) / (qc - pc);
            P r{p.x + t * (q.x - p.x), p.z + t * (q.z - p.z)};
            (A == axis::x ? r.x : r.z) = edge;
            if (pb != qb) below[nb++] = r;
            if (pa != qa) above[na++] = r;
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

inline double shoelace(const double *x, const double *z, int n) {
    double s = 0;
    for (int k = 0; k < n; ++k) {
        const int m = k + 1 < n ? k + 1 : 0;
        s += x[k] * z[m] - x[m] * z[k];
    }
    return 0.5 * s;
}

// Latitudes beyond a pole (extrapolated corners can be) are taken at the pole.
double sine_of(double lat) { return std::sin(std::min(90.0, std::max(-90.0, lat)) * DEG); }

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
    for (int32_t i = 1; i < g.rows(); ++i) edge_z_[i] = std::sin(g.south_edge(i) * DEG);
    edge_z_.front() = -1.0;
    edge_z_.back() = 1.0;
    for (int32_t i = 0; i < g.rows(); ++i)
        bin_area_[i] = 360.0 / g.bins_in_row(i) * (edge_z_[i + 1] - edge_z_[i]);
}

const std::vector<bin_weight> &area_weights::compute(const quad &q) {
    double z[4];
    for (int k = 0; k < 4; ++k) z[k] = sine_of(q.lat[k]);
    return weigh(q, z, true);
}

const std::vector<bin_weight> &area_weights::compute_clipped(const quad &q) {
    double z[4];
    for (int k = 0; k < 4; ++k) z[k] = sine_of(q.lat[k]);
    return weigh(q, z, false);
}

void area_weights::begin_line(const float *lat1, const float *lon1, const float *lat2, const float *lon2,
                              int32_t pixels) {
    lat1_ = lat1;
    lon1_ = lon1;
    lat2_ = lat2;
    lon2_ = lon2;
    const size_t n = static_cast<size_t>(pixels) + 1;
    // A line's boundary before it is mostly the boundary after the line before.
    if (lat2_copy_.size() == n && std::memcmp(lat1, lat2_copy_.data(), n * sizeof(float)) == 0) {
        z1_.swap(z2_);
    } else {
        z1_.resize(n);
        for (size_t p = 0; p < n; ++p) z1_[p] = sine_of(lat1[p]);
    }
    lat2_copy_.assign(lat2, lat2 + n);
    z2_.resize(n);
    for (size_t p = 0; p < n; ++p) z2_[p] = sine_of(lat2[p]);
}

const std::vector<bin_weight> &area_weights::compute_pixel(int32_t p) {
    const double z[4] = {z1_[p], z1_[p + 1], z2_[p + 1], z2_[p]};
    return weigh(pixel_quad(lat1_, lon1_, lat2_, lon2_, p), z, true);
}

const std::vector<bin_weight> &area_weights::weigh(const quad &q, const double *z, bool short_cut) {
    out_.clear();
    fraction_ = steradians_ = 0;
    outline o;
    if (!outline_of(q, z, o)) return out_;
    if (!(short_cut && by_short_cut(o))) clip_to_rows(o);
    return out_;
}

// Field by field: a pair built on the stack and copied whole would wait for
// the division of the weight twice.
void area_weights::add(int64_t bin, double weight) {
    bin_weight &b = out_.emplace_back();
    b.bin = bin;
    b.weight = weight;
    fraction_ += weight;
}

namespace {

// The area, orientation and bounds of an outline of N corners: N known, the
// loops unrolled.
template <int N, class O>
bool settle(O &o) {
    o.area = shoelace(o.x, o.z, N);
    if (!(o.area != 0)) return false;
    if (o.area < 0) {
        std::reverse(o.x, o.x + N);
        std::reverse(o.z, o.z + N);
        o.area = shoelace(o.x, o.z, N);
        if (!(o.area > 0)) return false;
    }
    o.xmin = o.xmax = o.x[0];
    o.zmin = o.zmax = o.z[0];
    for (int k = 1; k < N; ++k) {
        o.xmin = std::min(o.xmin, o.x[k]);
        o.xmax = std::max(o.xmax, o.x[k]);
        o.zmin = std::min(o.zmin, o.z[k]);
        o.zmax = std::max(o.zmax, o.z[k]);
    }
    return true;
}

}  // namespace

bool area_weights::outline_of(const quad &q, const double *z, outline &o) {
    // Zero times each corner: zero for all when, and only when, all are finite.
    double zero = 0;
    for (int k = 0; k < 4; ++k) zero += q.lat[k] * 0.0 + q.lon[k] * 0.0;
    if (!(zero == 0)) return false;

    // Longitude steps from corner to corner, reduced (most are already).
    const double step[4] = {q.lon[0], q.lon[1] - q.lon[0], q.lon[2] - q.lon[1], q.lon[3] - q.lon[2]};
    const double closing = q.lon[0] - q.lon[3];
    bool in_range = closing >= -180.0 && closing < 180.0;
    for (int k = 0; k < 4; ++k) in_range &= step[k] >= -180.0 && step[k] < 180.0;
    double x = in_range ? step[0] : grid::normalize_lon(step[0]);
    o.x[0] = x;
    o.z[0] = z[0];
    for (int k = 1; k < 4; ++k) {
        x += in_range ? step[k] : grid::normalize_lon(step[k]);
        o.x[k] = x;
        o.z[k] = z[k];
    }
    // Steps that wind once around a pole: close the shape over that pole.
    const double x_end = x + (in_range ? closing : grid::normalize_lon(closing));
    if (!(std::fabs(x_end - o.x[0]) > 180.0)) {
        o.n = 4;
        return settle<4>(o);
    }
    const double zsum = o.z[0] + o.z[1] + o.z[2] + o.z[3];
    const double pole = zsum > 0 ? 1.0 : -1.0;
    o.x[4] = o.x[5] = x_end;
    o.z[4] = o.z[0];
    o.z[5] = o.z[6] = pole;
    o.x[6] = o.x[0];
    o.n = 7;
    return settle<7>(o);
}

// Most footprints lie inside one bin, or across one bin edge within a row:
// the pieces that clipping would give, without its search of rows and bins.
// Bounds are closed: a footprint that reaches up to an edge of a bin from
// inside has nothing on the other side. A footprint over a pole spans every
// longitude: never one bin or two.
bool area_weights::by_short_cut(const outline &o) {
    if (o.n != 4) return false;
    if (!(o.zmin >= one_south_ && o.zmax <= one_north_ && o.xmin >= one_west_ && o.xmax <= one_east_)) {
        if (o.xmin < -180.0 || o.xmax > 180.0) return false;
        const int32_t i = row_of_z(o.zmin);
        if (o.zmax > edge_z_[i + 1]) return false;
        double west, east;
        const int32_t c = column_in(i, o.xmin, west, east);
        if (o.xmax > east) return across_one_edge(o, i, c, east);
        one_bin_ = grid_.first_bin(i) + c;
        one_south_ = edge_z_[i];
        one_north_ = edge_z_[i + 1];
        one_west_ = west;
        one_east_ = east;
        one_area_ = bin_area_[i];
    }
    // The one piece would be the whole footprint.
    add(one_bin_, o.area / one_area_);
    steradians_ = o.area * DEG;
    return true;
}

// Column c of row i and the next one, split at the edge between them; as
// clip_to_bins would, to the bit. (xmax above the edge at 180 cannot be:
// within [-180, 180] the last column ends there.)
bool area_weights::across_one_edge(const outline &o, int32_t i, int32_t c, double edge) {
    if (o.xmax > grid_.west_edge(i, c + 2)) return false;
    point shape[4], west[8], east[8];
    for (int k = 0; k < 4; ++k) shape[k] = {o.x[k], o.z[k]};
    size_t nw, ne;
    split<axis::x>(shape, 4, edge, west, nw, east, ne);
    const int64_t bin = grid_.first_bin(i) + c;
    const double aw = nw < 3 ? 0 : area_of(west, nw), ae = ne < 3 ? 0 : area_of(east, ne);
    if (aw > 0) {
        add(bin, aw / bin_area_[i]);
        steradians_ += aw * DEG;
    }
    if (ae > 0) {
        add(bin + 1, ae / bin_area_[i]);
        steradians_ += ae * DEG;
    }
    return true;
}

// grid::column_in through the column found last in a row of the same
// parity: a footprint across a row edge looks in two rows.
int32_t area_weights::column_in(int32_t row, double x, double &west, double &east) {
    column_cursor &k = columns_[row & 1];
    const int32_t c = k.find(grid_, row, x);
    west = k.west;
    east = k.east;
    return c;
}

// Rows by the same edges the clipping uses: the sine of a latitude and the
// latitude of a sine need not agree to the last bit at an edge.
int32_t area_weights::row_of_z(double z) {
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
    const point *rest = room(shape_, o.n);
    for (int k = 0; k < o.n; ++k) shape_[k] = {o.x[k], o.z[k]};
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
    double xmin = rest[0].x, xmax = xmin;
    for (size_t k = 1; k < n; ++k) {
        xmin = std::min(xmin, rest[k].x);
        xmax = std::max(xmax, rest[k].x);
    }
    const double reduced_min = grid::normalize_lon(xmin);
    double shift = xmin - reduced_min;  // whole turns, exactly
    double west, east;
    const int32_t bins = grid_.bins_in_row(row);
    int32_t c = column_in(row, reduced_min, west, east);
    const int64_t first = grid_.first_bin(row);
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
        const double a = m < 3 ? 0 : area_of(piece, m);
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
