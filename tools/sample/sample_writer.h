// sample_writer.h — synthetic but plausible Level-2 swath granules, HDF4 or netCDF4.
//
// The writer draws a scene (a satellite track over a coastline with clouds, a dozen
// products of different stored types, per-line data, tilts, granule metadata) and
// writes it with netCDF-C or the HDF4 SD API. Everything is deterministic: the same
// options give the same bytes of data. The class `scene` exposes the exact values
// the writer stores, so tests can check what a reader returns without re-reading
// the file by other means.
#ifndef L2SWATH_SAMPLE_WRITER_H
#define L2SWATH_SAMPLE_WRITER_H

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace l2sample {

enum class format { netcdf, hdf4 };

// How a granule carries the position of its pixels.
//   full:       "longitude"/"latitude" of lines x pixels.
//   control:    "longitude"/"latitude" of lines x pixel_control_points, plus "cntl_pt_cols".
//   navigation: "orb_vec", "sen_mat", "scan_ell", "sun_ref", "att_ang"; no longitude/latitude.
enum class geolocation { full, control, navigation };

// Whose names the granule carries: MODIS on Aqua ("MODISA" in HDF4) or SeaWiFS on OrbView-2.
enum class mission { modis_aqua, seawifs };

// By default the first line is scanned at 2024-03-05T10:20:30.000Z and each later line
// 148 ms after the previous.
inline constexpr int start_year = 2024;
inline constexpr int start_day = 65;         // day of year
inline constexpr int start_msec = 37230000;  // millisecond of day
inline constexpr int line_period_msec = 148;

struct options {
    format fmt = format::netcdf;
    geolocation geo = geolocation::full;
    mission sensor = mission::modis_aqua;
    int lines = 200;               // >= 1
    int pixels = 150;              // >= 1
    int control_step = 8;          // control columns 1, 1+step, ..., and the last pixel (>= 1)
    int extra_int16_products = 0;  // additional 16-bit scaled products "prod_01", "prod_02", ...
    int n_wave3d = 10;             // length of "wavelength_3d"; 0 leaves out the dimension and "Rrs"
    int n_bands = 6;               // length of "bands_per_pixel"; 0 leaves out the dimension and "Lt"
    int n_tilts = 1;               // tilt states, 0 to 20; the lines are shared out evenly
    bool chunked = true;           // false: contiguous and uncompressed whatever deflate says
    int chunk_lines = 256;         // chunks of chunk_lines x full width (x depth)
    int deflate = 4;               // 0 to 9; 0 chunks without compression
    bool shuffle = true;           // netCDF4 only
    uint32_t seed = 1;             // clouds, coastline and value patterns

    // Orbit and time. The first line is scanned at year/day/msec (UTC), its subsatellite
    // point at latitude start_lat heading north, or south when descending. A finite
    // start_lon turns the orbit so that the point lies at that longitude; NaN keeps the
    // scene's own orbit (ascending node at 62 W). Later lines follow the orbit one every
    // line_msec, with the Earth turning beneath it, so a granule that starts where and when
    // another ends continues it.
    int year = start_year;
    int day = start_day;  // day of year
    int msec = start_msec;
    double start_lat = 18.0;  // within +-81.8 degrees, the orbit's reach
    double start_lon = std::numeric_limits<double>::quiet_NaN();
    bool descending = false;
    int line_msec = line_period_msec;  // >= 1

    // Products and flags follow each pixel's position on one synthetic planet (continents,
    // latitude belts, clouds fixed on the globe) instead of its place in the swath, so
    // granules that overlap agree and binned granules show one picture.
    bool geographic = false;
};

// Writes the granule of `opt` to `path` (replacing a file there). Throws
// std::invalid_argument for options out of range and std::runtime_error when the
// netCDF or HDF4 library reports a failure (the message names the call and the path).
void write_sample(const std::string &path, const options &opt);

// ---- Fixed scene constants ----

// WGS84 ellipsoid, kilometres.
inline constexpr double wgs84_a_km = 6378.137;
inline constexpr double wgs84_b_km = 6356.7523142;
// Height of the spacecraft above the subsatellite point, along the geodetic normal.
inline constexpr double altitude_km = 705.0;

// Quality flags: bit numbers of "l2_flags" and their names (32, in bit order; "SPARE" repeats).
enum flag_bit : int {
    ATMFAIL = 0,
    LAND = 1,
    PRODWARN = 2,
    HIGLINT = 3,
    HILT = 4,
    HISATZEN = 5,
    COASTZ = 6,
    STRAYLIGHT = 8,
    CLDICE = 9,
    COCCOLITH = 10,
    TURBIDW = 11,
    HISOLZEN = 12,
    LOWLW = 14,
    CHLFAIL = 15,
    NAVWARN = 16,
    ABSAER = 17,
    MAXAERITER = 19,
    MODGLINT = 20,
    CHLWARN = 21,
    ATMWARN = 22,
    SEAICE = 24,
    NAVFAIL = 25,
    FILTER = 26,
    BOWTIEDEL = 28,
    HIPOL = 29,
    PRODFAIL = 30,
};
inline constexpr int flag_count = 32;
extern const char *const flag_names[flag_count];

// ---- Products ----

enum class stored_type { float32, int32, int16, uint8, int8 };

// Third dimension of a product: none, "wavelength_3d" or "bands_per_pixel" (values of "wavelength").
enum class third_dim { none, wavelength_3d, bands };

struct product {
    std::string name;
    stored_type type;
    third_dim extent;
    float scale;        // "scale_factor" / "slope"; 1 for float products
    float offset;       // "add_offset" / "intercept"; 0 for float products
    bool has_fill;      // whether bad pixels exist and a fill attribute is written
    double fill;        // stored value of a bad pixel; NaN for float products
    std::string units;  // empty: the product has no "units" attribute
    std::string long_name;
};

// ---- Geometry ----

struct geodetic {
    double lat;  // geodetic latitude, degrees
    double lon;  // longitude, degrees in -180 .. 180
};

// One line of navigation data, exactly as written (single precision).
//   Pixel k (0-based) has the full-resolution pixel number p = 1 + k; its scan angle is
//   (p - scan_ell[0]) * scan_ell[1] degrees. In the sensor frame the look vector is
//   (0, sin a, cos a); in the Earth-fixed frame it is M times that, M = sen_mat row-major.
//   The pixel lies where orb_vec + t * look first meets the WGS84 ellipsoid.
struct nav_record {
    float orb_vec[3];   // spacecraft position, Earth-fixed, km
    float sen_mat[9];   // columns: along-track, cross-track, nadir unit vectors
    float scan_ell[6];  // centre pixel number, degrees per pixel, then zeros
    float sun_ref[3];   // unit vector towards the sun, Earth-fixed
    float att_ang[3];   // roll, pitch, yaw, degrees (zero)
};

struct line_time {
    int year;
    int day;   // day of year
    int msec;  // millisecond of day
};

// Granule-level metadata as written (names per format are the writer's business).
struct granule_metadata {
    std::string title, data_center, mission, instrument, sensor_name, data_type;
    std::string input_files, mission_characteristics, sensor_characteristics;
    std::string node_crossing_iso;      // netCDF "equatorCrossingDateTime"
    std::string node_crossing_compact;  // HDF4 "Node Crossing Time" (yyyydddhhmmssfff)
    std::string start_node, end_node;   // "Ascending" / "Descending"
    int32_t orbit = 0;
    int32_t pixel_start = 1, pixel_subsampling = 1;
    int32_t filled_scan_lines = 0;
    float north = 0, south = 0, west = 0, east = 0;  // bounds over the swath's edge pixels
    float start_centre_lat = 0, start_centre_lon = 0, end_centre_lat = 0, end_centre_lon = 0;
    float node_lon = 0;  // longitude of the ascending node
};

// The scene behind a granule: every value the writer stores, computed on demand.
class scene {
   public:
    explicit scene(const options &opt);  // throws std::invalid_argument
    ~scene();
    scene(scene &&) noexcept;
    scene &operator=(scene &&) noexcept;

    const options &opts() const;
    int lines() const;
    int pixels() const;

    // Times.
    line_time time(int line) const;
    std::string iso_time(int line) const;  // "2024-03-05T10:20:30.000Z"

    // Wavelengths (nm) of "wavelength" (n_bands values) and "wavelength_3d" (n_wave3d values).
    const std::vector<int32_t> &band_wavelengths() const;
    const std::vector<int32_t> &wave3d_wavelengths() const;

    // Products of "geophysical_data" in file order ("l2_flags" apart).
    const std::vector<product> &products() const;
    int find(const std::string &name) const;  // index in products(), -1 if absent
    int values_per_pixel(int prod) const;     // 1, n_wave3d or n_bands
    // Value as stored (integers exactly; NaN for a bad float pixel). k: position along the third dim.
    double stored(int prod, int line, int pixel, int k = 0) const;
    // What a reader returns: float scaled as stored * scale + offset in single precision,
    // NaN for the stored fill value, float products unchanged.
    float decoded(int prod, int line, int pixel, int k = 0) const;

    uint32_t flags(int line, int pixel) const;
    bool land(int line, int pixel) const;
    bool cloud(int line, int pixel) const;
    // Per flag, 100 * (pixels with the bit set) / (all pixels), as "Flag Percentages" holds.
    std::vector<float> flag_percentages() const;  // walks every pixel

    // Per-line data.
    int8_t mside(int line) const;            // mirror side, 0 or 1
    int8_t detnum(int line) const;           // detector number
    int8_t eng_qual(int line, int j) const;  // j < 4
    int8_t s_flags(int line, int j) const;   // j < 4
    int32_t nflag(int line, int j) const;    // j < 8
    int32_t pixnum(int line, int pixel) const;

    // Tilts: options().n_tilts states; "tilt_ranges" pairs are 1-based first and last lines.
    int16_t tilt_flag(int k) const;
    int16_t tilt_range(int k, int end) const;  // end 0: first line, 1: last line

    // Geometry.
    geodetic track(int line) const;         // subsatellite point
    nav_record navigation(int line) const;  // as written
    int centre_pixel() const;               // 1-based pixel number looking at nadir: scan_ell[0]
    double degrees_per_pixel() const;       // scan_ell[1]
    // The position of pixel (0-based) on a line, from navigation(line) with the formula above.
    geodetic locate(int line, int pixel) const;
    float latitude(int line, int pixel) const;  // single precision of locate()
    float longitude(int line, int pixel) const;
    const std::vector<int32_t> &control_columns() const;  // 1-based, ascending

    const granule_metadata &metadata() const;

    struct impl;
    const impl &model() const { return *p_; }  // for the writer's own translation units

   private:
    std::unique_ptr<impl> p_;
};

}  // namespace l2sample

#endif
