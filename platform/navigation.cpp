// Orbit navigation of one scan line.
//
// Geometry (the sample-granule writer produces navigation data with exactly
// this geometry, so granules round-trip):
// - Pixel k (0-based) of the line has the full-resolution pixel number
//   p = spix + k * ipix.
// - Its scan angle is theta = (p - coef[0]) * coef[1] degrees: coef[0] is the
//   pixel number that looks along the sensor's boresight, coef[1] the angle
//   per full-resolution pixel. coef[2..5] are not used.
// - The look vector in the sensor frame is Ls = (0, sin theta, cos theta):
//   sensor axis 1 is along-track, 2 cross-track, 3 the boresight.
// - smat is the 3x3 matrix from the sensor frame to the Earth-fixed frame,
//   row-major: L_i = sum_j smat[i*3+j] * Ls_j. Its columns are the sensor
//   axes expressed in Earth-fixed coordinates.
// - pos is the spacecraft position (km, Earth-centred, Earth-fixed). The
//   pixel lies where pos + t*L first meets the WGS84 ellipsoid (smallest
//   positive t); a look that misses the Earth gives NaN everywhere.
// - Latitude is geodetic, longitude atan2(y, x), both in degrees.
// - Zenith angles are measured from the local ellipsoid normal, azimuths
//   clockwise from north (atan2 of the east and north components, -180..180);
//   the sensor angles describe the direction from the pixel to the
//   spacecraft, the solar ones the direction sunr (Earth-fixed vector to the
//   sun, normalised here).
// Double precision inside, single precision out.
#include <cmath>
#include <cstdint>
#include <limits>

#include "dataset_access.h"

namespace {

constexpr double kEquatorialKm = 6378.137;
constexpr double kPolarKm = 6356.7523142;
constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

struct vec3 {
    double x, y, z;
};

double dot(const vec3 &a, const vec3 &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Zenith and azimuth (degrees) of direction d seen from a point whose local
// up, east and north unit vectors are given.
void direction_angles(const vec3 &d, const vec3 &up, const vec3 &east, const vec3 &north, double *zen,
                      double *azi) {
    double len = std::sqrt(dot(d, d));
    double c = dot(d, up) / len;
    if (c > 1.0) c = 1.0;
    if (c < -1.0) c = -1.0;
    *zen = std::acos(c) / kDeg;
    *azi = std::atan2(dot(d, east), dot(d, north)) / kDeg;
}

}  // namespace

extern "C" void geonav_(const float *pos, const float *smat, const float *coef, const float *sunr,
                        const int32_t *spix, const int32_t *ipix, const int32_t *npix, float *lat, float *lon,
                        float *solz, float *sola, float *senz, float *sena) {
    const double a2 = kEquatorialKm * kEquatorialKm;
    const double b2 = kPolarKm * kPolarKm;
    const double e2 = 1.0 - b2 / a2;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const vec3 p = {pos[0], pos[1], pos[2]};
    const vec3 sun = {sunr[0], sunr[1], sunr[2]};
    const double c0 = coef[0], c1 = coef[1];

    for (int32_t k = 0; k < *npix; ++k) {
        double pixel = double(*spix) + double(k) * double(*ipix);
        double theta = (pixel - c0) * c1 * kDeg;
        double ls1 = std::sin(theta), ls2 = std::cos(theta);
        vec3 l = {smat[1] * ls1 + smat[2] * ls2, smat[4] * ls1 + smat[5] * ls2,
                  smat[7] * ls1 + smat[8] * ls2};

        // |(p + t l)| on the ellipsoid: qa t^2 + qb t + qc = 0.
        double qa = (l.x * l.x + l.y * l.y) / a2 + l.z * l.z / b2;
        double qb = 2.0 * ((p.x * l.x + p.y * l.y) / a2 + p.z * l.z / b2);
        double qc = (p.x * p.x + p.y * p.y) / a2 + p.z * p.z / b2 - 1.0;
        double disc = qb * qb - 4.0 * qa * qc;
        double t = nan;
        if (qa > 0.0 && disc >= 0.0) {
            double s = std::sqrt(disc);
            double t1 = (-qb - s) / (2.0 * qa), t2 = (-qb + s) / (2.0 * qa);
            if (t1 > 0.0)
                t = t1;
            else if (t2 > 0.0)
                t = t2;
        }

        double la = nan, lo = nan, sz = nan, sa = nan, vz = nan, va = nan;
        if (!std::isnan(t)) {
            vec3 g = {p.x + t * l.x, p.y + t * l.y, p.z + t * l.z};
            double rho = std::sqrt(g.x * g.x + g.y * g.y);
            double phi = std::atan2(g.z, (1.0 - e2) * rho);
            double lam = std::atan2(g.y, g.x);
            la = phi / kDeg;
            lo = lam / kDeg;
            vec3 up = {std::cos(phi) * std::cos(lam), std::cos(phi) * std::sin(lam), std::sin(phi)};
            vec3 east = {-std::sin(lam), std::cos(lam), 0.0};
            vec3 north = {-std::sin(phi) * std::cos(lam), -std::sin(phi) * std::sin(lam), std::cos(phi)};
            vec3 to_sat = {p.x - g.x, p.y - g.y, p.z - g.z};
            direction_angles(to_sat, up, east, north, &vz, &va);
            direction_angles(sun, up, east, north, &sz, &sa);
        }
        // All six computed before any store: the outputs may share memory.
        lat[k] = float(la);
        lon[k] = float(lo);
        solz[k] = float(sz);
        sola[k] = float(sa);
        senz[k] = float(vz);
        sena[k] = float(va);
    }
}
