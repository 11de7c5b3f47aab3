// One description of a small, valid test granule and its writer for both
// formats: dimensions, the geolocation scheme, the per-line tables, the flags
// and a 16-bit scaled product "chlor_a". The knobs make the damaged variants
// (other shapes, types and counts, items left out); the hooks add what a test
// needs beyond them.
#ifndef L2SWATH_TEST_GRANULE_H
#define L2SWATH_TEST_GRANULE_H

#include <netcdf.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hdf4_builder.h"
#include "nc_builder.h"

namespace l2test {

enum class geoloc {
    full,            // latitude and longitude of every pixel
    control_points,  // latitude and longitude at "cntl_pt_cols"
    navigation,      // orbit vectors, sensor matrices, scan ellipses and sun references
};

// A data set of lines x pixels ("geophysical_data" in netCDF) with given
// values, cycled over the lines and pixels; scale and bad value as the
// format stores them.
struct typed_var {
    std::string name;
    int32_t type;  // HDF code in HDF4 granules, nc_type in netCDF granules
    std::vector<double> values;
    bool scaled = false;
    float slope = 1, intercept = 0;
    bool has_bad = false;
    double bad = 0;
    std::string flag_meanings = "";  // netCDF "flag_meanings" when not empty
};

struct granule {
    bool hdf4 = false;
    size_t lines = 4, pixels = 6;
    size_t bands = 3, wave3d = 2;         // netCDF dimensions
    size_t n_wave = 3, n_wave3d_var = 2;  // lengths of "wavelength" and "wavelength_3d"
    geoloc scheme = geoloc::full;
    size_t cntl = 3;  // control points
    std::vector<int32_t> cntl_cols = {1, 3, 6};
    std::vector<size_t> ll_dims;     // empty: lines x pixels (full) or lines x cntl (control points)
    std::vector<size_t> lat_dims;    // empty: as longitude
    bool cntl_cols_at_root = false;  // netCDF "cntl_pt_cols" at the root, not in "navigation_data"
    // Navigation: shapes other than lines x 3 (orb_vec, sun_ref, att_ang),
    // lines x 3 x 3 (sen_mat) and lines x 6 (scan_ell), by name.
    std::map<std::string, std::vector<size_t>> nav_dims;
    std::map<std::string, int> nav_types;  // stored types other than float (nc_type or HDF code), by name
    std::map<std::string, std::vector<float>> nav_values;  // values of float navigation rows; else zeros
    int32_t pixel_start = 1, pixel_step = 1;  // "LAC Pixel Start Number", "LAC Pixel Subsampling"
    std::vector<size_t> prod_dims;            // empty: lines x pixels
    size_t time_len = 0;                      // 0: lines
    int32_t ntilts = 1;
    int mside_type = NC_BYTE;
    int flags_type = NC_INT;
    int n_flag_names = 3;
    // Baseline items to leave out (a hook may replace them), by data set,
    // attribute or dimension name, and "title", "tilts" (the tilt tables),
    // "header" (HDF4 times, orbit and title).
    std::set<std::string> skip;
    std::string lines_dim = "number_of_lines", pixels_dim = "pixels_per_line";  // netCDF; empty: none
    // Latitude and longitude of the full and control-point schemes at a line
    // and a stored column (from 1: the pixel, or the control point's column
    // in cntl_cols). Unset: values that vary along the data set.
    std::function<void(size_t line, int32_t column, float *lat, float *lon)> position;
    std::string time_start = "2024-03-05T10:20:30.000Z", time_end = "2024-03-05T10:25:30.000Z";  // netCDF
    std::vector<int8_t> detnum;   // netCDF "detnum" per line; empty: none
    std::vector<typed_var> vars;  // written after the baseline, before the hooks run
    std::function<void(nc_builder &, int root, int geo)> nc_hook;
    std::function<void(hdf4_builder &, int32_t prod)> hdf_hook;  // prod: chlor_a, or -1
};

// Writes g to path in its format.
void write_granule(const std::string &path, const granule &g);

// The same into a builder that stays open for more (the groups of a netCDF one).
struct nc_groups {
    int band, tilt, scan, geo, nav, proc;
};
nc_groups write_granule(nc_builder &b, const granule &g);
void write_granule(hdf4_builder &b, const granule &g);

// Stored value bytes of `type` (nc_type, or an HDF code when !nc) from doubles.
std::vector<unsigned char> pack(bool nc, int32_t type, const std::vector<double> &vals);

// The names of the flags the granule holds: FLAG0 FLAG1 ...
std::string flag_meanings(int n);

}  // namespace l2test

#endif
