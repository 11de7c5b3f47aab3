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

template <class P>
double coord(const P &p, axis a) {
    return a == axis::x ? p.x : p.z;
}

// Sutherland-Hodgman against one axis-parallel half-plane: the part of `in`
// at or below `edge` (below) or at or above it. Exact for any simple polygon
// against a half-plane: a concave one may come out with zero-width bridges,
// which carry no area.
template <class P>
void clip(const std::vector<P> &in, std::vector<P> &out, axis a, double edge, bool below) {
    out.clear();
    const size_t n = in.size();
    if (n == 0) return;
    auto inside = [&](const P &p) { return below ? coord(p, a) <= edge : coord(p, a) >= edge; };
    for (size_t k = 0; k < n; ++k) {
        const P &p = in[k];
        const P &q = in[(k + 1) % n];
        const bool pin = inside(p), qin = inside(q);
        if (pin) out.push_back(p);
        if (pin != qin) {
            const double t = (edge - coord(p, a)) / (coord(q, a) - coord(p, a));
            P r{p.x + t * (q.x - p.x), p.z + t * (q.z - p.z)};
            (a == axis::x ? r.x : r.z) = edge;
            out.push_back(r);
        }
    }
}

template <class P>
double area_of(const std::vector<P> &poly) {
    double s = 0;
    const size_t n = poly.size();
    for (size_t k = 0; k < n; ++k) {
        const P &p = poly[k];
        const P &q = poly[(k + 1) % n];
        s += p.x * q.z - q.x * p.z;
    }
    return 0.5 * s;
}

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

quad pixel_quad(const float *lat1, const float *lon1, const float *lat2, const float *lon2, int32_t p) {
    return {{lat1[p], lat1[p + 1], lat2[p + 1], lat2[p]}, {lon1[p], lon1[p + 1], lon2[p + 1], lon2[p]}};
}

double plane_area(const double *x, const double *z, int n) {
    double s = 0;
    for (int k = 0; k < n; ++k) {
        const int m = (k + 1) % n;
        s += x[k] * z[m] - x[m] * z[k];
    }
    return 0.5 * s;
}

area_weights::area_weights(const grid &g)
    : grid_(g), sines_(SINES), edge_z_(static_cast<size_t>(g.rows()) + 1) {
    for (int32_t i = 1; i < g.rows(); ++i) edge_z_[i] = std::sin(g.south_edge(i) * DEG);
    edge_z_.front() = -1.0;
    edge_z_.back() = 1.0;
}

// Neighbouring pixels, and neighbouring lines, share corners: the sine of a
// latitude met before is taken again rather than computed again (same bits
// in, same bits out; a collision in the table only computes it afresh).
double area_weights::sine_of(double lat) {
    uint64_t bits;
    std::memcpy(&bits, &lat, sizeof bits);
    sine &s = sines_[(bits * 0x9E3779B97F4A7C15ull) >> (64 - SINE_BITS)];
    if (s.lat_bits != bits) s = {bits, std::sin(lat * DEG)};
    return s.z;
}

const std::vector<bin_weight> &area_weights::compute(const quad &q) {
    out_.clear();
    fraction_ = steradians_ = 0;
    for (int k = 0; k < 4; ++k)
        if (!std::isfinite(q.lat[k]) || !std::isfinite(q.lon[k])) return out_;

    shape_.clear();
    double x = grid::normalize_lon(q.lon[0]), zsum = 0;
    for (int k = 0; k < 4; ++k) {
        if (k > 0) x += grid::normalize_lon(q.lon[k] - q.lon[k - 1]);
        const double lat = std::min(90.0, std::max(-90.0, q.lat[k]));
        shape_.push_back({x, sine_of(lat)});
        zsum += shape_.back().z;
    }
    // Corners that wind once around a pole: close the shape over that pole.
    const double x_end = x + grid::normalize_lon(q.lon[0] - q.lon[3]);
    if (std::fabs(x_end - shape_[0].x) > 180.0) {
        const double pole = zsum > 0 ? 1.0 : -1.0;
        shape_.push_back({x_end, shape_[0].z});
        shape_.push_back({x_end, pole});
        shape_.push_back({shape_[0].x, pole});
    }
    const double total = area_of(shape_);
    if (!(total != 0)) return out_;
    if (total < 0) std::reverse(shape_.begin(), shape_.end());

    double zmin = 1, zmax = -1;
    for (const point &p : shape_) {
        zmin = std::min(zmin, p.z);
        zmax = std::max(zmax, p.z);
    }
    // Rows by the same edges the clipping uses: the sine of a latitude and
    // the latitude of a sine need not agree to the last bit at an edge.
    auto row_of_z = [&](double z) {
        // Neighbouring pixels mostly lie in the row found last.
        if (z >= edge_z_[last_row_] && z < edge_z_[last_row_ + 1]) return last_row_;
        int32_t i = std::max(0, grid_.row_of(std::asin(z) / DEG));
        while (i > 0 && z < edge_z_[i]) --i;
        while (i < grid_.rows() - 1 && z >= edge_z_[i + 1]) ++i;
        last_row_ = i;
        return i;
    };
    const int32_t r0 = row_of_z(zmin), r1 = row_of_z(zmax);
    bool unordered = false;
    for (int32_t i = r0; i <= r1; ++i) {
        // Most pixels are smaller than a bin: no copies of a shape in one row or one bin.
        const polygon *row_piece = &shape_;
        if (!(zmin >= edge_z_[i] && zmax <= edge_z_[i + 1])) {
            clip(shape_, tmp_, axis::z, edge_z_[i], false);
            clip(tmp_, row_piece_, axis::z, edge_z_[i + 1], true);
            row_piece = &row_piece_;
        }
        if (row_piece->size() < 3) continue;
        const int64_t n = grid_.bins_in_row(i);
        double xmin = (*row_piece)[0].x, xmax = xmin;
        for (const point &p : *row_piece) {
            xmin = std::min(xmin, p.x);
            xmax = std::max(xmax, p.x);
        }
        const double width = 360.0 / n;
        const int64_t c0 = static_cast<int64_t>(std::floor((xmin + 180.0) / width));
        const int64_t c1 = static_cast<int64_t>(std::floor((xmax + 180.0) / width));
        if (c0 < 0 || c1 >= n) unordered = true;
        const double bin_area = width * (edge_z_[i + 1] - edge_z_[i]);
        if (c0 < c1) rest_ = *row_piece;
        for (int64_t c = c0; c <= c1; ++c) {
            const polygon *piece = c0 < c1 ? &rest_ : row_piece;
            if (c < c1) {
                // Unwrapped edge: the grid's edge of the column plus whole turns.
                const int64_t turns = floor_div(c + 1, n);
                const double edge =
                    grid_.west_edge(i, static_cast<int32_t>(c + 1 - turns * n)) + 360.0 * turns;
                clip(rest_, part_, axis::x, edge, true);
                clip(rest_, tmp_, axis::x, edge, false);
                rest_.swap(tmp_);
                piece = &part_;
            }
            const double a = piece->size() < 3 ? 0 : area_of(*piece);
            if (!(a > 0)) continue;
            const int64_t column = c - floor_div(c, n) * n;
            out_.push_back({grid_.first_bin(i) + column, a / bin_area});
            steradians_ += a * DEG;
        }
    }
    if (unordered) {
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
    }
    for (const bin_weight &b : out_) fraction_ += b.weight;
    return out_;
}

}  // namespace l2bin
