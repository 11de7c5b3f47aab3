// A quick-look's raster, as a worker sends it to the parent that draws it.
#ifndef L2SWATH_TOOLS_RASTER_H
#define L2SWATH_TOOLS_RASTER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct raster_facts {
    int32_t lines = 0, pixels = 0;
    int32_t north = 0, east = 0;  // heading::lines_north and pixels_east
    double vmin = 0, vmax = 0;    // the range of the finite values drawn (none: vmin > vmax)
};

struct raster {
    raster_facts facts;
    std::string name, units;
    std::vector<float> values;  // lines x pixels; NaN marks what stays transparent
};

// The raster on the wire, in this machine's byte order (the worker is a fork
// of the parent): the facts, the sizes of name and units, their text, the values.
std::string pack(const raster &r);
// Throws file_error for a payload that is not one pack made.
raster unpack(std::string_view payload);

}  // namespace cli

#endif
