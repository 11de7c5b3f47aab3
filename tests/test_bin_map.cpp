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

namespace {

using l2bin::binned;
using l2bin::lat_lon_map;
using l2bin::map_request;
using l2bin::statistic;

namespace fs = std::filesystem;
using bintest::message_of;
using bintest::temp_dir;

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
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> v(0.1, 10), w(0.2, 1);
    const l2bin::grid &g = b.acc.grid();
    for (int32_t row = 70; row < 110; ++row)
        for (int32_t col = 0; col < g.bins_in_row(row); ++col) {
            const int64_t bin = g.first_bin(row) + col;
            const double lon = g.centre(bin).lon;
            if (lon > -160 && lon < 160) continue;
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
            map_request request = region(product, 150, -150, -25, 25, 0.3);  // across the date line
            request.stat = stat;
            const lat_lon_map m = l2bin::make_map(b, request);
            ASSERT_EQ(m.width, 200);
            ASSERT_EQ(m.height, 167);  // 50 / 0.3 = 166.7: the last row reaches past 25S
            const size_t p = product[0] == 's';
            int with_data = 0;
            for (int32_t r = 0; r < m.height; ++r)
                for (int32_t c = 0; c < m.width; ++c) {
                    const int64_t s = b.acc.find(g.bin(m.lat(r), m.lon(c)));
                    const float v = m.at(r, c);
                    if (s < 0 || b.acc.at_slot(s, p).observations == 0) {
                        ASSERT_TRUE(std::isnan(v)) << r << ", " << c;
                        continue;
                    }
                    ++with_data;
                    const auto &t = b.acc.at_slot(s, p);
                    const double mean = t.sum / t.weight;
                    const double want = stat == statistic::mean ? mean
                                        : stat == statistic::count
                                            ? t.observations
                                            : std::sqrt(t.sum_squares / t.weight - mean * mean);
                    ASSERT_NEAR(v, want, 1e-6 * want) << r << ", " << c;
                }
            EXPECT_GT(with_data, 5000);
            EXPECT_EQ(m.units, stat == statistic::count ? "1" : b.info.products[p].units);
        }
}

TEST(BinMap, HandWorkedCells) {
    binned b(18, chlor_sst());
    // Bin 225: 0..10 N, 0..10 E; values 1 (weight 1) and 4 (weight 0.5).
    b.acc.add(225, 0, 1.0, 1.0);
    b.acc.add(225, 0, 4.0, 0.5);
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
    EXPECT_TRUE(std::isnan(m.at(18, 36)));
    EXPECT_TRUE(std::isnan(m.at(16, 35)));
    EXPECT_DOUBLE_EQ(m.lat(0), 87.5);
    EXPECT_DOUBLE_EQ(m.lon(0), -177.5);
    request.stat = statistic::std;
    m = l2bin::make_map(b, request);
    // E[x^2] = (1 + 0.5 * 16) / 1.5 = 6, mean 2: std sqrt(2).
    EXPECT_FLOAT_EQ(m.at(16, 36), std::sqrt(2.0f));
    request.stat = statistic::count;
    EXPECT_FLOAT_EQ(l2bin::make_map(b, request).at(17, 37), 2.0f);
    request.product = "sst";
    EXPECT_TRUE(std::isnan(l2bin::make_map(b, request).at(17, 37))) << "the bin has no sst";
}

TEST(BinMap, BadRequests) {
    const binned b(18, chlor_sst());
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
    const bad cases[] = {
        {request([](map_request &s) { s.product = "Kd_490"; }),
         "no product \"Kd_490\" in the binned data (it holds chlor_a,sst)"},
        {request([](map_request &s) { s.south = 10, s.north = 10; }),
         "the region's latitudes must rise within -90 to 90, not 10 to 10"},
        {request([](map_request &s) { s.north = 91; }),
         "the region's latitudes must rise within -90 to 90, not -90 to 91"},
        {request([](map_request &s) { s.east = 200; }),
         "the region spans more than 360 degrees of longitude"},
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

TEST(BinMap, NetcdfIsCfWithLatitudeAscending) {
    temp_dir dir;
    binned b(18, chlor_sst());
    b.acc.add(225, 0, 3.0);  // 0..10 N, 0..10 E
    const map_request request = region("chlor_a", -20, 20, -10, 30, 10);
    const std::string path = dir.file("map.nc");
    l2bin::write_map_netcdf(path, l2bin::make_map(b, request));

    int nc, var;
    ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &nc), NC_NOERR);
    double lat[4], lon[4];
    ASSERT_EQ(nc_inq_varid(nc, "lat", &var), NC_NOERR);
    ASSERT_EQ(nc_get_var_double(nc, var, lat), NC_NOERR);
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
    std::memset(units, 0, sizeof units);
    ASSERT_EQ(nc_get_att_text(nc, var, "units", units), NC_NOERR);
    EXPECT_STREQ(units, "mg m^-3");
    nc_close(nc);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(v[i][j], i == 1 && j == 2 ? 3.0f : fill) << i << ", " << j;  // 5 N, 5 E

    EXPECT_EQ(
        message_of([&] { l2bin::write_map_netcdf(dir.file("none/map.nc"), l2bin::make_map(b, request)); }),
        "l2swath: cannot write " + dir.file("none/map.nc") + ": No such file or directory");
}

struct decoded_png {
    png_uint_32 width = 0, height = 0;
    std::vector<unsigned char> rgba;
};

decoded_png read_png(const std::string &path) {
    decoded_png out;
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return out;
    img.format = PNG_FORMAT_RGBA;
    out.rgba.resize(PNG_IMAGE_SIZE(img));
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
    auto at = [&](int x, int y) {
        return pic.pixels[static_cast<size_t>(pic.map_top + y) * pic.width + pic.map_left + x];
    };
    const cli::rgba on_20n = at(61, 80);  // a line over data
    EXPECT_EQ(on_20n.a, 255);
    EXPECT_NE(on_20n.r, low.r);
    const cli::rgba line = at(160, 260), crossing = at(160, 240);  // 0 E, at 25 S and at 20 S
    EXPECT_GT(line.a, 0) << "grid lines cross no-data areas";
    EXPECT_LT(line.a, 255);
    EXPECT_GT(crossing.a, line.a);
    EXPECT_LT(crossing.a, 255);
    int ink_left = 0;  // latitude labels in the left margin
    for (int y = 0; y < pic.map_top + 160 * pic.scale; ++y)
        for (int x = 0; x < pic.map_left - 1; ++x) {
            const cli::rgba &p = pic.pixels[static_cast<size_t>(y) * pic.width + x];
            ink_left += p.r == 0 && p.g == 0 && p.b == 0 && p.a == 255;
        }
    EXPECT_GT(ink_left, 50);

    const std::string path = dir.file("map.png");
    l2bin::write_map_png(path, m, {});
    const decoded_png file = read_png(path);
    ASSERT_EQ(file.width, static_cast<png_uint_32>(pic.width));
    ASSERT_EQ(file.height, static_cast<png_uint_32>(pic.height));
    EXPECT_EQ(std::memcmp(file.rgba.data(), pic.pixels.data(), file.rgba.size()), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), {}), 1);

    l2bin::png_style log;
    log.log = true;
    log.fixed_range = true;
    log.lo = 0;
    log.hi = 1;
    EXPECT_EQ(message_of([&] { l2bin::render_map(m, log); }), "a logarithmic scale wants a range above 0");
}

}  // namespace
