// Maps of binned data: each cell shows the bin that holds its centre; the
// netCDF and PNG forms.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <png.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "bin_support.h"
#include "map.h"
#include "tool_runner.h"

namespace {

using l2bin::binned;
using l2bin::lat_lon_map;
using l2bin::map_request;
using l2bin::statistic;

namespace fs = std::filesystem;
using bintest::message_of;
using bintest::temp_dir;

// Fills in a request from the box edges in the order west, east, south, north, in degrees, and
// leaves stat at its default. West may be greater than east, which means a region across the date
// line.
map_request region(const char *product, double west, double east, double south, double north,
                   double resolution) {
    map_request s;
    s.product = product;
    s.west = west;
    s.east = east;
    s.south = south;
    s.north = north;
    s.resolution = resolution;
    return s;
}

// The order of the products is what the tests rely on: product 0 in b.acc.add and at_slot is
// chlor_a, product 1 is sst.
l2bin::binned_info chlor_sst() {
    l2bin::binned_info info;
    info.products = {{"chlor_a", "mg m^-3", 0, 100}, {"sst", "degree_C", -2, 45}};
    info.add_time("2024-03-05T10:00:00.000Z", "2024-03-05T11:00:00.000Z");
    return info;
}

// Bins of a 180-row grid (1 degree rows) with two to four weighted values each,
// over 20S..20N and 160E..160W; the sst of every third bin left out.
binned sample_bins() {
    binned b(180, chlor_sst());
    // The seed is fixed, but the values drawn can still differ between standard libraries, and the
    // order of v(rng) and w(rng) within one call is left to the compiler. The test that uses these
    // bins works its expectations out from the stored sums, so it needs no particular values.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> v(0.1, 10), w(0.2, 1);
    const l2bin::grid &g = b.acc.grid();
    for (int32_t row = 70; row < 110; ++row)
        for (int32_t col = 0; col < g.bins_in_row(row); ++col) {
            const int64_t bin = g.first_bin(row) + col;
            const double lon = g.centre(bin).lon;
            // Keeps only the 40 degrees of longitude around the date line, 160E through 180 to
            // 160W.
            if (lon > -160 && lon < 160) continue;
            // bin % 3 sets both the number of values and the sst: a remainder of 0 gives two
            // chlor_a values and no sst, 1 gives three of each, 2 gives four of each.
            for (int k = 0; k < 2 + bin % 3; ++k) {
                b.acc.add(bin, 0, v(rng), w(rng));
                if (bin % 3) b.acc.add(bin, 1, v(rng));
            }
        }
    return b;
}

// Every cell against the bin its centre falls in, worked out from the sums.
TEST(BinMap, CellsShowTheBinsTheySample) {
    const binned b = sample_bins();
    const l2bin::grid &g = b.acc.grid();
    for (statistic stat : {statistic::mean, statistic::count, statistic::std})
        for (const char *product : {"chlor_a", "sst"}) {
            // From 150E to 150W is 60 degrees, so 60 / 0.3 gives the 200 columns below. The box
            // reaches past the data on all four sides, so cells without data are checked too.
            map_request request = region(product, 150, -150, -25, 25, 0.3);  // across the date line
            request.stat = stat;
            const lat_lon_map m = l2bin::make_map(b, request);
            ASSERT_EQ(m.width, 200);
            ASSERT_EQ(m.height, 167);  // 50 / 0.3 = 166.7: the last row reaches past 25S
            // Index of the product in chlor_sst(): 0 for chlor_a and 1 for sst, told apart by the
            // first letter.
            const size_t p = product[0] == 's';
            int with_data = 0;
            for (int32_t r = 0; r < m.height; ++r)
                for (int32_t c = 0; c < m.width; ++c) {
                    const int64_t s = b.acc.find(g.bin(m.lat(r), m.lon(c)));
                    const float v = m.at(r, c);
                    // Two ways to have no data: the bin has no slot at all, or it has one because
                    // of its chlor_a but holds no sst. Both must come out as NaN.
                    if (s < 0 || b.acc.at_slot(s, p).observations == 0) {
                        ASSERT_TRUE(std::isnan(v)) << r << ", " << c;
                        continue;
                    }
                    ++with_data;
                    const auto &t = b.acc.at_slot(s, p);
                    const double mean = t.sum / t.weight;
                    // The expected value is worked out in double from the raw sums: sum / weight
                    // for the mean, the plain number of values for the count, and the root of the
                    // weighted mean square less the squared mean for the std.
                    const double want = stat == statistic::mean ? mean
                                        : stat == statistic::count
                                            ? t.observations
                                            : std::sqrt(t.sum_squares / t.weight - mean * mean);
                    // The tolerance is relative, so it would shrink to nothing for a wanted 0.
                    // Every bin with data holds at least two different draws, which keeps the std
                    // above 0.
                    ASSERT_NEAR(v, want, 1e-6 * want) << r << ", " << c;
                }
            // Guards against a map of nothing but NaN passing the loop. The data cover about 133 x
            // 133 cells, some 17700, and two thirds of that for sst, so 5000 leaves a wide margin.
            EXPECT_GT(with_data, 5000);
            EXPECT_EQ(m.units, stat == statistic::count ? "1" : b.info.products[p].units);
        }
}

TEST(BinMap, HandWorkedCells) {
    binned b(18, chlor_sst());
    // Bin 225: 0..10 N, 0..10 E; values 1 (weight 1) and 4 (weight 0.5).
    b.acc.add(225, 0, 1.0, 1.0);
    b.acc.add(225, 0, 4.0, 0.5);
    // Bin 226: 0..10 N, 10..20 E; one value, whose squares leave 1.7e-18 of variance.
    b.acc.add(226, 0, 0.1, 0.7);
    // The region is left at its default, the whole globe, so 5 degree cells give 72 columns and 36
    // rows. Each 10 degree bin near the equator then covers 2 x 2 cells.
    map_request request;
    request.product = "chlor_a";
    request.resolution = 5;
    lat_lon_map m = l2bin::make_map(b, request);
    ASSERT_EQ(m.width, 72);
    ASSERT_EQ(m.height, 36);
    // Rows from the north: cell row 16 covers 10..5 N, 17 covers 5..0 N;
    // columns from 180 W: 36 and 37 cover 0..10 E.
    for (int r : {16, 17})
        for (int c : {36, 37}) EXPECT_FLOAT_EQ(m.at(r, c), 2.0f) << r << ", " << c;  // (1 + 2) / 1.5
    // The neighbours just outside bin 225: row 18 covers 0..5 S, and column 35 covers 5 W..0.
    EXPECT_TRUE(std::isnan(m.at(18, 36)));
    EXPECT_TRUE(std::isnan(m.at(16, 35)));
    // Coordinates are those of cell centres, half a cell in from the edge: 90 - 2.5 and -180 +
    // 2.5.
    EXPECT_DOUBLE_EQ(m.lat(0), 87.5);
    EXPECT_DOUBLE_EQ(m.lon(0), -177.5);
    request.stat = statistic::std;
    m = l2bin::make_map(b, request);
    // E[x^2] = (1 + 0.5 * 16) / 1.5 = 6, mean 2: std sqrt(2).
    EXPECT_FLOAT_EQ(m.at(16, 36), std::sqrt(2.0f));
    // Compared exactly: the root of the leftover 1.7e-18 would be about 1.3e-9, not 0, so rounding
    // must not show through as spread. Column 38 covers 10..15 E, in bin 226.
    EXPECT_EQ(m.at(16, 38), 0.0f) << "one observation";
    request.stat = statistic::count;
    // The count is of values, not of weight: bin 225 gives 2 although its weights add up to 1.5.
    EXPECT_FLOAT_EQ(l2bin::make_map(b, request).at(17, 37), 2.0f);
    request.product = "sst";
    EXPECT_TRUE(std::isnan(l2bin::make_map(b, request).at(17, 37))) << "the bin has no sst";
}

TEST(BinMap, BadRequests) {
    const binned b(18, chlor_sst());
    // Starts from a request that differs from the defaults only in its product, so each case below
    // goes wrong through its own change. The lambdas capture nothing, which lets them convert to a
    // plain function pointer.
    auto request = [](void (*change)(map_request &)) {
        map_request s;
        s.product = "chlor_a";
        change(s);
        return s;
    };
    struct bad {
        map_request request;
        const char *message;
    };
    // The longitude cases separate rules that overlap. 180 to -180 is one meridian written two
    // ways, so it spans nothing. 100 to -300 is a step of -400, more than a full turn. 1e16 and
    // 1e16 + 2 are only 2 apart, so the bounds on the values must catch them, as they must for
    // -400 to -390. At 0.001 degrees the globe would take 360000 x 180000 cells.
    const bad cases[] = {
        {request([](map_request &s) { s.product = "Kd_490"; }),
         "no product \"Kd_490\" in the binned data (it holds chlor_a,sst)"},
        {request([](map_request &s) { s.south = 10, s.north = 10; }),
         "the region's latitudes must rise within -90 to 90, not 10 to 10"},
        {request([](map_request &s) { s.north = 91; }),
         "the region's latitudes must rise within -90 to 90, not -90 to 91"},
        {request([](map_request &s) { s.east = 200; }),
         "the region spans more than 360 degrees of longitude"},
        {request([](map_request &s) { s.west = 100, s.east = -300; }),
         "the region spans more than 360 degrees of longitude"},
        {request([](map_request &s) { s.west = 10, s.east = 10; }),
         "the region spans no longitude: 10 to 10"},
        {request([](map_request &s) { s.west = 180, s.east = -180; }),
         "the region spans no longitude: 180 to -180"},
        {request([](map_request &s) { s.west = 1e16, s.east = 1e16 + 2; }),
         "the region's longitudes must lie within -360 to 360, not 1e+16 to 1e+16"},
        {request([](map_request &s) { s.west = -400, s.east = -390; }),
         "the region's longitudes must lie within -360 to 360, not -400 to -390"},
        {request([](map_request &s) { s.west = NAN; }), "the region's longitudes must be numbers"},
        {request([](map_request &s) { s.resolution = 0; }), "the resolution must be above 0, not 0"},
        {request([](map_request &s) { s.resolution = 0.001; }),
         "a resolution of 0.001 degrees gives a map of more than 268435456 cells"},
    };
    for (const bad &c : cases) EXPECT_EQ(message_of([&] { l2bin::make_map(b, c.request); }), c.message);
    EXPECT_EQ(message_of([] { l2bin::statistic_from_name("median"); }),
              "statistic \"median\" is none of mean, count, std");
    EXPECT_EQ(l2bin::statistic_from_name("std"), statistic::std);
}

// A side far narrower than a cell still gets one cell, which takes the bin at its centre.
TEST(BinMap, RegionsThinnerThanACell) {
    binned b(18, chlor_sst());
    b.acc.add(225, 0, 3.0);  // 0..10 N, 0..10 E
    struct thin {
        map_request request;
        int32_t width, height;
    };
    // 5 + 1e-12 is still distinct from 5 in a double, so these sides are thin but not empty. 5 N,
    // 5 E is the middle of the 10 degree bin, so cells of 1 or 2 degrees laid from there keep
    // their centres inside it and must all show 3.
    const thin cases[] = {
        {region("chlor_a", 0, 10, 5, 5 + 1e-12, 1), 10, 1},
        {region("chlor_a", 5, 5 + 1e-12, 0, 10, 1), 1, 10},
        {region("chlor_a", 5, 5 + 1e-12, 5, 5 + 1e-12, 2), 1, 1},
    };
    for (const thin &c : cases) {
        const lat_lon_map m = l2bin::make_map(b, c.request);
        ASSERT_EQ(m.width, c.width);
        ASSERT_EQ(m.height, c.height);
        for (float v : m.values) EXPECT_EQ(v, 3.0f);
    }
    // A resolution that the thin side would have let through on the other.
    EXPECT_EQ(message_of([&] { l2bin::make_map(b, region("chlor_a", 0, 10, 0, 1e-18, 1e-9)); }),
              "a resolution of 1e-09 degrees gives a map of more than 268435456 cells");
}

TEST(BinMap, NetcdfIsCfWithLatitudeAscending) {
    temp_dir dir;
    binned b(18, chlor_sst());
    b.acc.add(225, 0, 3.0);  // 0..10 N, 0..10 E
    // 40 degrees each way at 10 degrees a cell gives a 4 x 4 map. The arrays below are sized for
    // exactly that, since nc_get_var reads the whole variable whatever the size of the buffer.
    const map_request request = region("chlor_a", -20, 20, -10, 30, 10);
    const std::string path = dir.file("map.nc");
    l2bin::write_map_netcdf(path, l2bin::make_map(b, request));

    int nc, var;
    ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &nc), NC_NOERR);
    double lat[4], lon[4];
    ASSERT_EQ(nc_inq_varid(nc, "lat", &var), NC_NOERR);
    ASSERT_EQ(nc_get_var_double(nc, var, lat), NC_NOERR);
    // netCDF does not add a terminating zero to text attributes, so the zeroed buffer supplies it.
    char units[32] = {0};
    ASSERT_EQ(nc_get_att_text(nc, var, "units", units), NC_NOERR);
    EXPECT_STREQ(units, "degrees_north");
    ASSERT_EQ(nc_inq_varid(nc, "lon", &var), NC_NOERR);
    ASSERT_EQ(nc_get_var_double(nc, var, lon), NC_NOERR);
    EXPECT_EQ(lat[0], -5.0);
    EXPECT_EQ(lat[3], 25.0);
    EXPECT_EQ(lon[0], -15.0);
    EXPECT_EQ(lon[3], 15.0);
    float v[4][4], fill;
    ASSERT_EQ(nc_inq_varid(nc, "chlor_a", &var), NC_NOERR);
    ASSERT_EQ(nc_get_var_float(nc, var, &v[0][0]), NC_NOERR);
    ASSERT_EQ(nc_get_att_float(nc, var, "_FillValue", &fill), NC_NOERR);
    // Cleared again because the new text is shorter: over the old "degrees_north" it would read
    // "mg m^-3_north".
    std::memset(units, 0, sizeof units);
    ASSERT_EQ(nc_get_att_text(nc, var, "units", units), NC_NOERR);
    EXPECT_STREQ(units, "mg m^-3");
    nc_close(nc);
    // Latitudes run -5, 5, 15, 25 and longitudes -15, -5, 5, 15, so the one filled bin is at row
    // 1, column 2. The map itself has north first, so a file written without turning the rows over
    // would show it at row 2. Everywhere else the file holds _FillValue; a NaN there would fail,
    // as it equals nothing.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(v[i][j], i == 1 && j == 2 ? 3.0f : fill) << i << ", " << j;  // 5 N, 5 E

    // The directory "none" does not exist, so the file cannot be created; the message must carry
    // the path and the system's reason.
    EXPECT_EQ(
        message_of([&] { l2bin::write_map_netcdf(dir.file("none/map.nc"), l2bin::make_map(b, request)); }),
        "l2swath: cannot write " + dir.file("none/map.nc") + ": No such file or directory");
}

// A decoded picture, four bytes a pixel in the order red, green, blue, alpha, with no padding
// between rows. A width and height of 0 mean that the file could not be read.
struct decoded_png {
    png_uint_32 width = 0, height = 0;
    std::vector<unsigned char> rgba;
};

decoded_png read_png(const std::string &path) {
    decoded_png out;
    png_image img;
    // libpng's simplified interface wants the structure zeroed and the version set before the
    // first call.
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return out;
    // The format has to be chosen between the two read calls: PNG_IMAGE_SIZE depends on it, and
    // the second call converts the pixels to it.
    img.format = PNG_FORMAT_RGBA;
    out.rgba.resize(PNG_IMAGE_SIZE(img));
    // A row stride of 0 means tightly packed rows. The size is copied to the result only after
    // this succeeds, so a file that breaks off halfway still reports a width of 0.
    if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) return out;
    out.width = img.width;
    out.height = img.height;
    return out;
}

// North up, colours of the ramp, no data transparent, grid lines and labels;
// and the file holds the picture.
TEST(BinMap, Picture) {
    temp_dir dir;
    binned b(180, chlor_sst());
    const l2bin::grid &g = b.acc.grid();
    // Data in the northern half only (0..40 N, 40 W..40 E): 1 at 0..20 N, 3 above.
    for (double lat = 0.5; lat < 40; lat += 1)
        for (double lon = -39.5; lon < 40; lon += 0.5) {
            const int64_t bin = g.bin(lat, lon);
            if (b.acc.find(bin) < 0) b.acc.add(bin, 0, lat < 20 ? 1.0 : 3.0);
        }
    const lat_lon_map m = l2bin::make_map(b, region("chlor_a", -40, 40, -40, 40, 0.5));
    const l2bin::map_picture pic = l2bin::render_map(m, {});
    ASSERT_EQ(pic.scale, 2);  // 160 cells: small maps are drawn larger
    // Picks a pixel by map cell, one to the right of the cell's left edge. The cells used below
    // start at pixel rows 20, 100 and 260 and at column 60, which keeps them clear of the grid
    // lines.
    auto px = [&](int cell_r, int cell_c) {
        return pic.pixels[static_cast<size_t>(pic.map_top + cell_r * pic.scale) * pic.width + pic.map_left +
                          cell_c * pic.scale + 1];
    };
    // Grid lines every 10 degrees: pixel rows 0, 40, 80, ... (40 N, 30 N, 20 N,
    // ...) and columns 0, 40, 80, ... (40 W, 30 W, ...). Cell rows 0..79 are
    // the north; 20..40 N holds 3, the top of the range; 0..20 N holds 1.
    const cli::rgba top = cli::ramp_colour(1.0), bottom = cli::ramp_colour(0.0);
    const cli::rgba high = px(10, 30), low = px(50, 30), none = px(130, 30);
    EXPECT_EQ(high.r, top.r);
    EXPECT_EQ(high.g, top.g);
    EXPECT_EQ(high.a, 255);
    EXPECT_EQ(low.b, bottom.b);
    EXPECT_EQ(low.a, 255);
    EXPECT_EQ(none.a, 0);
    // Like px, but counted in picture pixels from the map's top left corner, to hit the grid lines
    // themselves.
    auto at = [&](int x, int y) {
        return pic.pixels[static_cast<size_t>(pic.map_top + y) * pic.width + pic.map_left + x];
    };
    // Pixel row 80 is cell row 40, the first that holds 1, so without the line this pixel would
    // have the colour of low.
    const cli::rgba on_20n = at(61, 80);  // a line over data
    EXPECT_EQ(on_20n.a, 255);
    EXPECT_NE(on_20n.r, low.r);
    const cli::rgba line = at(160, 260), crossing = at(160, 240);  // 0 E, at 25 S and at 20 S
    EXPECT_GT(line.a, 0) << "grid lines cross no-data areas";
    EXPECT_LT(line.a, 255);
    // Where two lines cross, the second is laid over the first: more opaque than one line, yet
    // still not solid.
    EXPECT_GT(crossing.a, line.a);
    EXPECT_LT(crossing.a, 255);
    int ink_left = 0;  // latitude labels in the left margin
    for (int y = 0; y < pic.map_top + 160 * pic.scale; ++y)
        for (int x = 0; x < pic.map_left - 1; ++x) {
            const cli::rgba &p = pic.pixels[static_cast<size_t>(y) * pic.width + x];
            // Counts only solid black pixels, which is how the labels are told from the empty
            // margin.
            ink_left += p.r == 0 && p.g == 0 && p.b == 0 && p.a == 255;
        }
    EXPECT_GT(ink_left, 50);

    const std::string path = dir.file("map.png");
    l2bin::write_map_png(path, m, {});
    const decoded_png file = read_png(path);
    ASSERT_EQ(file.width, static_cast<png_uint_32>(pic.width));
    ASSERT_EQ(file.height, static_cast<png_uint_32>(pic.height));
    // A byte comparison works because cli::rgba is laid out as r, g, b, a, the same order read_png
    // asks for. The sizes were asserted equal first, so both buffers have the same length.
    EXPECT_EQ(std::memcmp(file.rgba.data(), pic.pixels.data(), file.rgba.size()), 0);
    // The picture is the only entry in its directory, so writing it left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), {}), 1);

    l2bin::png_style log;
    log.log = true;
    // Without a fixed range the scale would come from the data, 1 to 3, which a logarithm can
    // take. The lower end of 0 is what has to be refused.
    log.fixed_range = true;
    log.lo = 0;
    log.hi = 1;
    EXPECT_EQ(message_of([&] { l2bin::render_map(m, log); }), "a logarithmic scale wants a range above 0");
}

// A map with no value to scale: the picture says so, on a logarithmic scale too.
TEST(BinMap, PictureWithoutData) {
    const binned b(18, chlor_sst());
    const lat_lon_map m = l2bin::make_map(b, region("chlor_a", -40, 40, -40, 40, 1));
    l2bin::png_style log;
    log.log = true;
    const l2bin::map_picture linear = l2bin::render_map(m, {}), logarithmic = l2bin::render_map(m, log);
    ASSERT_EQ(logarithmic.width, linear.width);
    ASSERT_EQ(logarithmic.height, linear.height);
    // Compares the map area only, 80 cells each way and four bytes a pixel. The offsets come from
    // the linear picture and index both, which is why the sizes are asserted equal first.
    for (int y = 0; y < 80 * linear.scale; ++y)
        for (int x = 0; x < 80 * linear.scale; ++x) {
            const size_t at = static_cast<size_t>(linear.map_top + y) * linear.width + linear.map_left + x;
            ASSERT_EQ(std::memcmp(&logarithmic.pixels[at], &linear.pixels[at], 4), 0) << x << ", " << y;
        }
}

// Infinite means (sums beyond float) take the ends of the ramp and leave
// the range to the finite values.
TEST(BinMap, PictureOfInfiniteValues) {
    // Built by hand rather than by make_map, to put infinities straight into the cells. values
    // must hold width * height entries, here one row of four.
    lat_lon_map m;
    m.width = 4;
    m.height = 1;
    m.north = 1;
    m.resolution = 1;
    m.values = {1, 3, INFINITY, -INFINITY};
    const l2bin::map_picture pic = l2bin::render_map(m, {});
    // Reads one pixel in from the cell's top left corner, off any grid line along the edge, and
    // returns plain integers so that a failure prints readable numbers.
    auto colour = [&](int c) {
        const cli::rgba p =
            pic.pixels[static_cast<size_t>(pic.map_top + 1) * pic.width + pic.map_left + c * pic.scale + 1];
        return std::vector<int>{p.r, p.g, p.b, p.a};
    };
    const cli::rgba top = cli::ramp_colour(1), bottom = cli::ramp_colour(0);
    const std::vector<int> high = {top.r, top.g, top.b, 255}, low = {bottom.r, bottom.g, bottom.b, 255};
    // With the infinities left out the range is 1 to 3, so the finite cells take the very ends of
    // the ramp. Had an infinity entered the range, 1 and 3 could not both do so.
    EXPECT_EQ(colour(0), low);
    EXPECT_EQ(colour(1), high);
    EXPECT_EQ(colour(2), high);
    EXPECT_EQ(colour(3), low);
}

// Pictures that would not fit in memory are refused before they are drawn:
// text and colour bar grow with the width, small widths are drawn larger.
TEST(BinMap, PicturesTooLarge) {
    struct size {
        int32_t width, height;
        const char *message;
    };
    // 1 << 22 cells is far below the limit on map cells, so the picture's own limit must trip. At
    // 536870912 pixels, a side of 4194304 leaves room for only 128 pixels the other way.
    const size cases[] = {
        {1 << 22, 1, "a map of 4194304 x 1 cells makes a picture of more than 536870912 pixels"},
        {1, 1 << 22, "a map of 1 x 4194304 cells makes a picture of more than 536870912 pixels"},
    };
    for (const size &c : cases) {
        lat_lon_map m;
        m.width = c.width;
        m.height = c.height;
        m.west = 0;
        m.north = 0;
        // Keeps the long side at about 4.2 degrees, so that the tall map stays within valid
        // latitudes.
        m.resolution = 1e-6;
        m.values.assign(static_cast<size_t>(c.width) * c.height, NAN);
        EXPECT_EQ(message_of([&] { l2bin::render_map(m, {}); }), c.message);
    }
}

// The command, run as a separate program.

// chlor_a 2 in the bins of 0..10 N, 0..10 E of an 18-row grid.
std::string write_small_binned(const temp_dir &dir) {
    binned b(18, chlor_sst());
    b.acc.add(225, 0, 2.0);
    const std::string path = dir.file("b.nc");
    l2bin::write_binned(path, b);
    return path;
}

// Requests whose map or picture cannot be made are refused before the file
// is read (it does not exist here).
TEST(CliMap, AbsurdRequests) {
    temp_dir dir;
    const std::string missing = dir.file("missing.nc"), png = dir.file("m.png"), nc = dir.file("m.nc");
    // Builds a complete command line on the missing input, with the options under test added at
    // the end.
    auto map = [&](const std::string &out, std::vector<std::string> more) {
        std::vector<std::string> args = {"map", missing, "-p", "chlor_a", "-o", out};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // Each case gives the arguments, the exit status and the message; had the input been opened
    // first, the message would be about the missing file. The long resolution is 2 to the power
    // -19, exact in binary: 360 degrees make 188743680 columns and the region is exactly one row
    // high. That is within the limit of 268435456 cells, so only the picture is too large.
    const std::vector<l2test::tool_refusal> cases = {
        {map(nc, {"--resolution", "0.0001"}), 2,
         "l2swath map: a resolution of 0.0001 degrees gives a map of more than 268435456 cells"},
        {map(nc, {"--region", "10:10,0:10"}), 2, "l2swath map: the region spans no longitude: 10 to 10"},
        {map(nc, {"--region", "0:10,-95:10"}), 2,
         "l2swath map: the region's latitudes must rise within -90 to 90, not -95 to 10"},
        {map(nc, {"--region", "400:410,0:10"}), 2,
         "l2swath map: the region's longitudes must lie within -360 to 360, not 400 to 410"},
        {map(nc, {"--region", "0:10,inf:10"}), 2,
         "l2swath map: --region wants W:E,S:N in degrees, not \"0:10,inf:10\""},
        {map(nc, {"--resolution", "nan"}), 2,
         "l2swath map: --resolution wants degrees above 0 and up to 180, not \"nan\""},
        {map(png, {"--range", "2:2"}), 2,
         "l2swath map: --range wants MIN:MAX with MIN below MAX, not \"2:2\""},
        {map(png, {"--resolution", "0.0000019073486328125", "--region", "0:360,0:0.0000019073486328125"}), 2,
         "l2swath map: a map of 188743680 x 1 cells makes a picture of more than 536870912 pixels"},
        {map(png, {"--resolution", "0.001", "--region", "0:0.001,-90:90"}), 2,
         "l2swath map: a map of 1 x 180000 cells makes a picture of more than 536870912 pixels"},
        {map(nc, {"-j", "2"}), 2, "l2swath map: one BINNED file: -j does not apply"},
    };
    l2test::expect_refusals(cases);
    EXPECT_EQ(dir.entries(), 0u) << "nothing written";
}

TEST(CliMap, LogarithmicMapOfARegionWithoutData) {
    temp_dir dir;
    // From here on binned is the path of the input file and hides the type of that name.
    const std::string binned = write_small_binned(dir), png = dir.file("m.png");
    // The region is 60 W..40 W, 30 S..10 S, well away from the one filled bin, so the logarithmic
    // scale has no value to take its range from. The command must still succeed, and without a
    // word on stderr.
    auto r =
        l2test::run_tool({"map", binned, "-p", "chlor_a", "-o", png, "--log", "--region", "-60:-40,-30:-10"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const decoded_png file = read_png(png);
    // read_png sets the width last, so a width above 0 shows that the whole picture was decoded.
    EXPECT_GT(file.width, 0u);
    EXPECT_EQ(file.rgba.size(), size_t{file.width} * file.height * 4);
}

}  // namespace
