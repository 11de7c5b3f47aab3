// Maps: binned data resampled to a regular latitude/longitude grid, written
// as CF netCDF or as a PNG picture.
//
// Each cell takes the bin that holds its centre, so a cell finer than the
// bins repeats a bin and a coarser one samples it; a cell whose bin holds no
// observation of the product is no data.
#ifndef L2SWATH_TOOLS_BIN_MAP_H
#define L2SWATH_TOOLS_BIN_MAP_H

#include <string>
#include <vector>

#include "binned_file.h"
#include "image.h"

namespace l2bin {

enum class statistic { mean, count, std };

// "mean", "count" or "std"; from_name throws error for anything else.
const char *statistic_name(statistic s);
statistic statistic_from_name(const std::string &name);

struct map_request {
    std::string product;
    statistic stat = statistic::mean;
    // Degrees; east below west crosses the date line (170:-170 is 20 degrees).
    double west = -180, east = 180, south = -90, north = 90;
    double resolution = 0.1;  // cell size in degrees
};

struct lat_lon_map {
    int32_t width = 0, height = 0;  // cells along longitude and latitude
    double west = 0, north = 0;     // outer edges of the first cell; west unwrapped as given
    double resolution = 0;
    std::vector<float> values;  // row by row from the north, west to east; NaN: no data
    std::string name, units, long_name;
    std::string time_start, time_end;

    // Centre of row r (from the north) and column c (from the west; may pass
    // 180 for a region across the date line).
    double lat(int32_t r) const { return north - (r + 0.5) * resolution; }
    double lon(int32_t c) const { return west + (c + 0.5) * resolution; }
    float at(int32_t r, int32_t c) const { return values[static_cast<size_t>(r) * width + c]; }
};

// Throws error when the product is not in the binned data, or the region or
// resolution is not usable (south >= north, outside [-90, 90], longitudes
// beyond +-360, a span of no or more than 360 degrees, a resolution of 0 or
// one that gives more than MAX_MAP_CELLS cells). A side narrower than a cell
// gets one.
constexpr int64_t MAX_MAP_CELLS = int64_t{1} << 28;
lat_lon_map make_map(const binned &b, const map_request &request);
// The map make_map gives, without values, names or times: its size and
// place. Throws error for the region or resolution as make_map does.
lat_lon_map map_frame(const map_request &request);

// CF netCDF: "lat" (ascending) and "lon" coordinates, the map as a float
// variable with units and a fill value. Written beside the path and renamed
// into place; throws error naming the path.
void write_map_netcdf(const std::string &path, const lat_lon_map &m);

struct png_style {
    bool log = false;          // logarithmic colours; values <= 0 get the lowest
    bool fixed_range = false;  // else the range of the map's values
    double lo = 0, hi = 1;
};

// A picture in the tool's colour ramp, north up, `scale` pixels per cell
// (more than one for small maps), latitude and longitude lines with labels,
// no data transparent, and a colour bar with ticks over the range and the
// units below; text grows with the width.
struct map_picture {
    int width = 0, height = 0;
    std::vector<cli::rgba> pixels;  // row by row from the top
    int map_left = 0, map_top = 0;  // where cell (0, 0) starts
    int scale = 1;
};
// Throws error for a logarithmic scale with a fixed range not above 0, and
// for a picture of more than MAX_PICTURE_PIXELS (see check_picture_size).
constexpr int64_t MAX_PICTURE_PIXELS = 2 * MAX_MAP_CELLS;
map_picture render_map(const lat_lon_map &m, const png_style &style);
// Throws error when the picture of a map of m's size and place would have
// more than MAX_PICTURE_PIXELS; m's values are not looked at.
void check_picture_size(const lat_lon_map &m, const png_style &style);
// Renders and writes the picture; throws error naming the path.
void write_map_png(const std::string &path, const lat_lon_map &m, const png_style &style);

}  // namespace l2bin

#endif
