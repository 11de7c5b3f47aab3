// The scene behind a sample granule: track, viewing geometry, coastline, clouds,
// product values, flags, per-line data and granule metadata.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "sample_internal.h"

namespace l2sample {

// Builds a synthetic satellite granule as a deterministic function of the options. The scene
// constructor checks the options, then fills tables per pixel, per line and per wavelength,
// followed by navigation and metadata. Later, state() or planet_state() turns a line and pixel
// into a pixel_state, from which value() derives physical numbers, stored() the quantised ones and
// flags() the bit mask. Pixels are recomputed on request and the queries change nothing, so they
// may come in any order. Within the constructor order matters: locate() needs the navigation
// records and look tables, and the metadata bounds need locate().
const char *const flag_names[flag_count] = {
    "ATMFAIL",    "LAND",    "PRODWARN",  "HIGLINT",    "HILT",      "HISATZEN", "COASTZ",   "SPARE",
    "STRAYLIGHT", "CLDICE",  "COCCOLITH", "TURBIDW",    "HISOLZEN",  "SPARE",    "LOWLW",    "CHLFAIL",
    "NAVWARN",    "ABSAER",  "SPARE",     "MAXAERITER", "MODGLINT",  "CHLWARN",  "ATMWARN",  "SPARE",
    "SEAICE",     "NAVFAIL", "FILTER",    "SPARE",      "BOWTIEDEL", "HIPOL",    "PRODFAIL", "SPARE"};

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double deg = pi / 180.0;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t ms_per_day = 86400000;

// Orbit of the synthetic track: Sun-synchronous, ascending over the tropics.
constexpr double inclination_deg = 98.2;
constexpr double orbit_period_s = 5933.0;
constexpr double earth_rate = 7.2921150e-5;  // rad/s
constexpr double node_lon_deg = -62.0;       // the scene's own orbit
constexpr double swath_deg = 110.0;          // full scan, both sides of nadir

constexpr float cloud_threshold = 0.45f;
constexpr double coastal_scale = 0.04;
constexpr double ln10 = 2.302585092994046;

// One SplitMix64 step: adding the constant moves the state on, and the shifts and multiplications
// spread each input bit over the word. It relies on unsigned wraparound.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Sequential generator whose state is the previous output. Each draw depends on all those before
// it, so inserting or removing a draw changes everything drawn later from the same instance.
struct rng {
    uint64_t s;
    double uniform(double lo, double hi) {
        s = mix(s);
        // Dropping 11 bits leaves 53, which a double holds exactly; scaling by 2^-53 gives a
        // fraction from 0 up to but not including 1.
        return lo + (hi - lo) * static_cast<double>(s >> 11) * 0x1.0p-53;
    }
};

// Pixel noise, uniform in -1 .. 1, a pure function of its arguments.
inline double noise(uint32_t seed, int channel, int line, int pixel) {
    // Seed and channel are multiplied by different odd constants so that swapping their values
    // gives another key. The added 1 keeps a zero seed or channel from cancelling its term.
    const uint64_t key = (static_cast<uint64_t>(seed) + 1) * 0x9E3779B97F4A7C15ull ^
                         (static_cast<uint64_t>(channel) + 1) * 0xD1B54A32D192ED03ull;
    const uint64_t k =
        mix(key ^ (static_cast<uint64_t>(static_cast<uint32_t>(line)) << 32 | static_cast<uint32_t>(pixel)));
    // 53 random bits times 2^-52 span 0 to just under 2, and subtracting 1 centres them on zero.
    return static_cast<double>(k >> 11) * 0x1.0p-52 - 1.0;
}

// Nearest integer, halves away from zero; x is clamped to the 32-bit range first.
inline double round_clamped(double x, double lo, double hi) {
    // Clamping comes before the cast, since converting an out-of-range double to an integer is
    // undefined. NaN passes through clamp, so callers must sort it out first, as stored() does.
    x = std::clamp(x, lo, hi);
    // The cast truncates towards zero, hence the signed half: 2.5 becomes 3 and -2.5 becomes -3.
    return static_cast<double>(static_cast<int64_t>(x + (x >= 0 ? 0.5 : -0.5)));
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in_year(int y) { return leap(y) ? 366 : 365; }

struct instant {
    int year, day;
    int64_t ms;
};

// Moves whole days between ms and the day of the year until ms lies within one day. Day 1 of 2024
// with ms -1000 becomes day 365 of 2023 with ms 86399000. The year is changed before or after the
// length lookup so that the length is that of the year being entered or left.
instant normalise(int year, int day, int64_t ms) {
    while (ms < 0) {
        ms += ms_per_day;
        if (--day < 1) day = days_in_year(--year);
    }
    while (ms >= ms_per_day) {
        ms -= ms_per_day;
        if (++day > days_in_year(year)) {
            day = 1;
            ++year;
        }
    }
    return {year, day, ms};
}

// Turns the day of the year into month and day by subtracting month lengths. Day 60 leaves 29
// after January: in 2024 that is 29 February, in 2023 another 28 come off and it is 1 March.
// Expects ms already normalised to one day.
std::string iso(const instant &t) {
    static const int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0, d = t.day;
    while (month < 11) {
        int n = month_days[month] + (month == 1 && leap(t.year) ? 1 : 0);
        if (d <= n) break;
        d -= n;
        ++month;
    }
    const int64_t s = t.ms / 1000;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, month + 1, d,
                  static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60), static_cast<int>(s % 60),
                  static_cast<int>(t.ms % 1000));
    return buf;
}

// Sixteen digits: year, day of year, hours, minutes, seconds, milliseconds. Day 60 of 2024 at
// 3723004 ms gives 2024060010203004. The fixed widths matter, because the constructor cuts the
// first 13 characters to drop the milliseconds.
std::string compact(const instant &t) {
    const int64_t s = t.ms / 1000;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d%03d%02d%02d%02d%03d", t.year, t.day, static_cast<int>(s / 3600),
                  static_cast<int>(s / 60 % 60), static_cast<int>(s % 60), static_cast<int>(t.ms % 1000));
    return buf;
}

struct vec3 {
    double x, y, z;
};
vec3 operator+(vec3 a, vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
vec3 operator-(vec3 a, vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
vec3 operator*(double k, vec3 a) { return {k * a.x, k * a.y, k * a.z}; }
double dot(vec3 a, vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
vec3 cross(vec3 a, vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
// The argument must not be the zero vector, whose length would be divided by.
vec3 unit(vec3 a) { return (1.0 / std::sqrt(dot(a, a))) * a; }

// First eccentricity squared of the WGS84 ellipsoid, used both to place points on it and to
// recover geodetic latitude in locate().
const double e2 = 1.0 - (wgs84_b_km * wgs84_b_km) / (wgs84_a_km * wgs84_a_km);

// Earth-fixed position in km of a point at zero height, from geodetic latitude. n is the radius of
// curvature in the prime vertical; the factor 1 - e2 on z accounts for the flattening.
vec3 surface(double lat_deg, double lon_deg) {
    const double la = lat_deg * deg, lo = lon_deg * deg;
    const double n = wgs84_a_km / std::sqrt(1.0 - e2 * std::sin(la) * std::sin(la));
    return {n * std::cos(la) * std::cos(lo), n * std::cos(la) * std::sin(lo), n * (1.0 - e2) * std::sin(la)};
}

// Outward unit normal of the ellipsoid at a geodetic position. It serves as the local vertical of
// the track and also as the point on the unit sphere where the planet's waves and caps are
// evaluated.
vec3 normal(double lat_deg, double lon_deg) {
    const double la = lat_deg * deg, lo = lon_deg * deg;
    return {std::cos(la) * std::cos(lo), std::cos(la) * std::sin(lo), std::sin(la)};
}

double wrap180(double lon) {
    while (lon > 180.0) lon -= 360.0;
    while (lon < -180.0) lon += 360.0;
    // Both ends of the range are kept: 190 becomes -170, while 180 and -180 stay as they are. NaN
    // fails both comparisons and is returned unchanged.
    return lon;
}

// Subsatellite point at argument of latitude u (radians from the ascending node at node_lon).
geodetic ground(double u, double node_lon) {
    // Latitude and longitude come from a circular orbit; the last longitude term subtracts the
    // Earth's turn during the time since the node. Over one revolution of 5933 s that is about
    // 24.8 degrees, so successive nodes move west by that much.
    const double inc = inclination_deg * deg;
    const double lat = std::asin(std::sin(inc) * std::sin(u)) / deg;
    const double lon = node_lon + std::atan2(std::cos(inc) * std::sin(u), std::cos(u)) / deg -
                       earth_rate * (u / (2.0 * pi / orbit_period_s)) / deg;
    return {lat, wrap180(lon)};
}

// Argument of latitude of the first line: its latitude, on the northbound or southbound half.
double first_u(const options &o) {
    // The orbit reaches no latitude beyond 180 - 98.2 = 81.8 degrees, where the ratio would leave
    // the domain of asin; check_options enforces this limit.
    const double u = std::asin(std::sin(o.start_lat * deg) / std::sin(inclination_deg * deg));
    // pi - u has the same sine and so the same latitude, but lies on the half of the orbit where
    // latitude falls.
    return o.descending ? pi - u : u;
}
// Angle the satellite advances from one line to the next, in radians: at 1000 ms per line about
// 0.061 degrees.
double u_per_line(const options &o) { return 2.0 * pi / orbit_period_s * o.line_msec / 1000.0; }

// Ascending node of the orbit that puts the first line's subsatellite point at start_lon.
double node_lon_of(const options &o) {
    if (!std::isfinite(o.start_lon)) return node_lon_deg;
    // With the node at 0, ground() returns the first line's offset from the node, and shifting the
    // node shifts the track equally. For start_lon 170 and an offset of -20 the node is 190,
    // wrapped to -170.
    return wrap180(o.start_lon - ground(first_u(o), 0.0).lon);
}

const int modis_bands[] = {412, 443, 469, 488, 531, 547, 555, 645, 667, 678, 748, 859, 869, 1240, 1640, 2130};
const int seawifs_bands[] = {412, 443, 490, 510, 555, 670, 765, 865};

std::vector<int32_t> wavelengths(mission m, int n) {
    const int *t = m == mission::seawifs ? seawifs_bands : modis_bands;
    const int nt = m == mission::seawifs ? 8 : 16;
    std::vector<int32_t> w(n);
    // Requests longer than the table continue in steps of 10 nm from its last entry: the 17th
    // MODIS band is 2140 and the 9th SeaWiFS band 875.
    for (int i = 0; i < n; ++i) w[i] = i < nt ? t[i] : t[nt - 1] + 10 * (i - nt + 1);
    return w;
}

double rrs_r0(double wl) { return 0.0058 * std::exp(-(wl - 412.0) / 110.0) + 0.0003; }
// Slope of reflectance against log10 chlorophyll, which value() subtracts. It is positive in the
// blue, about 0.0042 at 412 nm, and negative near 560 nm, about -0.0004, so more chlorophyll
// darkens the blue and brightens the green.
double rrs_r1(double wl) {
    return 0.0042 * std::exp(-(wl - 412.0) / 55.0) - 0.0007 * std::exp(-std::pow((wl - 560.0) / 45.0, 2));
}

// Throws std::invalid_argument on the first bad option. The constructor calls it before sizing any
// table, and later code leans on these limits, such as the buffer for the extra products' names
// and the divisions by chunk and step sizes.
void check_options(const options &o) {
    auto bad = [](const char *what) { throw std::invalid_argument(std::string("sample granule: ") + what); };
    if (o.lines < 1) bad("lines must be at least 1");
    if (o.pixels < 1) bad("pixels must be at least 1");
    if (o.control_step < 1) bad("control_step must be at least 1");
    if (o.extra_int16_products < 0 || o.extra_int16_products > 999)
        bad("extra_int16_products must be 0 .. 999");
    if (o.n_wave3d < 0 || o.n_bands < 0) bad("wavelength counts must not be negative");
    if (o.n_tilts < 0 || o.n_tilts > 20) bad("n_tilts must be 0 .. 20");
    if (o.chunk_lines < 1) bad("chunk_lines must be at least 1");
    if (o.deflate < 0 || o.deflate > 9) bad("deflate must be 0 .. 9");
    if (o.day < 1 || o.day > 366 || o.msec < 0 || o.msec >= ms_per_day) bad("start time out of range");
    // Written as a negated comparison so that NaN is rejected as well. NaN is accepted for
    // start_lon alone, where it selects the default node.
    if (!(std::fabs(o.start_lat) <= 81.8)) bad("start_lat must be within -81.8 .. 81.8");
    if (std::isinf(o.start_lon)) bad("start_lon must be finite, or NaN for the scene's own orbit");
    if (o.line_msec < 1) bad("line_msec must be at least 1");
}

// The geographic scene's planet: the same for every granule, whatever its seed.
constexpr uint64_t planet_seed = 2024;

// Continents as caps: latitude, longitude and radius in degrees (an Earth-like map).
constexpr double continent_caps[][3] = {
    {45, -100, 20}, {62, -115, 14}, {30, -95, 9},  {17, -95, 6},  {-8, -60, 16}, {-30, -63, 10},
    {-45, -70, 5},  {8, 18, 19},    {-18, 26, 12}, {22, 12, 15},  {25, 40, 8},   {50, 18, 11},
    {58, 40, 12},   {50, 90, 24},   {28, 80, 12},  {62, 125, 16}, {15, 102, 7},  {-25, 134, 13},
    {73, -40, 8},   {-90, 0, 22},   {36, 138, 4},  {-2, 114, 5},  {64, -20, 3},  {54, -2, 4},
};

// Fills the waves and caps that planet_state() sums. It has its own generator with a fixed seed,
// so opt.seed does not alter the map and the constructor's own sequence of draws is left
// untouched.
void make_planet(scene::impl &m) {
    rng r{mix(planet_seed)};
    auto direction = [&r]() {
        // A uniform height z with a uniform angle around the axis spreads points evenly over the
        // sphere; a uniform latitude would crowd them at the poles.
        const double z = r.uniform(-1, 1), a = r.uniform(0, 2 * pi), c = std::sqrt(1 - z * z);
        return vec3{c * std::cos(a), c * std::sin(a), z};
    };
    for (auto &waves : m.planet_waves)
        for (int k = 0; k < scene::impl::n_waves; ++k) {
            // The vector's length sets the scale of the pattern: 3 to 9 radians of phase per unit
            // give waves of roughly 120 down to 40 degrees. The coast waves below reach about 9
            // degrees and the cloud waves about 6.
            const vec3 d = r.uniform(3.0, 9.0) * direction();
            waves.push_back({d.x, d.y, d.z, r.uniform(0, 2 * pi)});
        }
    for (int k = 0; k < 16; ++k) {
        const vec3 d = r.uniform(12.0, 40.0) * direction();
        m.coast_waves.push_back({d.x, d.y, d.z, r.uniform(0, 2 * pi)});
    }
    for (int k = 0; k < 24; ++k) {
        const vec3 d = r.uniform(10.0, 60.0) * direction();
        m.cloud_waves.push_back({d.x, d.y, d.z, r.uniform(0, 2 * pi)});
    }
    for (const auto &c : continent_caps) {
        const vec3 v = normal(c[0], c[1]);
        // Continents have weight 1, so at its centre a cap alone is well above the land threshold
        // of 0.5.
        m.continents.push_back({v.x, v.y, v.z, c[2] * deg, 1.0});
    }
    for (int k = 0; k < 90; ++k) {
        const vec3 v = direction();
        m.cloud_caps.push_back({v.x, v.y, v.z, r.uniform(1.5, 7.0) * deg, r.uniform(0.4, 1.0)});
    }
}

}  // namespace

// ---- impl: the per-pixel model ----

pixel_state scene::impl::state(int l, int p) const {
    if (opt.geographic) return planet_state(l, p);
    pixel_state s;
    s.lat = 0;
    // Position as a fraction of the swath and of the granule, computed exactly as for the
    // constructor's tables. A single pixel or line sits in the middle, which avoids dividing by
    // zero.
    const double u = P > 1 ? static_cast<double>(p) / (P - 1) : 0.5;
    const double v = L > 1 ? static_cast<double>(l) / (L - 1) : 0.5;
    for (int j = 0; j < n_fields; ++j) {
        double f = 0;
        // Combines the per-pixel and per-line tables with the cosine sum rule, so no trigonometric
        // call is needed per pixel.
        for (int k = 0; k < n_waves; ++k) f += fcu[j][k][p] * fcv[j][k][l] - fsu[j][k][p] * fsv[j][k][l];
        // Three waves can add up to 3, so the scaling bounds a field by 1.6; values beyond 1 need
        // the waves nearly in phase.
        s.f[j] = static_cast<float>(f * (1.6 / n_waves));
    }
    double c = 0.18 * s.f[3];
    for (int b = 0; b < n_blobs; ++b) c += blob_u[b][p] * blob_v[b][l];
    s.c = static_cast<float>(c);
    s.cloud = s.c > cloud_threshold;
    const double qu = (u - isl_u) / isl_a, qv = (v - isl_v) / isl_b;
    const double q = qu * qu + qv * qv;
    // Mainland is everything to the right of the line's coast position; the island is the inside
    // of its ellipse, where q is below 1.
    s.land = u > coast[l] || q < 1.0;
    if (s.land) {
        s.d = 0;
        s.coastal = 0;
        s.lchl = 0;
    } else {
        // The nearer of mainland and island counts. The island term scales the ellipse radius back
        // to swath units: with q = 4 and isl_a = 0.04 the distance is 0.04, which makes coastal
        // exp(-1) = 0.37 and raises lchl by 0.44.
        const double d = std::min(coast[l] - u, (std::sqrt(q) - 1.0) * isl_a);
        s.d = static_cast<float>(d);
        s.coastal = static_cast<float>(std::exp(-d / coastal_scale));
        s.lchl = -0.55 + 0.45 * s.f[0] + 1.2 * s.coastal + 0.02 * noise(opt.seed, 0, l, p);
    }
    s.g = static_cast<float>(glint_u[p] * glint_v[l]);
    return s;
}

// Counterpart of state() for geographic scenes: the fields depend on the pixel's place on the
// globe, so granules covering the same spot see the same land and cloud pattern. Seed noise and
// glint still belong to the granule. It needs nav and the look tables to be filled.
pixel_state scene::impl::planet_state(int l, int p) const {
    pixel_state s;
    const geodetic g = locate(l, p);
    const vec3 x = normal(g.lat, g.lon);
    s.lat = static_cast<float>(g.lat);
    for (int j = 0; j < n_fields; ++j) {
        double f = 0;
        for (const wave &w : planet_waves[j]) f += std::cos(w.x * x.x + w.y * x.y + w.z * x.z + w.phase);
        s.f[j] = static_cast<float>(f * (1.6 / n_waves));
    }
    // Caps fall off as exp(-(angle / radius)^2), with 1 - cos(angle) for angle^2 / 2.
    auto cap_sum = [&x](const std::vector<cap> &caps, bool strongest) {
        double v = 0;
        for (const cap &c : caps) {
            const double t = 2.0 * (1.0 - (c.x * x.x + c.y * x.y + c.z * x.z)) / (c.radius * c.radius);
            // Beyond this, exp(-t) is under 0.00001 and the exponential is not worth computing. t
            // is 1 at about one radius from the centre, where the cap has fallen to 0.37 of its
            // weight.
            if (t > 12.0) continue;
            const double e = c.weight * std::exp(-t);
            // Continents take the strongest cap, so overlapping ones do not swell their common
            // coast; clouds add up and grow denser where they overlap.
            v = strongest ? std::max(v, e) : v + e;
        }
        return v;
    };
    auto waves_sum = [&x](const std::vector<wave> &waves) {
        double v = 0;
        for (const wave &w : waves) v += std::cos(w.x * x.x + w.y * x.y + w.z * x.z + w.phase);
        // Dividing by the square root of the count keeps the typical size near 0.7 however many
        // waves are summed.
        return v / std::sqrt(static_cast<double>(waves.size()));
    };
    const double land = cap_sum(continents, true) + 0.08 * s.f[2] + 0.12 * waves_sum(coast_waves);
    s.land = !(land < 0.5);  // NaN positions too
    const double ragged = waves_sum(cloud_waves);
    // A band centred on 6 degrees north joins the cloud caps, and the fine waves both add to the
    // field and scale it, which frays the cloud edges.
    double c = 0.18 * s.f[3] + 0.22 * ragged +
               (cap_sum(cloud_caps, false) + 0.35 * std::exp(-std::pow((g.lat - 6.0) / 5.0, 2))) *
                   (0.7 + 0.4 * ragged);
    s.c = static_cast<float>(c);
    s.cloud = s.c > cloud_threshold;
    if (s.land) {
        s.d = 0;
        s.coastal = 0;
        s.lchl = 0;
    } else {
        // Not a measured distance: the shortfall below the land threshold is scaled to the range
        // state() uses. A land value of 0.42 gives 0.02, where the coastal flag ends, and 0.5
        // gives 0.
        const double d = 0.25 * (0.5 - land);
        s.d = static_cast<float>(d);
        s.coastal = static_cast<float>(std::exp(-d / coastal_scale));
        const double sl = std::sin(g.lat * deg);
        // Chlorophyll rises towards the poles through the squared sine and dips around 22 degrees
        // on both hemispheres, on top of the pattern field and the coastal increase.
        s.lchl = -0.75 + 0.35 * s.f[0] + 1.2 * s.coastal + 0.9 * sl * sl -
                 0.3 * std::exp(-std::pow((std::fabs(g.lat) - 22.0) / 12.0, 2)) +
                 0.02 * noise(opt.seed, 0, l, p);
    }
    s.g = static_cast<float>(glint_u[p] * glint_v[l]);
    return s;
}

// Derives the mask from the pixel state, scan angle and line number without any noise of its own.
// Several bits may be set together.
uint32_t scene::impl::flags(const pixel_state &s, int line, int pixel) const {
    uint32_t f = 0;
    auto set = [&f](int bit) { f |= 1u << bit; };
    // On land d and lchl are 0, which would pass the coastal test below; the water condition keeps
    // those pixels out.
    const bool water = !s.land;
    if (s.land) set(LAND);
    if (s.cloud) set(CLDICE);
    if (s.c > 0.9f) {
        set(HILT);
        if (water) set(ATMFAIL);
    }
    if (water && s.g > 0.85f) set(HIGLINT);
    if (water && s.g > 0.5f) set(MODGLINT);
    if (std::fabs(theta[pixel]) > 50.0) set(HISATZEN);
    if (water && s.d < 0.02f) set(COASTZ);
    // Marks the fringe of a cloud: c above 0.25 but not above the cloud threshold of 0.45. The
    // next test narrows this to c above 0.35.
    if (water && !s.cloud && s.c > 0.25f) set(STRAYLIGHT);
    if (water && !s.cloud && s.c > 0.35f) set(ATMWARN);
    // An lchl of 0.3 is about 2 mg m^-3; the chlorophyll warning below starts at 1.0, which is 10
    // mg m^-3.
    if (water && !s.cloud && s.d < 0.03f && s.lchl > 0.3) set(TURBIDW);
    if (water && s.cloud) {
        set(CHLFAIL);
        set(PRODFAIL);
    }
    if (water && !s.cloud && s.lchl > 1.0) set(CHLWARN);
    if (opt.sensor == mission::modis_aqua && std::fabs(theta[pixel]) > 45.0) {
        // Ten detectors make one scan, so the first and last line of each scan are hit, at the
        // outer parts of the swath.
        const int det = line % 10;
        if (det == 0 || det == 9) set(BOWTIEDEL);
    }
    return f;
}

// k selects the wavelength for rrs and lt and is ignored by the flat products. Each product has
// its own noise channel, so adding noise to one leaves the others as they are.
double scene::impl::value(int prod, const pixel_state &s, int l, int p, int k) const {
    const bool clear_water = !s.land && !s.cloud;
    const uint32_t seed = opt.seed;
    switch (kinds[prod]) {
        case product_kind::chlor_a:
            return clear_water ? std::exp(s.lchl * ln10) : nan;
        case product_kind::kd_490:
            // Follows chlorophyll by a power law, since the exponential is chlorophyll to the
            // power 0.6715. At lchl 0 the result is 0.0166 + 0.0773 = 0.0939.
            return clear_water ? 0.0166 + 0.0773 * std::exp(0.6715 * s.lchl * ln10) : nan;
        case product_kind::sst: {
            if (!clear_water) return nan;
            if (opt.geographic) {
                const double cl = std::cos(s.lat * deg);
                // Falls with the squared cosine of latitude from about 28.5 at the equator to -1.8
                // at the poles, before the pattern, coast and noise terms.
                return -1.8 + 30.3 * cl * cl + 1.2 * s.f[1] - 2.0 * s.coastal + 0.03 * noise(seed, 1, l, p);
            }
            const double v = L > 1 ? static_cast<double>(l) / (L - 1) : 0.5;
            return 28.5 - 3.0 * v + 1.2 * s.f[1] - 2.0 * s.coastal + 0.03 * noise(seed, 1, l, p);
        }
        case product_kind::aot_869:
            return clear_water
                       ? 0.09 + 0.05 * s.f[2] + 0.25 * std::max(0.0, s.c - 0.2) + 0.004 * noise(seed, 2, l, p)
                       : nan;
        case product_kind::angstrom:
            return clear_water
                       ? 1.0 + 0.45 * s.f[3] - 0.6 * std::max(0.0, s.c - 0.2) + 0.02 * noise(seed, 3, l, p)
                       : nan;
        case product_kind::par:
            if (s.land) return nan;
            // Cloud takes off up to 25, with c capped at 1. The result is held within 1 .. 70, so
            // cloudy water keeps a valid value and only land is bad.
            return std::clamp(47.0 + 6.0 * s.f[1] - 25.0 * std::min(1.0, static_cast<double>(s.c)) +
                                  0.2 * noise(seed, 4, l, p),
                              1.0, 70.0);
        case product_kind::cloud_frac:
            return s.land ? nan : std::clamp(static_cast<double>(s.c), 0.0, 1.0);
        case product_kind::extra: {
            // Extra products are valid on land too, since the pattern fields are defined there;
            // cloud alone makes them bad.
            if (s.cloud) return nan;
            const int n = kind_param[prod];
            const double *w = &extra_w[3 * n];
            return 10.0 + 2.5 * (w[0] * s.f[0] + w[1] * s.f[1] + w[2] * s.f[2]) +
                   0.05 * noise(seed, 100 + n, l, p);
        }
        case product_kind::rrs:
            if (!clear_water) return nan;
            return std::max(-0.0005, rrs0[k] - rrs1[k] * s.lchl + 0.00004 * noise(seed, 40 + k, l, p));
        case product_kind::lt: {
            // Radiance is built up in layers: molecular scattering over the slant path, aerosol,
            // then surface, then cloud. Neither land nor cloud makes it bad, unlike the
            // reflectances.
            double lt = lt_ray[k] * airmass[p] + lt_aer[k] * (0.09 + 0.05 * s.f[2]);
            if (s.land)
                lt += lt_land[k];
            else
                lt += 30.0 * (lt_r0[k] - lt_r1[k] * s.lchl) + 80.0 * s.g;
            // Cloud begins to brighten the pixel at c = 0.15, before it counts as cloud, and stops
            // at c = 1.2, so at most 1.05 times the band's cloud radiance is added.
            lt += lt_cld[k] * std::max(0.0, std::min(1.2, static_cast<double>(s.c)) - 0.15);
            return lt;
        }
    }
    return nan;
}

double scene::impl::stored(int prod, const pixel_state &s, int l, int p, int k) const {
    const product &pr = prods[prod];
    const double v = value(prod, s, l, p, k);
    // The round trip through float gives exactly the number a float variable holds. A bad pixel
    // stays NaN, which is the fill value of the float products.
    if (pr.type == stored_type::float32) return static_cast<double>(static_cast<float>(v));
    if (std::isnan(v)) return pr.fill;
    // Inverse of value = stored * scale + offset. A par of 47 becomes (47 - 65.5) / 0.002 = -9250,
    // and an Rrs of 0.005 becomes -22500.
    const double q = (v - static_cast<double>(pr.offset)) / static_cast<double>(pr.scale);
    switch (pr.type) {
        case stored_type::int16:
            return round_clamped(q, -32766.0, 32767.0);  // -32768 and -32767 are reserved
        case stored_type::int32: {
            const double r = round_clamped(q, -2147483647.0, 2147483647.0);
            // The fill value lies in the middle of the 32-bit range, where clamping cannot avoid
            // it, so a real value landing on it moves to the neighbour.
            return r == -32767.0 ? -32766.0 : r;
        }
        case stored_type::uint8:
            // 255 is left free for the fill value, as -128 is for int8 below. Cloud fraction 1.0
            // becomes 250, inside the limit.
            return round_clamped(q, 0.0, 254.0);
        case stored_type::int8:
            return round_clamped(q, -127.0, 127.0);
        case stored_type::float32:
            break;
    }
    return q;
}

// Intersects the pixel's line of sight with the ellipsoid. It works from the float values in the
// navigation record, not the double precision track, so positions agree with what a reader
// computes from that record. Line and pixel are not range checked.
geodetic scene::impl::locate(int line, int pixel) const {
    const nav_record &n = nav[line];
    const vec3 pos{n.orb_vec[0], n.orb_vec[1], n.orb_vec[2]};
    const double s = look_sin[pixel], c = look_cos[pixel];
    const float *m = n.sen_mat;
    // Columns 1 and 2 of the matrix are the across-track and nadir axes. The scan plane has no
    // along-track part, so column 0 is not used.
    const vec3 look{m[1] * s + m[2] * c, m[4] * s + m[5] * c, m[7] * s + m[8] * c};
    const double a2 = wgs84_a_km * wgs84_a_km, b2 = wgs84_b_km * wgs84_b_km;
    const double qa = (look.x * look.x + look.y * look.y) / a2 + look.z * look.z / b2;
    const double qb = 2.0 * ((pos.x * look.x + pos.y * look.y) / a2 + pos.z * look.z / b2);
    const double qc = (pos.x * pos.x + pos.y * pos.y) / a2 + pos.z * pos.z / b2 - 1.0;
    const double disc = qb * qb - 4.0 * qa * qc;
    // The line of sight misses the Earth. planet_state() turns such a NaN position into land.
    if (disc < 0) return {nan, nan};
    // The smaller root is the near side of the Earth, the point the sensor sees.
    const double t = (-qb - std::sqrt(disc)) / (2.0 * qa);
    const vec3 x = pos + t * look;
    // For a point on the ellipsoid, dividing by 1 - e2 turns the geocentric angle into geodetic
    // latitude.
    return {std::atan2(x.z, (1.0 - e2) * std::sqrt(x.x * x.x + x.y * x.y)) / deg, std::atan2(x.y, x.x) / deg};
}

// ---- scene ----

scene::scene(const options &opt) : p_(std::make_unique<impl>()) {
    check_options(opt);
    impl &m = *p_;
    m.opt = opt;
    m.L = opt.lines;
    m.P = opt.pixels;
    const int L = m.L, P = m.P;
    m.bands = wavelengths(opt.sensor, opt.n_bands);
    m.wave3d = wavelengths(opt.sensor, opt.n_wave3d);

    // Products, in file order.
    auto add = [&m](product pr, product_kind kind, int param) {
        // The three vectors grow together and share the product index used by value(), stored()
        // and find().
        m.prods.push_back(std::move(pr));
        m.kinds.push_back(kind);
        m.kind_param.push_back(param);
    };
    using st = stored_type;
    const third_dim flat = third_dim::none;
    add({"chlor_a", st::float32, flat, 1.0f, 0.0f, true, nan, "mg m^-3",
         "Chlorophyll Concentration, OCI Algorithm"},
        product_kind::chlor_a, 0);
    add({"Kd_490", st::int16, flat, 0.0002f, 0.0f, true, -32767, "m^-1",
         "Diffuse attenuation coefficient at 490 nm, KD2 algorithm"},
        product_kind::kd_490, 0);
    add({"sst", st::int16, flat, 0.005f, 0.0f, true, -32767, "degree_C", "Sea Surface Temperature"},
        product_kind::sst, 0);
    add({"aot_869", st::int16, flat, 0.0001f, 0.0f, true, -32767, "dimensionless",
         "Aerosol optical thickness at 869 nm"},
        product_kind::aot_869, 0);
    add({"angstrom", st::int8, flat, 0.02f, 1.0f, true, -128, "", "Aerosol Angstrom exponent, 443 to 865 nm"},
        product_kind::angstrom, 0);
    add({"par", st::int32, flat, 0.002f, 65.5f, true, -32767, "einstein m^-2 day^-1",
         "Photosynthetically Available Radiation"},
        product_kind::par, 0);
    add({"cloud_frac", st::uint8, flat, 0.004f, 0.0f, true, 255, "1", "Cloud fraction"},
        product_kind::cloud_frac, 0);
    for (int n = 0; n < opt.extra_int16_products; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "prod_%02d", n + 1);
        // name + 5 skips the prefix, so prod_01 is described as product 01.
        add({name, st::int16, flat, 0.001f, 10.0f, true, -32767, "arbitrary",
             std::string("Synthetic product ") + (name + 5)},
            product_kind::extra, n);
    }
    if (opt.n_wave3d > 0)
        add({"Rrs", st::int16, third_dim::wavelength_3d, 2.0e-6f, 0.05f, true, -32767, "sr^-1",
             "Remote sensing reflectance"},
            product_kind::rrs, 0);
    if (opt.n_bands > 0)
        add({"Lt", st::float32, third_dim::bands, 1.0f, 0.0f, false, nan, "W m^-2 um^-1 sr^-1",
             "Top of atmosphere radiance"},
            product_kind::lt, 0);
    for (const product &pr : m.prods)
        m.depth.push_back(pr.extent == third_dim::wavelength_3d ? opt.n_wave3d
                          : pr.extent == third_dim::bands       ? opt.n_bands
                                                                : 1);

    // Pattern tables drawn from the random seed of the options.
    rng r{mix(opt.seed)};
    std::vector<double> u(P), v(L);
    for (int p = 0; p < P; ++p) u[p] = P > 1 ? static_cast<double>(p) / (P - 1) : 0.5;
    for (int l = 0; l < L; ++l) v[l] = L > 1 ? static_cast<double>(l) / (L - 1) : 0.5;
    for (int j = 0; j < impl::n_fields; ++j)
        for (int k = 0; k < impl::n_waves; ++k) {
            // The sign lets waves tilt either way. fv can stay positive, because reversing both
            // directions describes the same set of waves.
            const double fu = r.uniform(0.5, 3.0) * (r.uniform(0, 1) < 0.5 ? -1 : 1);
            const double fv = r.uniform(0.5, 3.0);
            const double phase = r.uniform(0, 2 * pi);
            m.fcu[j][k].resize(P);
            m.fsu[j][k].resize(P);
            m.fcv[j][k].resize(L);
            m.fsv[j][k].resize(L);
            for (int p = 0; p < P; ++p) {
                m.fcu[j][k][p] = std::cos(2 * pi * fu * u[p] + phase);
                m.fsu[j][k][p] = std::sin(2 * pi * fu * u[p] + phase);
            }
            for (int l = 0; l < L; ++l) {
                m.fcv[j][k][l] = std::cos(2 * pi * fv * v[l]);
                m.fsv[j][k][l] = std::sin(2 * pi * fv * v[l]);
            }
        }
    for (int b = 0; b < impl::n_blobs; ++b) {
        const double ub = r.uniform(0.05, 0.95), vb = r.uniform(0.0, 1.0);
        const double ru = r.uniform(0.03, 0.09), rv = ru * r.uniform(0.8, 2.0);
        const double amp = r.uniform(0.6, 1.2);
        m.blob_u[b].resize(P);
        m.blob_v[b].resize(L);
        // The amplitude goes into the pixel table alone; state() multiplies the two tables, so
        // putting it in both would square it.
        for (int p = 0; p < P; ++p) m.blob_u[b][p] = amp * std::exp(-std::pow((u[p] - ub) / ru, 2));
        for (int l = 0; l < L; ++l) m.blob_v[b][l] = std::exp(-std::pow((v[l] - vb) / rv, 2));
    }
    const double c1 = r.uniform(0, 1), c2 = r.uniform(0, 1);
    m.coast.resize(L);
    for (int l = 0; l < L; ++l)
        m.coast[l] =
            0.74 + 0.07 * std::sin(2 * pi * (0.9 * v[l] + c1)) + 0.025 * std::sin(2 * pi * (3.3 * v[l] + c2));
    // With a centre up to 0.45 and a half width up to 0.05 the island ends by 0.5, while the coast
    // never comes below 0.645, so water always lies between them.
    m.isl_u = r.uniform(0.15, 0.45);
    m.isl_v = r.uniform(0.3, 0.7);
    m.isl_a = r.uniform(0.025, 0.05);
    m.isl_b = m.isl_a * r.uniform(1.0, 2.0);
    const double glint_phase = r.uniform(0, 1);
    m.extra_w.resize(3 * static_cast<size_t>(opt.extra_int16_products));
    // Drawn last, so the number of extra products does not change the coast, clouds or glint of a
    // seed.
    for (double &w : m.extra_w) w = r.uniform(-1, 1);
    if (opt.geographic) make_planet(m);

    // Track and navigation.
    const double u0 = first_u(opt), du = u_per_line(opt), node_lon = node_lon_of(opt);
    m.trk.resize(L);
    m.nav.resize(L);
    // Centre column counted from 1, by integer division: 1354 pixels give 677. It is kept as float
    // because the record stores it so.
    const float c0 = static_cast<float>((P + 1) / 2);
    const float deg_per_pixel = static_cast<float>(swath_deg / P);
    for (int l = 0; l < L; ++l) {
        const double ul = u0 + du * l;
        const geodetic g = ground(ul, node_lon);
        m.trk[l] = g;
        // Two points 0.00001 radians either side of the subsatellite point give the direction of
        // travel over the turning Earth, by a central difference.
        const geodetic ga = ground(ul + 1e-5, node_lon), gb = ground(ul - 1e-5, node_lon);
        const vec3 up = normal(g.lat, g.lon);
        vec3 along = surface(ga.lat, ga.lon) - surface(gb.lat, gb.lon);
        // Removing the vertical part makes the axis exactly perpendicular to up, so that the cross
        // product below yields a unit vector without normalising.
        along = unit(along - dot(along, up) * up);
        const vec3 nadir = -1.0 * up;
        // Points to the right of the direction of travel: east when heading north. Positive scan
        // angles therefore lie on that side.
        const vec3 across = cross(nadir, along);
        const vec3 pos = surface(g.lat, g.lon) + altitude_km * up;
        nav_record &n = m.nav[l];
        const vec3 cols[3] = {along, across, nadir};
        n.orb_vec[0] = static_cast<float>(pos.x);
        n.orb_vec[1] = static_cast<float>(pos.y);
        n.orb_vec[2] = static_cast<float>(pos.z);
        for (int j = 0; j < 3; ++j) {
            // The axes are the matrix's columns, stored row by row; locate() reads them back at 1,
            // 4, 7 and 2, 5, 8.
            n.sen_mat[0 * 3 + j] = static_cast<float>(cols[j].x);
            n.sen_mat[1 * 3 + j] = static_cast<float>(cols[j].y);
            n.sen_mat[2 * 3 + j] = static_cast<float>(cols[j].z);
        }
        n.scan_ell[0] = c0;
        n.scan_ell[1] = deg_per_pixel;
        for (int j = 2; j < 6; ++j) n.scan_ell[j] = 0.0f;
        // Sun: declination by season, sub-solar longitude by the time of day.
        const line_time t = time(l);
        // Approximate declination: day 172 puts the cosine near -1, giving +23.44 degrees at the
        // June solstice.
        const double decl = -23.44 * std::cos(2 * pi * (t.day + 10) / 365.0) * deg;
        // The subsolar point is at longitude 0 at 12:00 UTC and moves west by 15 degrees an hour.
        const double sun_lon = (12.0 - t.msec / 3.6e6) * 15.0 * deg;
        n.sun_ref[0] = static_cast<float>(std::cos(decl) * std::cos(sun_lon));
        n.sun_ref[1] = static_cast<float>(std::cos(decl) * std::sin(sun_lon));
        n.sun_ref[2] = static_cast<float>(std::sin(decl));
        n.att_ang[0] = n.att_ang[1] = n.att_ang[2] = 0.0f;
    }
    m.look_sin.resize(P);
    m.look_cos.resize(P);
    m.theta.resize(P);
    m.airmass.resize(P);
    m.glint_u.resize(P);
    for (int p = 0; p < P; ++p) {
        // Computed from the float centre and step, so the angles match the navigation record to
        // the last bit. p + 1 converts to columns counted from 1.
        const double th =
            (static_cast<double>(p + 1) - static_cast<double>(c0)) * static_cast<double>(deg_per_pixel);
        m.theta[p] = th;
        m.look_sin[p] = std::sin(th * deg);
        m.look_cos[p] = std::cos(th * deg);
        // The view angle at the ground exceeds the scan angle, roughly by the factor 1.12. The cap
        // at 72 degrees keeps the cosine away from zero; the swath edge at 55 gives 61.6 and an
        // airmass of about 2.1.
        m.airmass[p] = 1.0 / std::cos(std::min(1.12 * std::fabs(th), 72.0) * deg);
        m.glint_u[p] = std::exp(-std::pow((th + 12.0) / 9.0, 2));
    }
    m.glint_v.resize(L);
    for (int l = 0; l < L; ++l) m.glint_v[l] = 0.55 + 0.45 * std::cos(2 * pi * (0.6 * v[l] + glint_phase));
    for (int c = 1; c <= P; c += opt.control_step) m.cntl.push_back(c);
    // The last pixel must be a control point so that interpolation covers the whole line. Ten
    // pixels with step 4 give 1, 5, 9, 10; nine pixels give 1, 5, 9 with no duplicate.
    if (m.cntl.back() != P) m.cntl.push_back(P);

    // Spectral tables.
    for (int w : m.wave3d) {
        m.rrs0.push_back(rrs_r0(w));
        m.rrs1.push_back(rrs_r1(w));
    }
    for (int w : m.bands) {
        m.lt_ray.push_back(78.0 * std::pow(412.0 / w, 4.1));
        m.lt_aer.push_back(60.0 * 869.0 / w);
        // Land jumps at 700 nm from about 38 to 95 and then declines slowly, with 10 as the floor.
        m.lt_land.push_back(w < 700 ? 18.0 + 0.07 * (w - 412) : std::max(10.0, 95.0 - 0.03 * (w - 700)));
        m.lt_cld.push_back(330.0 * std::exp(-(w - 412.0) / 800.0));
        m.lt_r0.push_back(rrs_r0(w));
        m.lt_r1.push_back(rrs_r1(w));
    }

    // Granule metadata.
    granule_metadata &g = m.meta;
    const bool seawifs = opt.sensor == mission::seawifs;
    g.title = seawifs ? "SeaWiFS Level-2 Data" : "MODISA Level-2 Data";
    g.data_center = "l2swath sample writer (synthetic data)";
    g.mission = seawifs ? "OrbView-2" : "Aqua";
    g.instrument = seawifs ? "SeaWiFS" : "MODIS";
    g.sensor_name = seawifs ? "SeaWiFS" : "MODISA";
    g.data_type = seawifs ? "GAC" : "LAC";
    const std::string stamp = compact(normalise(opt.year, opt.day, opt.msec)).substr(0, 13);  // yyyydddhhmmss
    g.input_files = seawifs ? "S" + stamp + ".L1A_GAC" : "A" + stamp + ".L1B_LAC,A" + stamp + ".GEO";
    g.mission_characteristics =
        "Nominal orbit: inclination = 98.2 (Sun-synchronous); node = 13:30 (ascending); "
        "eccentricity = <0.001; altitude = 705 km; ground speed = 6.75 km/sec";
    g.sensor_characteristics =
        seawifs ? "Number of bands = 8; number of active bands = 8; swath = +/- 58.3 degrees; "
                  "nadir resolution = 1.1 km"
                : "Number of bands = 36; number of active bands = 16; detectors per scan = 10; "
                  "swath = +/- 55 degrees; nadir resolution = 1 km";
    // -u0 over the angular rate is the time from the first line to the node. Starting northbound
    // at latitude 30 puts it about 500 s earlier; normalise() copes when that falls on the day
    // before.
    const instant node =
        normalise(opt.year, opt.day, opt.msec + std::llround(-u0 / (2 * pi / orbit_period_s) * 1000.0));
    g.node_crossing_iso = iso(node);
    g.node_crossing_compact = compact(node);
    // Latitude follows the sine of u, so it rises where the cosine is positive.
    g.start_node = std::cos(u0) > 0 ? "Ascending" : "Descending";
    g.end_node = std::cos(u0 + du * (L - 1)) > 0 ? "Ascending" : "Descending";
    g.orbit = seawifs ? 70321 : 114321;
    g.filled_scan_lines = L;
    // Starting values are inverted so that the first located pixel replaces them. NaN positions
    // lose each comparison and leave the bounds alone.
    double north = -90, south = 90, west = 180, east = -180;
    auto edge = [&](int l, int p) {
        const geodetic e = m.locate(l, p);
        north = std::max(north, e.lat);
        south = std::min(south, e.lat);
        west = std::min(west, e.lon);
        east = std::max(east, e.lon);
    };
    for (int l = 0; l < L; ++l) {
        edge(l, 0);
        edge(l, P - 1);
    }
    for (int p = 0; p < P; ++p) {
        edge(0, p);
        edge(L - 1, p);
    }
    g.north = static_cast<float>(north);
    g.south = static_cast<float>(south);
    g.west = static_cast<float>(west);
    g.east = static_cast<float>(east);
    g.start_centre_lat = static_cast<float>(m.trk.front().lat);
    g.start_centre_lon = static_cast<float>(m.trk.front().lon);
    g.end_centre_lat = static_cast<float>(m.trk.back().lat);
    g.end_centre_lon = static_cast<float>(m.trk.back().lon);
    g.node_lon = static_cast<float>(node_lon);
}

// Defined here because destroying or moving the owned impl needs its full definition.
scene::~scene() = default;
scene::scene(scene &&) noexcept = default;
scene &scene::operator=(scene &&) noexcept = default;

const options &scene::opts() const { return p_->opt; }
int scene::lines() const { return p_->L; }
int scene::pixels() const { return p_->P; }

// The offset is multiplied in 64 bits and normalised, so a granule may run past midnight or the
// end of the year. The constructor calls this too; it needs nothing but the options.
line_time scene::time(int line) const {
    const instant t =
        normalise(p_->opt.year, p_->opt.day, p_->opt.msec + static_cast<int64_t>(line) * p_->opt.line_msec);
    return {t.year, t.day, static_cast<int>(t.ms)};
}

std::string scene::iso_time(int line) const {
    const line_time t = time(line);
    return iso({t.year, t.day, t.msec});
}

const std::vector<int32_t> &scene::band_wavelengths() const { return p_->bands; }
const std::vector<int32_t> &scene::wave3d_wavelengths() const { return p_->wave3d; }
const std::vector<product> &scene::products() const { return p_->prods; }

// Returns the index the other product queries take, or -1 for an unknown name, which must be
// checked before use.
int scene::find(const std::string &name) const {
    for (size_t i = 0; i < p_->prods.size(); ++i)
        if (p_->prods[i].name == name) return static_cast<int>(i);
    return -1;
}

int scene::values_per_pixel(int prod) const { return p_->depth.at(prod); }

double scene::stored(int prod, int line, int pixel, int k) const {
    return p_->stored(prod, p_->state(line, pixel), line, pixel, k);
}

// What a reader should obtain: the fill value becomes NaN, other integers are scaled in float
// arithmetic. A stored par of -9250 gives -9250 * 0.002 + 65.5 = 47.
float scene::decoded(int prod, int line, int pixel, int k) const {
    const product &pr = p_->prods.at(prod);
    const double s = stored(prod, line, pixel, k);
    if (pr.type == stored_type::float32) return static_cast<float>(s);
    if (pr.has_fill && s == pr.fill) return std::numeric_limits<float>::quiet_NaN();
    if ((pr.type == stored_type::int16 || pr.type == stored_type::int32) && s == -32767.0) return -32767.0f;
    return static_cast<float>(s) * pr.scale + pr.offset;
}

uint32_t scene::flags(int line, int pixel) const { return p_->flags(p_->state(line, pixel), line, pixel); }
bool scene::land(int line, int pixel) const { return p_->state(line, pixel).land; }
bool scene::cloud(int line, int pixel) const { return p_->state(line, pixel).cloud; }

// Evaluates the flags of the whole scene again. The bits overlap, so the percentages need not add
// up to 100.
std::vector<float> scene::flag_percentages() const {
    std::vector<int64_t> count(flag_count, 0);
    for (int l = 0; l < p_->L; ++l)
        for (int p = 0; p < p_->P; ++p) {
            const uint32_t f = flags(l, p);
            for (int b = 0; b < flag_count; ++b) count[b] += (f >> b) & 1u;
        }
    std::vector<float> pct(flag_count);
    const double total = static_cast<double>(p_->L) * p_->P;
    for (int b = 0; b < flag_count; ++b) pct[b] = static_cast<float>(100.0 * count[b] / total);
    return pct;
}

int8_t scene::mside(int line) const {
    return static_cast<int8_t>((p_->opt.sensor == mission::seawifs ? line : line / 10) % 2);
}
int8_t scene::detnum(int line) const {
    return static_cast<int8_t>(p_->opt.sensor == mission::seawifs ? 0 : line % 10);
}
int8_t scene::eng_qual(int line, int j) const {
    return static_cast<int8_t>((line * 7 + j * 3) % 29 == 0 ? 1 << j : 0);
}
int8_t scene::s_flags(int line, int j) const {
    return static_cast<int8_t>((line * 5 + j * 11) % 31 == 0 ? 1 << (j + 1) : 0);
}
int32_t scene::nflag(int line, int j) const { return (line + j) % 17 == 0 ? j + 1 : 0; }
int32_t scene::pixnum(int, int pixel) const { return pixel + 1; }

int16_t scene::tilt_flag(int k) const {
    static const int16_t cycle[4] = {0, 3, 1, 3};  // nadir, changing, aft, changing
    // Entries past the number of tilts are padded with 0.
    return k < p_->opt.n_tilts ? cycle[k % 4] : 0;
}

int16_t scene::tilt_range(int k, int end) const {
    const int n = p_->opt.n_tilts;
    // Also catches n_tilts 0 for any k from 0 up, before the division below.
    if (k >= n) return 0;
    const int64_t L = p_->L;
    // Splits the lines into n ranges, counted from 1 with both ends included and no gaps: 100
    // lines in 3 tilts give 1-33, 34-66 and 67-100. Results are capped at the largest 16-bit
    // value.
    return static_cast<int16_t>(std::min<int64_t>(end == 0 ? 1 + k * L / n : (k + 1) * L / n, 32767));
}

geodetic scene::track(int line) const { return p_->trk.at(line); }
nav_record scene::navigation(int line) const { return p_->nav.at(line); }
int scene::centre_pixel() const { return (p_->P + 1) / 2; }
// Read back from the first navigation record, so it is the float step the scan angles were built
// from.
double scene::degrees_per_pixel() const { return p_->nav.front().scan_ell[1]; }
geodetic scene::locate(int line, int pixel) const { return p_->locate(line, pixel); }
float scene::latitude(int line, int pixel) const { return static_cast<float>(p_->locate(line, pixel).lat); }
float scene::longitude(int line, int pixel) const { return static_cast<float>(p_->locate(line, pixel).lon); }
const std::vector<int32_t> &scene::control_columns() const { return p_->cntl; }
const granule_metadata &scene::metadata() const { return p_->meta; }

}  // namespace l2sample
