// Maps of binned data: resampling, CF netCDF and PNG.
#include "map.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "output.h"

namespace l2bin {

namespace {

// Samples binned data onto a regular latitude-longitude map and writes the map as netCDF or draws
// it as a PNG. map_frame checks the region and sizes the cells, and make_map gives each cell the
// statistic of the bin under its centre, with NaN for no data. Map rows run from north to south;
// the picture keeps that order and the netCDF writer reverses it. For a picture, layout_of fixes
// all places and refuses excessive sizes before render_map allocates pixels. Both writers go
// through write_replacing, which hands them a temporary path to fill.
constexpr int DEFLATE_LEVEL = 4;
constexpr size_t MAP_CHUNK = 512;  // cells along each side of a chunk
// A narrower map is enlarged by a whole factor towards this width; MIN_IMAGE_WIDTH bounds the
// whole image with its margins.
constexpr int MIN_PICTURE_WIDTH = 360;
constexpr int MIN_IMAGE_WIDTH = 200;
constexpr int TICK_GAP = 3;        // pixels between the map and its labels
constexpr int MAX_LON_LINES = 12;  // grid lines across the map, at most
constexpr int MAX_LAT_LINES = 8;

const cli::rgba TRANSPARENT = {0, 0, 0, 0};
const cli::rgba WHITE = {255, 255, 255, 255};
const cli::rgba INK = {0, 0, 0, 255};
const cli::rgba FRAME = {96, 96, 96, 255};
// Half transparent, so the data stay visible beneath the grid lines.
const cli::rgba LINE = {160, 160, 160, 128};

// Needs a weight above 0, which make_map checks before the call. With sum 4, sum_squares 10 and
// weight 2 the mean is 2 and the deviation sqrt(10 / 2 - 4) = 1.
double value_of(const accumulator::totals &t, statistic stat) {
    const double mean = t.sum / t.weight;
    switch (stat) {
        case statistic::mean:
            return mean;
        case statistic::count:
            return static_cast<double>(t.observations);
        case statistic::std:
            // One value varies not at all; its square and its mean's need not cancel exactly.
            if (t.observations == 1) return 0;
            // Rounding can leave a nearly constant bin with a tiny negative variance, whose root
            // would be NaN and read as no data.
            return std::sqrt(std::max(0.0, t.sum_squares / t.weight - mean * mean));
    }
    return NAN;
}

std::string number(double v) {
    char buf[32];
    // Four significant digits, so 12.5 prints as "12.5" and 0.00001234 as "1.234e-05"; either fits
    // the buffer easily.
    std::snprintf(buf, sizeof buf, "%.4g", v);
    return buf;
}

// "30N", "0", "12.5W", "180".
std::string degrees_label(double v, const char *positive, const char *negative) {
    // Ticks come from repeated adding, so one meant to be 0 can be off by a rounding error;
    // without the tolerance it would be labelled as a tiny number with a hemisphere.
    if (std::fabs(v) < 1e-9) return "0";
    if (std::fabs(std::fabs(v) - 180) < 1e-9 && *positive == 'E') return "180";
    return number(std::fabs(v)) + (v > 0 ? positive : negative);
}

// The first of a few round steps that draws at most max_lines lines over span.
double grid_step(double span, int max_lines) {
    // Must stay in ascending order, since the first step that fits is taken: 360 degrees with 12
    // lines rejects 15 (24 intervals) and takes 30 (12 intervals).
    static const double steps[] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 45, 60, 90};
    for (double s : steps)
        if (span / s <= max_lines) return s;
    return 90;
}

// `over` composited over px.
void blend(cli::rgba &px, cli::rgba over) {
    // `b` is the part of the lower colour's opacity that shows through and `out` the opacity of
    // the result. LINE over opaque black gives grey 80 at alpha 255; over a transparent pixel it
    // stays 160 at alpha 128.
    const double a = over.a / 255.0, b = px.a / 255.0 * (1 - a), out = a + b;
    // Two fully transparent colours would otherwise divide by 0 in mix.
    if (out <= 0) return;
    auto mix = [&](uint8_t under, uint8_t top) {
        return static_cast<uint8_t>(std::lround((top * a + under * b) / out));
    };
    px = {mix(px.r, over.r), mix(px.g, over.g), mix(px.b, over.b),
          static_cast<uint8_t>(std::lround(out * 255))};
}

struct grid_tick {
    int at;  // pixels from the map's first row or column
    std::string text;
};

// Where the parts of a picture go.
struct layout {
    int scale = 1, pw = 0, ph = 0;  // pixels per cell; the map's pixels
    int s = 1, glyph_height = 0, gap = 0;
    std::vector<grid_tick> lon_ticks, lat_ticks;
    int left = 0, top = 0, width = 0, height = 0, lon_labels_top = 0, labels_bottom = 0;
};

// The colour bar without its range: what the layout needs of it.
cli::colour_bar bar_of(const lat_lon_map &m, const png_style &style) {
    // Both the size check and the drawing start from this bar, so that they measure the same
    // title, such as "mean of x (K), log", and agree on the width.
    cli::colour_bar bar;
    bar.title = m.long_name + (m.units.empty() ? "" : " (" + m.units + ")") + (style.log ? ", log" : "");
    bar.log = style.log;
    return bar;
}

// Throws error for a picture of more than MAX_PICTURE_PIXELS before any
// size of it is worked out in int: a narrow map is drawn larger and the text
// grows with the width, so the cells alone do not bound it.
layout layout_of(const lat_lon_map &m, const cli::colour_bar &bar) {
    layout L;
    // Whole-number division: 100 cells across get 3 pixels each, 300 in all, and from 360 cells on
    // the scale is 1.
    L.scale = std::max(1, MIN_PICTURE_WIDTH / std::max(1, m.width));
    const int64_t pw = int64_t{m.width} * L.scale, ph = int64_t{m.height} * L.scale;
    const std::string too_large = "a map of " + std::to_string(m.width) + " x " + std::to_string(m.height) +
                                  " cells makes a picture of more than " +
                                  std::to_string(MAX_PICTURE_PIXELS) + " pixels";
    // pw fits an int: the scale is 1 from 360 cells across.
    const int bar_height = cli::colour_bar_height(cli::text_scale(static_cast<int>(pw)));
    // Worked out in double, where the product cannot overflow; the exact test at the end adds the
    // margins.
    if (static_cast<double>(pw) * (static_cast<double>(ph) + bar_height) >
        static_cast<double>(MAX_PICTURE_PIXELS))
        throw error(too_large);
    L.pw = static_cast<int>(pw);
    L.ph = static_cast<int>(ph);
    // The span of the cells, which can exceed the region asked for when the last cell reaches past
    // it.
    const double span_lon = m.width * m.resolution, span_lat = m.height * m.resolution;
    const double south = m.north - span_lat, east = m.west + span_lon;
    const double lon_step = grid_step(span_lon, MAX_LON_LINES), lat_step = grid_step(span_lat, MAX_LAT_LINES);
    L.s = cli::text_scale(L.pw);
    L.glyph_height = cli::GLYPH_HEIGHT * L.s;
    L.gap = TICK_GAP * L.s;
    const int s = L.s, glyph_height = L.glyph_height, gap = L.gap;

    // Starts at the first multiple of the step at or east of the western edge. From -12 with step
    // 5 that is -10, at pixel 20 for cells of 0.1 degrees and scale 1. The 1e-9 keeps a tick on
    // the eastern edge despite accumulated rounding, and normalize_lon turns 190 into the label
    // "170W".
    for (double l = std::ceil(m.west / lon_step) * lon_step; l <= east + 1e-9; l += lon_step)
        L.lon_ticks.push_back({static_cast<int>(std::lround((l - m.west) / m.resolution * L.scale)),
                               degrees_label(grid::normalize_lon(l + 1e-9) - 1e-9, "E", "W")});
    // Goes southwards from the northern edge, so pixel positions increase along the list; the
    // overlap test in render_map depends on that order.
    for (double l = std::floor(m.north / lat_step) * lat_step; l >= south - 1e-9; l -= lat_step)
        L.lat_ticks.push_back({static_cast<int>(std::lround((m.north - l) / m.resolution * L.scale)),
                               degrees_label(l, "N", "S")});
    int label_width = 0;
    for (const grid_tick &t : L.lat_ticks) label_width = std::max(label_width, cli::text_width(t.text, s));
    // Longitude labels are centred on their ticks, so half of the widest one can stick out on
    // either side of the map.
    int half_lon_label = 0;
    for (const grid_tick &t : L.lon_ticks)
        half_lon_label = std::max(half_lon_label, cli::text_width(t.text, s) / 2 + 1);

    // Wide enough for the latitude labels with a gap on each side, or for the left half of a
    // longitude label at the western edge, whichever is more.
    L.left = std::max(label_width + 2 * gap, half_lon_label + 1);
    // Half a label can rise above the map's first row, and the frame needs a pixel there too.
    L.top = glyph_height / 2 + 2;
    // The colour bar's title and labels may need more width than the map, in which case the image
    // grows to the right.
    L.width =
        std::max({L.left + L.pw + half_lon_label + 2, cli::colour_bar_min_width(bar, s), MIN_IMAGE_WIDTH});
    // Low enough that the southernmost latitude label stays clear of them.
    L.lon_labels_top = L.top + L.ph + gap + glyph_height / 2 + 1;
    L.labels_bottom = L.lon_labels_top + glyph_height + 2 * s;
    L.height = L.labels_bottom + cli::colour_bar_height(s);
    // Repeats the limit on the final size, since margins, labels and the bar's minimum width can
    // push a picture over it that passed the first test.
    if (int64_t{L.width} * L.height > MAX_PICTURE_PIXELS) throw error(too_large);
    return L;
}

}  // namespace

// These names are also what statistic_from_name accepts, so changing one changes the accepted
// input.
const char *statistic_name(statistic s) {
    switch (s) {
        case statistic::mean:
            return "mean";
        case statistic::count:
            return "count";
        case statistic::std:
            return "std";
    }
    return "";
}

statistic statistic_from_name(const std::string &name) {
    // A new statistic must be added to this list as well as to the switches in statistic_name,
    // value_of and make_map, or its name is refused here.
    for (statistic s : {statistic::mean, statistic::count, statistic::std})
        if (name == statistic_name(s)) return s;
    throw error("statistic \"" + name + "\" is none of mean, count, std");
}

// Returns a map with its geometry but no values, names or times; make_map fills those in. All
// checks come before any size is converted to an integer.
lat_lon_map map_frame(const map_request &request) {
    // The negated form refuses NaN limits too, and equal latitudes fail the strict comparison.
    if (!(request.south >= -90 && request.north <= 90 && request.south < request.north))
        throw error("the region's latitudes must rise within -90 to 90, not " + number(request.south) +
                    " to " + number(request.north));
    if (!std::isfinite(request.west) || !std::isfinite(request.east))
        throw error("the region's longitudes must be numbers");
    // Farther out the cells' centres and the grid lines' steps lose their digits.
    if (std::fabs(request.west) > 360 || std::fabs(request.east) > 360)
        throw error("the region's longitudes must lie within -360 to 360, not " + number(request.west) +
                    " to " + number(request.east));
    double span = request.east - request.west;
    // From 170 to -170 the difference is -340, which becomes a span of 20 degrees.
    if (span < 0) span += 360;  // across the date line
    // Also catches 180 to -180, where -360 + 360 leaves 0; a whole turn has to be given as -180 to
    // 180 or 0 to 360.
    if (span == 0)
        throw error("the region spans no longitude: " + number(request.west) + " to " + number(request.east));
    // Limits such as -360 to 360 pass the earlier range test but span 720 degrees and stop here.
    if (!(span > 0 && span <= 360)) throw error("the region spans more than 360 degrees of longitude");
    if (!(request.resolution > 0 && std::isfinite(request.resolution)))
        throw error("the resolution must be above 0, not " + number(request.resolution));
    // A span that the resolution does not divide gets a last cell that reaches
    // past it; one far below a cell gets that one cell.
    const double w = std::max(1.0, std::ceil(span / request.resolution - 1e-9)),
                 h = std::max(1.0, std::ceil((request.north - request.south) / request.resolution - 1e-9));
    // Compared as doubles before the casts, because a tiny resolution can give counts beyond
    // int32_t. Since neither count is below 1, the limit on the product bounds both.
    if (w * h > static_cast<double>(MAX_MAP_CELLS))
        throw error("a resolution of " + number(request.resolution) + " degrees gives a map of more than " +
                    std::to_string(MAX_MAP_CELLS) + " cells");

    lat_lon_map m;
    m.width = static_cast<int32_t>(w);
    m.height = static_cast<int32_t>(h);
    // Kept as requested, not reduced to [-180, 180), so that longitudes rise steadily from west to
    // east even across the date line; column_of and layout_of reduce them where needed.
    m.west = request.west;
    m.north = request.north;
    m.resolution = request.resolution;
    return m;
}

// Takes the bin under each cell's centre without averaging. Cells finer than the bins repeat one
// value, while in a map coarser than the bins those that hold no cell centre do not appear.
lat_lon_map make_map(const binned &b, const map_request &request) {
    // The index found is also the product's index in the accumulator, as passed to at_slot below.
    size_t p = 0;
    while (p < b.info.products.size() && b.info.products[p].name != request.product) ++p;
    if (p == b.info.products.size()) {
        std::string names;
        for (const product_info &pi : b.info.products) names += (names.empty() ? "" : ",") + pi.name;
        throw error("no product \"" + request.product + "\" in the binned data (it holds " + names + ")");
    }
    const product_info &prod = b.info.products[p];
    // Called before the values are allocated, so a region or resolution it refuses costs no
    // memory.
    lat_lon_map m = map_frame(request);
    m.time_start = b.info.time_start;
    m.time_end = b.info.time_end;
    switch (request.stat) {
        case statistic::mean:
            m.name = prod.name;
            m.units = prod.units;
            m.long_name = "mean of " + prod.name;
            break;
        case statistic::count:
            m.name = prod.name + "_count";
            m.units = "1";
            m.long_name = "observations of " + prod.name;
            break;
        case statistic::std:
            m.name = prod.name + "_std";
            m.units = prod.units;
            m.long_name = "standard deviation of " + prod.name;
            break;
    }
    // Starting from NaN lets the loop skip a row past the pole and still leave it marked as empty.
    m.values.assign(static_cast<size_t>(m.width) * m.height, NAN);
    const grid &g = b.acc.grid();
    for (int32_t r = 0; r < m.height; ++r) {
        // Cells of a map row share one latitude, so the grid row is searched once for the whole
        // row.
        const int32_t row = g.row_of(m.lat(r));
        if (row < 0) continue;  // a last row reaching past the pole
        // NO_BIN is 0 and bin numbers start at 1, so the first cell of each row does a look-up.
        // After that, neighbouring cells in the same bin reuse `last`, including a NaN for a bin
        // without data.
        int64_t last_bin = NO_BIN;
        float last = NAN;
        for (int32_t c = 0; c < m.width; ++c) {
            const int64_t bin = g.first_bin(row) + g.column_of(row, m.lon(c));
            if (bin != last_bin) {
                last_bin = bin;
                last = NAN;
                // A negative slot means that the accumulator does not hold the bin.
                const int64_t s = b.acc.find(bin);
                if (s >= 0) {
                    const accumulator::totals &t = b.acc.at_slot(static_cast<size_t>(s), p);
                    // Guards the divisions by weight in value_of; a slot can exist without
                    // observations of this product.
                    if (t.observations > 0 && t.weight > 0)
                        last = static_cast<float>(value_of(t, request.stat));
                }
            }
            m.values[static_cast<size_t>(r) * m.width + c] = last;
        }
    }
    return m;
}

// The variable's layout, compression and fill value are all set before its data are written, as
// netCDF requires.
void write_map_netcdf(const std::string &path, const lat_lon_map &m) {
    write_replacing(path, [&](const std::string &temp) {
        nc_handle nc;
        create_nc(temp, nc);
        int dims[2], lat_var, lon_var, var;
        check_nc(nc_def_dim(nc.id, "lat", static_cast<size_t>(m.height), &dims[0]), "defining \"lat\"");
        check_nc(nc_def_dim(nc.id, "lon", static_cast<size_t>(m.width), &dims[1]), "defining \"lon\"");
        check_nc(nc_def_var(nc.id, "lat", NC_DOUBLE, 1, &dims[0], &lat_var), "defining \"lat\"");
        put_text(nc.id, lat_var, "standard_name", "latitude");
        put_text(nc.id, lat_var, "long_name", "latitude of the cell centre");
        put_text(nc.id, lat_var, "units", "degrees_north");
        check_nc(nc_def_var(nc.id, "lon", NC_DOUBLE, 1, &dims[1], &lon_var), "defining \"lon\"");
        put_text(nc.id, lon_var, "standard_name", "longitude");
        put_text(nc.id, lon_var, "long_name", "longitude of the cell centre");
        put_text(nc.id, lon_var, "units", "degrees_east");
        check_nc(nc_def_var(nc.id, m.name.c_str(), NC_FLOAT, 2, dims, &var), "defining \"" + m.name + "\"");
        // netCDF refuses a chunk longer than a fixed dimension, so a map of 100 rows gets chunks
        // 100 high instead of 512.
        const size_t chunks[2] = {std::min(MAP_CHUNK, static_cast<size_t>(m.height)),
                                  std::min(MAP_CHUNK, static_cast<size_t>(m.width))};
        check_nc(nc_def_var_chunking(nc.id, var, NC_CHUNKED, chunks), "defining \"" + m.name + "\"");
        // The two ones switch on byte shuffling and deflate; shuffling groups the like bytes of
        // neighbouring floats, which helps them compress.
        check_nc(nc_def_var_deflate(nc.id, var, 1, 1, DEFLATE_LEVEL), "defining \"" + m.name + "\"");
        // Stands in for NaN in the file; the same value must be declared here and written in the
        // row loop, or readers would take empty cells for data.
        const float fill = NC_FILL_FLOAT;
        check_nc(nc_def_var_fill(nc.id, var, NC_FILL, &fill), "defining \"" + m.name + "\"");
        put_text(nc.id, var, "long_name", m.long_name);
        if (!m.units.empty()) put_text(nc.id, var, "units", m.units);
        put_text(nc.id, NC_GLOBAL, "title", "Level-3 map");
        put_text(nc.id, NC_GLOBAL, "Conventions", "CF-1.8");
        put_text(nc.id, NC_GLOBAL, "source", "l2swath");
        if (!m.time_start.empty()) put_text(nc.id, NC_GLOBAL, "time_coverage_start", m.time_start);
        if (!m.time_end.empty()) put_text(nc.id, NC_GLOBAL, "time_coverage_end", m.time_end);
        check_nc(nc_enddef(nc.id), "defining the variables");

        // Latitude ascending, as most tools expect: the map's rows from the south.
        std::vector<double> lat(m.height), lon(m.width);
        // With 180 rows, k = 0 takes map row 179. The data loop below must reverse the rows the
        // same way, or values and latitudes would no longer match.
        for (int32_t k = 0; k < m.height; ++k) lat[k] = m.lat(m.height - 1 - k);
        for (int32_t c = 0; c < m.width; ++c) lon[c] = m.lon(c);
        check_nc(nc_put_var_double(nc.id, lat_var, lat.data()), "writing \"lat\"");
        check_nc(nc_put_var_double(nc.id, lon_var, lon.data()), "writing \"lon\"");
        // One row is converted and written at a time, so the map needs no second copy in memory.
        std::vector<float> row(m.width);
        for (int32_t k = 0; k < m.height; ++k) {
            const int32_t r = m.height - 1 - k;
            for (int32_t c = 0; c < m.width; ++c) {
                const float v = m.at(r, c);
                row[c] = std::isnan(v) ? fill : v;
            }
            const size_t start[2] = {static_cast<size_t>(k), 0}, count[2] = {1, static_cast<size_t>(m.width)};
            check_nc(nc_put_vara_float(nc.id, var, start, count, row.data()), "writing \"" + m.name + "\"");
        }
        // Closed inside the callback, so the file is complete before write_replacing carries on
        // with it.
        nc.close();
    });
}

// Throws the error that render_map would throw for the size, without allocating an image. It reads
// the map's dimensions, geometry, title and units but not its values.
void check_picture_size(const lat_lon_map &m, const png_style &style) { layout_of(m, bar_of(m, style)); }

// Draws in layers, each over the last: cells, grid lines, frame, labels, colour bar. The map's
// first pixel is at (left, top) in the image.
map_picture render_map(const lat_lon_map &m, const png_style &style) {
    cli::colour_bar bar = bar_of(m, style);
    const layout L = layout_of(m, bar);  // first: it refuses pictures too large to make

    double lo = style.lo, hi = style.hi;
    // Starting from an inverted range makes vmin <= vmax true exactly when some value was counted.
    double vmin = std::numeric_limits<double>::infinity(), vmax = -vmin;
    for (float v : m.values) {
        // Infinities take an end of the ramp; as ends of the range they would leave no colours.
        if (!std::isfinite(v) || (style.log && v <= 0)) continue;
        vmin = std::min(vmin, static_cast<double>(v));
        vmax = std::max(vmax, static_cast<double>(v));
    }
    const bool have_data = vmin <= vmax;
    // Without data on a linear scale, lo and hi keep the values from the style.
    if (!style.fixed_range) {
        if (have_data) {
            lo = vmin;
            hi = vmax;
        } else if (style.log) {
            lo = 1;  // nothing to scale: the bar says so, and any decade will do
            hi = 10;
        }
    }
    // Can fail just for a fixed range, since the scan above skips values of 0 or less on a
    // logarithmic scale; the negation also stops NaN.
    if (style.log && !(lo > 0)) throw error("a logarithmic scale wants a range above 0");
    // Colours are placed by these transformed ends. From 0.01 to 10 they are -2 and 1, so a value
    // of 0.1 lies at (-1 + 2) / 3, a third of the way up the ramp.
    double span_lo = style.log ? std::log10(lo) : lo, span_hi = style.log ? std::log10(hi) : hi;
    // Avoids a division by 0 below. A field of 5 throughout is drawn from 5 to 6, or from 5 to 50
    // on a logarithmic scale.
    if (!(span_hi > span_lo)) span_hi = span_lo + 1;  // a constant field still needs a span

    bar.labelled = have_data || style.fixed_range;
    bar.lo = lo;
    // Taken back from span_hi rather than from hi, so that the bar shows the widened range of a
    // constant field.
    bar.hi = style.log ? std::pow(10.0, span_hi) : span_hi;
    const int scale = L.scale, pw = L.pw, ph = L.ph, s = L.s, glyph_height = L.glyph_height, gap = L.gap;
    const int left = L.left, top = L.top, width = L.width, height = L.height;
    const int lon_labels_top = L.lon_labels_top, labels_bottom = L.labels_bottom;
    std::vector<cli::rgba> image(static_cast<size_t>(width) * height, WHITE);
    auto pixel = [&](int x, int y) -> cli::rgba & { return image[static_cast<size_t>(y) * width + x]; };

    for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
            // Whole-number division repeats each cell over scale x scale pixels: at scale 3,
            // pixels 6 to 8 show cell 2.
            const float v = m.at(y / scale, x / scale);
            cli::rgba &px = pixel(left + x, top + y);
            // Empty cells become transparent while the margins stay white, which keeps them apart
            // from any colour of the ramp.
            if (std::isnan(v)) {
                px = TRANSPARENT;
                continue;
            }
            // Values of 0 or less have no finite logarithm; negative infinity puts them below the
            // ramp's lower end, where log10 of a negative number would give NaN.
            const double xv =
                style.log ? (v > 0 ? std::log10(v) : -std::numeric_limits<double>::infinity()) : v;
            px = cli::ramp_colour((xv - span_lo) / (span_hi - span_lo));
        }
    // A tick on the eastern edge has t.at equal to pw, outside the map: it gets a label but no
    // line. The latitude lines follow the same rule at ph, and where two lines cross the pixel is
    // blended twice.
    for (const grid_tick &t : L.lon_ticks)
        if (t.at >= 0 && t.at < pw)
            for (int y = 0; y < ph; ++y) blend(pixel(left + t.at, top + y), LINE);
    for (const grid_tick &t : L.lat_ticks)
        if (t.at >= 0 && t.at < ph)
            for (int x = 0; x < pw; ++x) blend(pixel(left + x, top + t.at), LINE);
    // The frame lies one pixel outside the map on each side, so it covers no data.
    for (int x = left - 1; x <= left + pw; ++x) {
        pixel(x, top - 1) = FRAME;
        pixel(x, top + ph) = FRAME;
    }
    for (int y = top - 1; y <= top + ph; ++y) {
        pixel(left - 1, y) = FRAME;
        pixel(left + pw, y) = FRAME;
    }
    int free_from = -1000;  // labels that would overlap the one before are left out
    // Relies on ticks running from west to east. With s = 1, a label 20 pixels wide at x = 50
    // makes the next one start at 74 or later, or be dropped.
    for (const grid_tick &t : L.lon_ticks) {
        const int x = left + t.at - cli::text_width(t.text, s) / 2;
        if (x < free_from) continue;
        cli::draw_text(image, width, height, x, lon_labels_top, t.text, INK, s);
        free_from = x + cli::text_width(t.text, s) + 4 * s;
    }
    free_from = -1000;
    for (const grid_tick &t : L.lat_ticks) {
        const int y = top + t.at - glyph_height / 2;
        if (y < free_from) continue;
        // Right-aligned: each label ends one gap to the left of the map, whatever its width.
        cli::draw_text(image, width, height, left - gap - cli::text_width(t.text, s), y, t.text, INK, s);
        free_from = y + glyph_height + 2 * s;
    }
    cli::draw_colour_bar(image, width, height, labels_bottom, bar, s);
    map_picture pic;
    pic.width = width;
    pic.height = height;
    // Moves the pixels instead of copying them; the `pixel` helper refers to `image` and must not
    // be used after this.
    pic.pixels = std::move(image);
    // With these three a caller can find a cell again: row r, column c starts at pixel (map_left +
    // c * scale, map_top + r * scale).
    pic.map_left = left;
    pic.map_top = top;
    pic.scale = scale;
    return pic;
}

void write_map_png(const std::string &path, const lat_lon_map &m, const png_style &style) {
    // Rendered before write_replacing is called, so a refused size or range throws before any file
    // is touched.
    const map_picture pic = render_map(m, style);
    write_replacing(
        path, [&](const std::string &temp) { cli::write_png(temp, pic.pixels, pic.width, pic.height); });
}

}  // namespace l2bin
