// Orbit navigation: a spacecraft placed above a known point looks straight
// down at it, and pixels at equal angles either side land symmetrically.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dataset_access.h"

namespace {

constexpr double kA = 6378.137, kB = 6356.7523142;
constexpr double kDeg = 3.14159265358979323846 / 180.0;
constexpr double kAltitudeKm = 705.0;

// Navigation rows of a spacecraft kAltitudeKm above geodetic (lat, lon),
// its sensor axes along-track = north, cross-track = east, boresight = nadir.
struct nav_rows {
    float pos[3];
    float smat[9];
    float coef[6];
    float sunr[3];
};

nav_rows above(double lat, double lon, double centre_pixel, double deg_per_pixel) {
    const double e2 = 1.0 - (kB * kB) / (kA * kA);
    double phi = lat * kDeg, lam = lon * kDeg;
    double n = kA / std::sqrt(1.0 - e2 * std::sin(phi) * std::sin(phi));
    double up[3] = {std::cos(phi) * std::cos(lam), std::cos(phi) * std::sin(lam), std::sin(phi)};
    double east[3] = {-std::sin(lam), std::cos(lam), 0.0};
    double north[3] = {-std::sin(phi) * std::cos(lam), -std::sin(phi) * std::sin(lam), std::cos(phi)};
    nav_rows r{};
    r.pos[0] = float((n + kAltitudeKm) * std::cos(phi) * std::cos(lam));
    r.pos[1] = float((n + kAltitudeKm) * std::cos(phi) * std::sin(lam));
    r.pos[2] = float((n * (1.0 - e2) + kAltitudeKm) * std::sin(phi));
    for (int i = 0; i < 3; ++i) {  // columns: along-track, cross-track, nadir
        r.smat[i * 3 + 0] = float(north[i]);
        r.smat[i * 3 + 1] = float(east[i]);
        r.smat[i * 3 + 2] = float(-up[i]);
        r.sunr[i] = float(up[i]);  // sun at the zenith of the point
    }
    r.coef[0] = float(centre_pixel);
    r.coef[1] = float(deg_per_pixel);
    return r;
}

struct line {
    std::vector<float> lat, lon, solz, sola, senz, sena;
    explicit line(int n) : lat(n), lon(n), solz(n), sola(n), senz(n), sena(n) {}
};

line navigate(const nav_rows &r, int32_t spix, int32_t ipix, int32_t npix) {
    line out(npix);
    geonav_(r.pos, r.smat, r.coef, r.sunr, &spix, &ipix, &npix, out.lat.data(), out.lon.data(),
            out.solz.data(), out.sola.data(), out.senz.data(), out.sena.data());
    return out;
}

// Pixel k has pixel number 1 + 2k; pixel number 101 (k = 50) looks straight down.
constexpr int32_t kSpix = 1, kIpix = 2, kNpix = 101, kNadir = 50;
constexpr double kCentre = 101.0, kDegPerPixel = 0.5;

TEST(Navigation, NadirPixelLandsUnderTheSpacecraft) {
    const struct {
        double lat, lon;
    } points[] = {{0, 0}, {45, -120}, {-70.5, 170.25}, {80, 10}, {-33, -179.9}};
    for (auto pt : points) {
        SCOPED_TRACE(testing::Message() << pt.lat << ", " << pt.lon);
        line l = navigate(above(pt.lat, pt.lon, kCentre, kDegPerPixel), kSpix, kIpix, kNpix);
        EXPECT_NEAR(l.lat[kNadir], pt.lat, 1e-4);
        EXPECT_NEAR(l.lon[kNadir], pt.lon, 1e-4);
        EXPECT_NEAR(l.senz[kNadir], 0.0, 1e-3);
        EXPECT_NEAR(l.solz[kNadir], 0.0, 1e-3);
    }
}

TEST(Navigation, SymmetricPixelsLandSymmetricallyAtTheEquator) {
    const double lon0 = 30.0;
    line l = navigate(above(0.0, lon0, kCentre, kDegPerPixel), kSpix, kIpix, kNpix);
    for (int d : {1, 10, 20, 50}) {
        SCOPED_TRACE(d);
        int east = kNadir + d, west = kNadir - d;
        EXPECT_NEAR(l.lat[east], 0.0, 1e-4);
        EXPECT_NEAR(l.lat[west], 0.0, 1e-4);
        EXPECT_GT(l.lon[east], lon0);
        EXPECT_NEAR(l.lon[east] - lon0, lon0 - l.lon[west], 1e-4);
        EXPECT_NEAR(l.senz[east], l.senz[west], 1e-3);
        // Seen from an eastern pixel the spacecraft is to the west, and back.
        EXPECT_NEAR(l.sena[east], -90.0, 1e-2);
        EXPECT_NEAR(l.sena[west], 90.0, 1e-2);
    }
    // Earth curvature: the view zenith grows faster than the scan angle.
    EXPECT_GT(l.senz[kNadir + 50], 50.0);
}

TEST(Navigation, LookThatMissesTheEarthGivesNaN) {
    // 1 degree per pixel: pixel 0 (number 1) looks 100 degrees off nadir, above the horizon.
    line l = navigate(above(10, 20, kCentre, 1.0), kSpix, kIpix, kNpix);
    for (float v : {l.lat[0], l.lon[0], l.solz[0], l.sola[0], l.senz[0], l.sena[0]})
        EXPECT_TRUE(std::isnan(v));
    EXPECT_FALSE(std::isnan(l.lat[kNadir]));
}

TEST(Navigation, AngleOutputsMayShareOneBuffer) {
    nav_rows r = above(12, -45, kCentre, kDegPerPixel);
    line ref = navigate(r, kSpix, kIpix, kNpix);
    std::vector<float> lat(kNpix), lon(kNpix), shared(kNpix);
    int32_t spix = kSpix, ipix = kIpix, npix = kNpix;
    geonav_(r.pos, r.smat, r.coef, r.sunr, &spix, &ipix, &npix, lat.data(), lon.data(), shared.data(),
            shared.data(), shared.data(), shared.data());
    EXPECT_EQ(lat, ref.lat);
    EXPECT_EQ(lon, ref.lon);
    EXPECT_EQ(shared, ref.sena);  // the last output written wins
}

}  // namespace
