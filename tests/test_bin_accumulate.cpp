// The sparse accumulator, binned files and their merge.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bin_support.h"
#include "binned_file.h"
#include "chunk_writer.h"

namespace {

using l2bin::accumulator;
using l2bin::binned;
using l2bin::binned_info;
using l2bin::product_info;

using bintest::message_of;
using bintest::temp_dir;

binned_info two_products() {
    binned_info info;
    info.products = {{"chlor_a", "mg m^-3", 0.001f, 100.0f}, {"sst", "degree_C", -2.0f, 45.0f}};
    info.mask = "LAND,CLDICE";
    return info;
}

struct column_def {
    const char *name;
    nc_type type;
};

// A closed netCDF4 file of 1-D variables along an unlimited "bins", in chunks
// of `chunk`, shuffled and deflated at level 1: what the chunk writer fills.
void define_columns(const std::string &path, const std::vector<column_def> &columns, size_t chunk) {
    int nc, dim, var;
    ASSERT_EQ(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc), NC_NOERR);
    ASSERT_EQ(nc_def_dim(nc, "bins", NC_UNLIMITED, &dim), NC_NOERR);
    for (const column_def &c : columns) {
        ASSERT_EQ(nc_def_var(nc, c.name, c.type, 1, &dim, &var), NC_NOERR);
        ASSERT_EQ(nc_def_var_chunking(nc, var, NC_CHUNKED, &chunk), NC_NOERR);
        ASSERT_EQ(nc_def_var_deflate(nc, var, 1, 1, 1), NC_NOERR);
    }
    ASSERT_EQ(nc_close(nc), NC_NOERR);
}

// The file's first variable reads back as the values written, element for element.
template <class T>
void expect_first_variable(const std::string &path, const std::vector<T> &values) {
    std::vector<T> back(values.size());
    int nc;
    ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &nc), NC_NOERR);
    EXPECT_EQ(nc_get_var(nc, 0, back.data()), NC_NOERR);
    nc_close(nc);
    EXPECT_TRUE(back == values);
}

TEST(BinAccumulator, TotalsAndGranules) {
    accumulator acc(18, 2);
    acc.add(225, 0, 2.0);
    acc.add(225, 0, 4.0, 0.5);
    acc.add(225, 1, 10.0);
    acc.add(1, 1, -1.0);
    acc.begin_granule();
    acc.begin_granule();  // no observations in between: still one new granule
    acc.add(225, 1, 20.0);
    acc.add(412, 0, 3.0, 0.25);

    EXPECT_EQ(acc.bins(), 3u);
    EXPECT_EQ(acc.find(2), -1);
    const int64_t s = acc.find(225);
    ASSERT_GE(s, 0);
    EXPECT_EQ(acc.granules_of_slot(s), 2);
    EXPECT_EQ(acc.granules_of_slot(acc.find(1)), 1);
    EXPECT_EQ(acc.granules_of_slot(acc.find(412)), 1);
    const accumulator::totals &c = acc.at_slot(s, 0);
    EXPECT_EQ(c.sum, 2.0 + 0.5 * 4.0);
    EXPECT_EQ(c.sum_squares, 4.0 + 0.5 * 16.0);
    EXPECT_EQ(c.observations, 2);
    EXPECT_EQ(c.weight, 1.5);
    const accumulator::totals &t = acc.at_slot(s, 1);
    EXPECT_EQ(t.sum, 30.0);
    EXPECT_EQ(t.sum_squares, 500.0);
    EXPECT_EQ(t.observations, 2);
    EXPECT_EQ(t.weight, 2.0);
    const auto order = acc.sorted_slots();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(acc.bin_of_slot(order[0]), 1);
    EXPECT_EQ(acc.bin_of_slot(order[1]), 225);
    EXPECT_EQ(acc.bin_of_slot(order[2]), 412);

    EXPECT_EQ(message_of([&] { acc.add(0, 0, 1.0); }), "no bin 0 in a grid of 18 rows");
    EXPECT_EQ(message_of([&] { acc.add(413, 0, 1.0); }), "no bin 413 in a grid of 18 rows");
    EXPECT_EQ(message_of([] { accumulator a(18, 0); }), "binning needs at least one product");
}

// A fine grid costs what the data touch: one granule's worth of bins of a
// 4320-row grid (23.8 million bins) holds only those bins.
TEST(BinAccumulator, SparseOnAFineGrid) {
    accumulator acc(4320, 1);
    const l2bin::grid &g = acc.grid();
    for (double lat = 10; lat < 12; lat += 0.01)
        for (double lon = -60; lon < -58; lon += 0.01) acc.add(g.bin(lat, lon), 0, 1.0);
    // 2 degrees are 48 rows of 1/24 degree, and at 11 N about 47 bins of
    // 360 / 8480 degrees: some 2300 bins.
    EXPECT_GT(acc.bins(), 2200u);
    EXPECT_LT(acc.bins(), 2400u);
}

// A worker reuses its accumulator from granule to granule: what a cleared
// one holds is the new granule's alone, across pages of totals it keeps.
TEST(BinAccumulator, ClearKeepsMemoryNotTotals) {
    accumulator acc(2160, 2);
    // Enough bins, and blocks of them, to fill more than one region of slots and of tables.
    for (int64_t bin = 1; bin <= 40000; ++bin) acc.add(bin * 7, bin % 2, 1.5);
    acc.begin_granule();
    acc.add(70, 0, 2.0);
    acc.clear();
    EXPECT_EQ(acc.bins(), 0u);
    EXPECT_EQ(acc.find(70), -1);
    for (int64_t bin = 36000; bin >= 1; --bin) acc.add(bin * 5, 1, 0.25, 0.5);
    ASSERT_EQ(acc.bins(), 36000u);
    for (int64_t bin : {5, 70, 35000, 45000, 179995, 180000}) {
        const int64_t s = acc.find(bin);
        ASSERT_GE(s, 0) << bin;
        EXPECT_EQ(acc.granules_of_slot(s), 1);
        EXPECT_EQ(acc.at_slot(s, 0).observations, 0) << bin;
        EXPECT_EQ(acc.at_slot(s, 0).sum, 0.0);
        EXPECT_EQ(acc.at_slot(s, 1).observations, 1);
        EXPECT_EQ(acc.at_slot(s, 1).sum, 0.125);
        EXPECT_EQ(acc.at_slot(s, 1).weight, 0.5);
    }
    EXPECT_EQ(acc.find(7), -1);
    // The block reached last before a clear (bin 5's) is a new one after it.
    acc.clear();
    acc.add(6, 0, 2.0);
    ASSERT_EQ(acc.bins(), 1u);
    ASSERT_EQ(acc.find(6), 0);
    EXPECT_EQ(acc.find(5), -1);
    EXPECT_EQ(acc.at_slot(0, 0).sum, 2.0);
}

// Totals added for many bins at once end as they do added bin by bin: bins
// new to the accumulator (their sums of -0 too) and bins it holds, across
// pages of slots.
TEST(BinAccumulator, TotalsAddedInBulk) {
    accumulator one(2160, 2), bulk(2160, 2);
    for (accumulator *a : {&one, &bulk})
        for (int64_t bin = 3; bin <= 60000; bin += 3) a->add(bin, bin % 2, 0.5 * static_cast<double>(bin));
    std::vector<int64_t> bins;
    std::vector<int32_t> granules;
    std::vector<accumulator::totals> totals;
    for (int64_t bin = 2; bin <= 20000; bin += 2) {
        bins.push_back(bin);
        granules.push_back(static_cast<int32_t>(bin % 5));
        totals.push_back({1.0 / static_cast<double>(bin), 2.0, bin, 0.25});
        totals.push_back({bin % 4 == 0 ? -0.0 : -3.0, static_cast<double>(bin), 1, 1.0});  // -0 + 0 is +0
    }
    for (size_t i = 0; i < bins.size(); ++i) one.add_totals(bins[i], granules[i], &totals[2 * i]);
    bulk.add_totals(bins.size(), bins.data(), granules.data(), totals.data());
    ASSERT_EQ(bulk.bins(), one.bins());
    for (int64_t bin = 1; bin <= 60001; ++bin) {
        const int64_t s = one.find(bin), t = bulk.find(bin);
        ASSERT_EQ(s < 0, t < 0) << bin;
        if (s < 0) continue;
        EXPECT_EQ(bulk.granules_of_slot(t), one.granules_of_slot(s)) << bin;
        for (size_t p = 0; p < 2; ++p) {
            const accumulator::totals &x = one.at_slot(s, p), &y = bulk.at_slot(t, p);
            EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << bin << " " << p;
        }
    }
    EXPECT_FALSE(std::signbit(bulk.at_slot(bulk.find(4), 1).sum));  // as binned from the start
    const int64_t outside = one.grid().total_bins() + 1;
    const std::string why = "no bin " + std::to_string(outside) + " in a grid of 2160 rows";
    EXPECT_EQ(message_of([&] { bulk.add_totals(1, &outside, granules.data(), totals.data()); }), why);
}

// Chunks compressed on several threads make the file one thread makes.
TEST(BinFile, ThreadsWriteTheSameValues) {
    temp_dir dir;
    binned b(2160, two_products());
    // Twelve whole chunks and part of a 13th: enough bytes for two threads.
    for (int64_t bin = 1; bin <= 400000; ++bin) {
        b.acc.add(bin * 13, 0, 0.1 * static_cast<double>(bin % 1000), 0.5);
        if (bin % 3) b.acc.add(bin * 13, 1, 1.0 / static_cast<double>(bin));
    }
    std::vector<std::vector<double>> columns[2];
    for (unsigned threads : {1u, 6u}) {
        const std::string path = dir.file("t" + std::to_string(threads) + ".nc");
        l2bin::write_binned(path, b, threads);
        int nc, nvars;
        ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &nc), NC_NOERR);
        ASSERT_EQ(nc_inq_nvars(nc, &nvars), NC_NOERR);
        for (int v = 0; v < nvars; ++v) {
            std::vector<double> values(b.acc.bins());
            ASSERT_EQ(nc_get_var_double(nc, v, values.data()), NC_NOERR);
            columns[threads > 1].push_back(values);
        }
        nc_close(nc);
    }
    ASSERT_EQ(columns[0].size(), 5u + 4u * 2u);
    EXPECT_TRUE(columns[0] == columns[1]);
    EXPECT_EQ(columns[0][0].back(), 400000.0 * 13);  // "bin", in order
}

TEST(BinFile, RoundTrip) {
    temp_dir dir;
    binned b(18, two_products());
    b.info.weighting = "area";
    b.info.inputs = {"a.nc", "dir/b, with comma.nc"};
    b.info.add_time("2024-03-05T10:20:30.000Z", "2024-03-05T10:25:30.000Z");
    b.info.add_time("2024-03-05T09:00:00.000Z", "2024-03-05T09:05:00.000Z");
    b.acc.add(300, 0, 0.1 + 0.2, 0.3);
    b.acc.add(7, 1, 1.0 / 3.0);
    b.acc.begin_granule();
    b.acc.add(7, 1, 25.5, 0.75);
    const std::string path = dir.file("out.nc");
    {
        std::FILE *f = std::fopen(path.c_str(), "w");  // an old file is replaced
        std::fputs("old", f);
        std::fclose(f);
    }
    l2bin::write_binned(path, b);
    EXPECT_EQ(dir.entries(), 1u) << "no temporary file is left";

    const binned r = l2bin::read_binned(path);
    EXPECT_EQ(r.acc.grid().rows(), 18);
    EXPECT_EQ(r.info.weighting, "area");
    EXPECT_EQ(r.info.mask, "LAND,CLDICE");
    EXPECT_EQ(r.info.time_start, "2024-03-05T09:00:00.000Z");
    EXPECT_EQ(r.info.time_end, "2024-03-05T10:25:30.000Z");
    EXPECT_EQ(r.info.inputs, b.info.inputs);
    ASSERT_EQ(r.info.products.size(), 2u);
    for (size_t p = 0; p < 2; ++p) {
        EXPECT_EQ(r.info.products[p].name, b.info.products[p].name);
        EXPECT_EQ(r.info.products[p].units, b.info.products[p].units);
        EXPECT_EQ(r.info.products[p].min, b.info.products[p].min);
        EXPECT_EQ(r.info.products[p].max, b.info.products[p].max);
    }
    ASSERT_EQ(r.acc.bins(), 2u);
    for (int64_t bin : {7, 300}) {
        const int64_t s = b.acc.find(bin), t = r.acc.find(bin);
        ASSERT_GE(t, 0);
        EXPECT_EQ(r.acc.granules_of_slot(t), b.acc.granules_of_slot(s));
        for (size_t p = 0; p < 2; ++p) {
            EXPECT_EQ(r.acc.at_slot(t, p).sum, b.acc.at_slot(s, p).sum);
            EXPECT_EQ(r.acc.at_slot(t, p).sum_squares, b.acc.at_slot(s, p).sum_squares);
            EXPECT_EQ(r.acc.at_slot(t, p).observations, b.acc.at_slot(s, p).observations);
            EXPECT_EQ(r.acc.at_slot(t, p).weight, b.acc.at_slot(s, p).weight);
        }
    }
    EXPECT_EQ(r.acc.granules_of_slot(r.acc.find(7)), 2);

    // What other netCDF tools see: bins in order, chunked and compressed, CF.
    int nc, var, storage, shuffle, deflate, level;
    size_t chunk;
    ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &nc), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(nc, "chlor_a_sum", &var), NC_NOERR);
    ASSERT_EQ(nc_inq_var_chunking(nc, var, &storage, &chunk), NC_NOERR);
    EXPECT_EQ(storage, NC_CHUNKED);
    ASSERT_EQ(nc_inq_var_deflate(nc, var, &shuffle, &deflate, &level), NC_NOERR);
    EXPECT_TRUE(deflate);
    long long bins[2];
    ASSERT_EQ(nc_inq_varid(nc, "bin", &var), NC_NOERR);
    ASSERT_EQ(nc_get_var_longlong(nc, var, bins), NC_NOERR);
    EXPECT_EQ(bins[0], 7);
    EXPECT_EQ(bins[1], 300);
    int rows[2];
    ASSERT_EQ(nc_inq_varid(nc, "row", &var), NC_NOERR);
    ASSERT_EQ(nc_get_var_int(nc, var, rows), NC_NOERR);
    EXPECT_EQ(rows[0], 1);
    EXPECT_EQ(rows[1], 11);  // row 11 holds bins 278 to 310
    float lat[2];
    ASSERT_EQ(nc_inq_varid(nc, "lat", &var), NC_NOERR);
    ASSERT_EQ(nc_get_var_float(nc, var, lat), NC_NOERR);
    EXPECT_FLOAT_EQ(lat[0], -75.0f);
    char text[16] = {0};
    ASSERT_EQ(nc_get_att_text(nc, NC_GLOBAL, "Conventions", text), NC_NOERR);
    EXPECT_STREQ(text, "CF-1.8");
    nc_close(nc);

    // An empty grid writes and reads too.
    binned empty(2160, two_products());
    l2bin::write_binned(dir.file("empty.nc"), empty);
    const binned e = l2bin::read_binned(dir.file("empty.nc"));
    EXPECT_EQ(e.acc.bins(), 0u);
    EXPECT_EQ(e.acc.grid().rows(), 2160);
    EXPECT_TRUE(e.info.inputs.empty());
    EXPECT_TRUE(e.info.time_start.empty());
}

TEST(BinFile, Failures) {
    temp_dir dir;
    binned b(18, two_products());
    b.acc.add(5, 0, 1.0);
    EXPECT_EQ(message_of([&] { l2bin::write_binned(dir.file("no/such/dir.nc"), b); }),
              "l2swath: cannot write " + dir.file("no/such/dir.nc") + ": No such file or directory");
    EXPECT_EQ(message_of([&] { l2bin::read_binned(dir.file("missing.nc")); }),
              "l2swath: cannot read " + dir.file("missing.nc") + ": opening: No such file or directory");

    int nc;
    ASSERT_EQ(nc_create(dir.file("other.nc").c_str(), NC_NETCDF4, &nc), NC_NOERR);
    ASSERT_EQ(nc_close(nc), NC_NOERR);
    EXPECT_EQ(message_of([&] { l2bin::read_binned(dir.file("other.nc")); }),
              "l2swath: cannot read " + dir.file("other.nc") +
                  ": not a binned file (no attribute \"l2swath_binned_format\")");

    // A bin number that is no bin of the file's grid.
    const std::string bad = dir.file("bad.nc");
    l2bin::write_binned(bad, b);
    int var;
    ASSERT_EQ(nc_open(bad.c_str(), NC_WRITE, &nc), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(nc, "bin", &var), NC_NOERR);
    const long long wrong = 413;
    const size_t at = 0;
    ASSERT_EQ(nc_put_var1_longlong(nc, var, &at, &wrong), NC_NOERR);
    ASSERT_EQ(nc_close(nc), NC_NOERR);
    EXPECT_EQ(message_of([&] { l2bin::read_binned(bad); }),
              "l2swath: cannot read " + bad + ": no bin 413 in a grid of 18 rows");
    EXPECT_EQ(dir.entries(), 2u) << "no temporary file is left";
}

// A binned file as read_binned meets it after an archive or another tool:
// written whole, then edited through netCDF. Bin 7 holds two granules, the
// second product's sum negative (temperatures are); bin 300 holds chlor_a
// only, so sst has no observations there.
std::string forgeable(const temp_dir &dir, const std::string &name, const std::string &weighting = "centre") {
    binned b(18, two_products());
    b.info.weighting = weighting;
    b.info.inputs = {"a.nc", "b.nc"};
    const double w = weighting == "area" ? 0.25 : 1.0;
    b.acc.add(7, 0, 1.5, w);
    b.acc.add(7, 1, -1.5, w);
    b.acc.begin_granule();
    b.acc.add(7, 0, 2.0, w);
    b.acc.add(300, 0, 0.5, w);
    const std::string path = dir.file(name);
    l2bin::write_binned(path, b);
    return path;
}

// Edits of an open binned file, through netCDF as another tool would.
void put_ints(int nc, const char *name, std::vector<int> v) {
    ASSERT_EQ(nc_put_att_int(nc, NC_GLOBAL, name, NC_INT, v.size(), v.data()), NC_NOERR);
}
void put_text_att(int nc, int var, const char *name, const std::string &text) {
    ASSERT_EQ(nc_put_att_text(nc, var, name, text.size(), text.c_str()), NC_NOERR);
}
int var_of(int nc, const char *name) {
    int var = -1;
    EXPECT_EQ(nc_inq_varid(nc, name, &var), NC_NOERR) << name;
    return var;
}
void put_value(int nc, const char *name, size_t at, double v) {
    ASSERT_EQ(nc_put_var1_double(nc, var_of(nc, name), &at, &v), NC_NOERR) << name;
}
// The variable replaced by one of another type or shape (its old one renamed
// out of the way); its values fill values or those given.
void replace_var(int nc, const char *name, nc_type type, bool two_dimensional,
                 const std::vector<double> &values = {}) {
    ASSERT_EQ(nc_rename_var(nc, var_of(nc, name), (std::string(name) + "_old").c_str()), NC_NOERR);
    int dims[2], var;
    ASSERT_EQ(nc_inq_dimid(nc, "bins", &dims[0]), NC_NOERR);
    if (two_dimensional) {
        ASSERT_EQ(nc_def_dim(nc, "pair", 2, &dims[1]), NC_NOERR);
    }
    ASSERT_EQ(nc_def_var(nc, name, type, two_dimensional ? 2 : 1, dims, &var), NC_NOERR);
    if (!values.empty()) {
        const size_t start = 0, count = values.size();
        ASSERT_EQ(nc_put_vara_double(nc, var, &start, &count, values.data()), NC_NOERR);
    }
}

// What a damaged or forged file can hold, refused with the reason (naming the
// file); and the states of real files, which read.
TEST(BinFile, DamagedContentsAreRefused) {
    temp_dir dir;
    const double nan = std::nan("");
    struct damage {
        std::function<void(int)> edit;
        std::string weighting;
        std::string message;  // empty: the file reads
    };
    const damage cases[] = {
        // Attributes.
        {[](int nc) {
             put_ints(nc, "grid_rows", {18, 18});
         },
         "centre", "attribute \"grid_rows\" is not one whole number"},
        {[](int nc) {
             const double rows = 18.5;
             ASSERT_EQ(nc_put_att_double(nc, NC_GLOBAL, "grid_rows", NC_DOUBLE, 1, &rows), NC_NOERR);
         },
         "centre", "attribute \"grid_rows\" is not one whole number"},
        {[](int nc) {
             put_ints(nc, "l2swath_binned_format", {1, 1});
         },
         "centre", "attribute \"l2swath_binned_format\" is not one whole number"},
        {[](int nc) { put_text_att(nc, NC_GLOBAL, "weighting", "nearest"); }, "centre",
         "weighting \"nearest\" is neither centre nor area"},
        {[](int nc) { put_text_att(nc, NC_GLOBAL, "products", "chlor_a,sst,chlor_a"); }, "centre",
         "product chlor_a is listed twice"},
        {[](int nc) {
             const char *inputs[] = {"a.nc", "b.nc", "a.nc"};
             ASSERT_EQ(nc_put_att_string(nc, NC_GLOBAL, "input_files", 3, inputs), NC_NOERR);
         },
         "centre", "granule a.nc is listed twice"},
        {[nan](int nc) {
             const float range[2] = {static_cast<float>(nan), 1};
             ASSERT_EQ(nc_put_att_float(nc, var_of(nc, "sst_sum"), "input_range", NC_FLOAT, 2, range),
                       NC_NOERR);
         },
         "centre", "the input_range of sst is no range"},
        {[](int nc) {
             const float range[2] = {5, 1};
             ASSERT_EQ(nc_put_att_float(nc, var_of(nc, "sst_sum"), "input_range", NC_FLOAT, 2, range),
                       NC_NOERR);
         },
         "centre", "the input_range of sst is no range"},
        // Variables: a shape that would be read past the buffers, a type whose
        // values would be cut to integers.
        {[](int nc) { replace_var(nc, "bin", NC_INT64, true); }, "centre",
         "variable \"bin\" is not a column along \"bins\""},
        {[](int nc) { replace_var(nc, "sst_weight", NC_DOUBLE, true); }, "centre",
         "variable \"sst_weight\" is not a column along \"bins\""},
        {[](int nc) {
             replace_var(nc, "chlor_a_count", NC_DOUBLE, false, {2.5, 1});
         },
         "centre", "variable \"chlor_a_count\" is not of an integer type"},
        {[](int nc) {
             replace_var(nc, "bin", NC_FLOAT, false, {7, 300});
         },
         "centre", "variable \"bin\" is not of an integer type"},
        // Values.
        {[](int nc) { put_value(nc, "bin", 1, 7); }, "centre", "bin 7 is listed twice"},
        {[nan](int nc) { put_value(nc, "chlor_a_sum", 0, nan); }, "centre",
         "bin 7: chlor_a_sum is not finite"},
        {[](int nc) { put_value(nc, "sst_sum_squares", 0, HUGE_VAL); }, "centre",
         "bin 7: sst_sum_squares is not finite"},
        {[](int nc) { put_value(nc, "sst_sum_squares", 0, -2.25); }, "centre",
         "bin 7: sst_sum_squares is negative"},
        {[](int nc) {
             put_value(nc, "chlor_a_count", 1, -1);
             put_value(nc, "chlor_a_weight", 1, -1);
         },
         "centre", "bin 300: chlor_a_count is negative"},
        {[](int nc) { put_value(nc, "chlor_a_weight", 0, -0.5); }, "area",
         "bin 7: chlor_a_weight does not fit chlor_a_count"},
        {[](int nc) { put_value(nc, "sst_weight", 1, 0.5); }, "area",
         "bin 300: sst_weight does not fit sst_count"},
        {[](int nc) { put_value(nc, "sst_sum", 1, 3.0); }, "centre", "bin 300: sst_sum without observations"},
        {[](int nc) { put_value(nc, "granules", 0, 0); }, "centre", "bin 7: 0 granules for 3 observations"},
        {[](int nc) { put_value(nc, "granules", 1, 2); }, "centre", "bin 300: 2 granules for 1 observations"},
        {[](int nc) {
             put_value(nc, "granules", 0, 3);
             put_value(nc, "sst_count", 0, 3);
             put_value(nc, "sst_weight", 0, 3);
         },
         "centre", "bin 7: 3 granules of 2 binned"},
        // What real files hold: fractional weights of area binning, bins in
        // another order (another tool's), no input list.
        {[](int) {}, "area", ""},
        {[](int nc) {
             put_value(nc, "bin", 0, 300);
             put_value(nc, "bin", 1, 7);
         },
         "centre", ""},
        {[](int nc) { ASSERT_EQ(nc_del_att(nc, NC_GLOBAL, "input_files"), NC_NOERR); }, "centre", ""},
    };
    int k = 0;
    for (const damage &c : cases) {
        SCOPED_TRACE(c.message.empty() ? "reads" : c.message);
        const std::string path = forgeable(dir, "f" + std::to_string(k++) + ".nc", c.weighting);
        int nc;
        ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &nc), NC_NOERR);
        c.edit(nc);
        ASSERT_EQ(nc_close(nc), NC_NOERR);
        if (!c.message.empty()) {
            EXPECT_EQ(message_of([&] { l2bin::read_binned(path); }),
                      "l2swath: cannot read " + path + ": " + c.message);
            continue;
        }
        const binned b = l2bin::read_binned(path);
        EXPECT_EQ(b.acc.bins(), 2u);
        const accumulator::totals &sst = b.acc.at_slot(static_cast<size_t>(b.acc.find(7)), 1);
        EXPECT_EQ(sst.sum, -1.5 * sst.weight);
    }
}

// Chunks deflated here and stored directly read back as the same values as
// netCDF's own writes of them: every element size, with and without shuffle,
// planes of one byte, random planes stored, a chunk of nothing else, a last
// chunk that is partial, and a dimension as long as its variables.
TEST(BinFile, DirectChunksEqualNetcdfWrites) {
    temp_dir dir;
    // 1033 bytes after a run's first: runs end with matches of 256 and 3.
    constexpr size_t n = 2500, chunk = 1034;
    struct column {
        const char *name;
        nc_type type;
        int shuffle;
        bool noisy;
    };
    const column columns[] = {
        {"i64", NC_INT64, 1, false},     {"i32", NC_INT, 1, false},         {"f32", NC_FLOAT, 0, false},
        {"f64", NC_DOUBLE, 1, true},     {"f64_plain", NC_DOUBLE, 0, true}, {"i16", NC_SHORT, 1, false},
        {"i8", NC_BYTE, 1, false},       {"noise", NC_INT64, 1, true},      {"zero", NC_DOUBLE, 1, true},
        {"sums", NC_DOUBLE, 1, true},    {"seq", NC_INT64, 1, false},       {"steps", NC_DOUBLE, 1, true},
        {"i16_noisy", NC_SHORT, 1, true}};
    std::vector<std::vector<unsigned char>> data;
    std::vector<size_t> sizes;
    std::mt19937_64 random(17);
    for (const column &c : columns) {
        size_t size = 0;
        EXPECT_EQ(nc_inq_type(NC_GLOBAL, c.type, nullptr, &size), NC_NOERR);
        sizes.push_back(size);
        std::vector<unsigned char> bytes(n * size);
        for (size_t i = 0; i < n; ++i) {
            // Values of every magnitude, and some runs for the compressor.
            const double x = i % 7 ? std::ldexp(static_cast<double>(random() >> 11), -40) : 3.0;
            const int64_t k = i % 5 ? static_cast<int64_t>(random() % 100000) - 50000 : 7;
            const std::string name = c.name;
            if (name == "noise") {
                const uint64_t r = random();
                std::memcpy(&bytes[i * 8], &r, 8);
            } else if (name == "zero") {
                const double z = 0;
                std::memcpy(&bytes[i * 8], &z, 8);
            } else if (name == "sums") {  // sums of floats: low bytes zero, middle ones random
                const double f = static_cast<double>(static_cast<float>(x)) + static_cast<float>(x * 0.5);
                std::memcpy(&bytes[i * 8], &f, 8);
            } else if (name == "steps") {  // few values in runs: codes of their own, with runs in them
                const double f =
                    std::ldexp(1.0 + 0.25 * static_cast<double>((i / 40) % 4), static_cast<int>(i % 3));
                std::memcpy(&bytes[i * 8], &f, 8);
            } else if (name == "i16_noisy") {
                const int16_t h = static_cast<int16_t>(i % 11 == 0 ? k : i % 3);
                std::memcpy(&bytes[i * 2], &h, 2);
            } else if (name == "seq") {
                const int64_t b = 1000000 + 3 * static_cast<int64_t>(i);
                std::memcpy(&bytes[i * 8], &b, 8);
            } else if (c.type == NC_DOUBLE) {
                std::memcpy(&bytes[i * 8], &x, 8);
            } else if (c.type == NC_FLOAT) {
                const float f = static_cast<float>(x);
                std::memcpy(&bytes[i * 4], &f, 4);
            } else if (c.type == NC_INT64) {
                std::memcpy(&bytes[i * 8], &k, 8);
            } else {
                const int32_t v = static_cast<int32_t>(k);
                const int16_t h = static_cast<int16_t>(k);
                const int8_t b = static_cast<int8_t>(k);
                std::memcpy(&bytes[i * size],
                            size == 4   ? static_cast<const void *>(&v)
                            : size == 2 ? static_cast<const void *>(&h)
                                        : static_cast<const void *>(&b),
                            size);
            }
        }
        data.push_back(bytes);
    }
    const auto define = [&](const std::string &path) {
        int nc, dim, var;
        EXPECT_EQ(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc), NC_NOERR);
        EXPECT_EQ(nc_def_dim(nc, "bins", NC_UNLIMITED, &dim), NC_NOERR);
        for (const column &c : columns) {
            EXPECT_EQ(nc_def_var(nc, c.name, c.type, 1, &dim, &var), NC_NOERR);
            EXPECT_EQ(nc_def_var_chunking(nc, var, NC_CHUNKED, &chunk), NC_NOERR);
            EXPECT_EQ(nc_def_var_deflate(nc, var, c.shuffle, 1, 1), NC_NOERR);
        }
        EXPECT_EQ(nc_enddef(nc), NC_NOERR);
        return nc;
    };
    const std::string by_netcdf = dir.file("netcdf.nc"), direct = dir.file("direct.nc");
    int nc = define(by_netcdf);
    for (size_t v = 0; v < data.size(); ++v) {
        const size_t at = 0, count = n;
        EXPECT_EQ(nc_put_vara(nc, static_cast<int>(v), &at, &count, data[v].data()), NC_NOERR);
    }
    ASSERT_EQ(nc_close(nc), NC_NOERR);
    ASSERT_EQ(nc_close(define(direct)), NC_NOERR);
    {
        l2bin::chunk_writer w(direct, "bins", n);
        for (size_t v = 0; v < data.size(); ++v) {
            const size_t col = w.open(columns[v].name, sizes[v], columns[v].noisy);
            for (size_t at = 0, k = 0; at < n; at += chunk, ++k)
                w.write(col, k, &data[v][at * sizes[v]], std::min(chunk, n - at));
        }
        w.close();
    }

    for (const std::string &path : {by_netcdf, direct}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &nc), NC_NOERR);
        size_t len = 0;
        ASSERT_EQ(nc_inq_dimlen(nc, 0, &len), NC_NOERR);
        EXPECT_EQ(len, n);
        for (size_t v = 0; v < data.size(); ++v) {
            std::vector<unsigned char> back(n * sizes[v]);
            EXPECT_EQ(nc_get_var(nc, static_cast<int>(v), back.data()), NC_NOERR);
            EXPECT_TRUE(back == data[v]) << columns[v].name;
            int shuffle, deflate, level;
            EXPECT_EQ(nc_inq_var_deflate(nc, static_cast<int>(v), &shuffle, &deflate, &level), NC_NOERR);
            EXPECT_EQ(shuffle, columns[v].shuffle);
            EXPECT_TRUE(deflate);
        }
        nc_close(nc);
    }

    // Variables it cannot write are refused, not written wrongly.
    ASSERT_EQ(nc_open(direct.c_str(), NC_WRITE, &nc), NC_NOERR);
    int dim, var;
    ASSERT_EQ(nc_inq_dimid(nc, "bins", &dim), NC_NOERR);
    ASSERT_EQ(nc_redef(nc), NC_NOERR);
    ASSERT_EQ(nc_def_var(nc, "plain", NC_INT, 1, &dim, &var), NC_NOERR);
    ASSERT_EQ(nc_close(nc), NC_NOERR);
    l2bin::chunk_writer w(direct, "bins", n);
    EXPECT_EQ(message_of([&] { w.open("plain", 4); }), "variable \"plain\" is not deflated");
    EXPECT_EQ(message_of([&] { w.open("i32", 8); }), "variable \"i32\" has elements of another size");
    EXPECT_EQ(message_of([&] { w.open("none", 4); }), "no variable \"none\"");
    EXPECT_EQ(message_of([&] { l2bin::chunk_writer(dir.file("missing.nc"), "bins", 1); }),
              "reopening for the chunks: HDF5 failed");
}

// A plane whose byte counts follow the Fibonacci numbers makes a Huffman
// code deeper than deflate's 15 bits: the code is limited, and every value
// reads back. No byte equals the one before it, so that every byte is a
// literal of those counts (runs would take the place of the common ones);
// the block's end code is the first 1.
TEST(BinFile, DeepCodesAreLimited) {
    temp_dir dir;
    std::vector<uint32_t> left;
    for (uint32_t a = 1, b = 2; left.size() < 22;) {
        left.push_back(a);
        const uint32_t c = a + b;
        a = b;
        b = c;
    }
    std::vector<uint16_t> values;
    for (size_t last = left.size();;) {
        // The symbol with most left but the last one.
        size_t pick = left.size();
        for (size_t s = 0; s < left.size(); ++s)
            if (s != last && left[s] && (pick == left.size() || left[s] > left[pick])) pick = s;
        if (pick == left.size()) break;
        --left[pick];
        values.push_back(static_cast<uint16_t>(0x4000 + pick * 3));
        last = pick;
    }
    const size_t n = values.size();
    const std::string path = dir.file("deep.nc");
    ASSERT_NO_FATAL_FAILURE(define_columns(path, {{"v", NC_USHORT}}, n));
    {
        l2bin::chunk_writer w(path, "bins", n);
        w.write(w.open("v", 2, true), 0, values.data(), n);
        w.close();
    }
    expect_first_variable(path, values);
}

// Planes longer than a stored block (65535 bytes) and than the 32 KiB
// window read back as written: repeats at short, middle and far distances,
// runs of several planes of one byte and of planes each of its own byte,
// few values in a noisy column, and random planes stored in pieces; the
// last chunk partial.
TEST(BinFile, LongPlanesReadBack) {
    temp_dir dir;
    constexpr size_t n = 100000, chunk = 70000;
    struct column {
        const char *name;
        bool noisy;
    };
    const column columns[] = {{"repeats", false}, {"bytes", false}, {"ones", false},
                              {"few", true},      {"noise", true},  {"random", false}};
    std::mt19937_64 random(3);
    std::vector<uint64_t> pattern(20000);
    for (uint64_t &v : pattern) v = random() >> 24;
    std::vector<std::vector<uint64_t>> data;
    for (const column &c : columns) {
        const std::string name = c.name;
        std::vector<uint64_t> v(n);
        for (size_t i = 0; i < n; ++i) {
            const size_t period = i < 20000 ? 3 : i < 40000 ? 700 : 20000;
            const double few = static_cast<double>(i * 7919 % 12),
                         noise = std::ldexp(double(random() >> 11), -20);
            if (name == "repeats")
                v[i] = pattern[i % period];
            else if (name == "bytes")
                v[i] = 0x0102030405060708ull;
            else if (name == "ones")
                v[i] = ~0ull;
            else if (name == "few")
                std::memcpy(&v[i], &few, 8);
            else if (name == "noise")
                std::memcpy(&v[i], &noise, 8);
            else
                v[i] = random();
        }
        data.push_back(v);
    }
    const std::string path = dir.file("long.nc");
    std::vector<column_def> defs;
    for (const column &c : columns) defs.push_back({c.name, NC_UINT64});
    ASSERT_NO_FATAL_FAILURE(define_columns(path, defs, chunk));
    {
        l2bin::chunk_writer w(path, "bins", n);
        std::vector<l2bin::chunk_writer::chunk_job> jobs;
        for (size_t v = 0; v < data.size(); ++v) {
            const size_t col = w.open(columns[v].name, 8, columns[v].noisy);
            for (size_t at = 0, k = 0; at < n; at += chunk, ++k)
                jobs.push_back({col, k, &data[v][at], std::min(chunk, n - at)});
        }
        w.write(jobs, 3);
        w.close();
    }
    int nc;
    ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &nc), NC_NOERR);
    for (size_t v = 0; v < data.size(); ++v) {
        std::vector<unsigned long long> back(n);
        EXPECT_EQ(nc_get_var_ulonglong(nc, static_cast<int>(v), back.data()), NC_NOERR);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data[v].begin())) << columns[v].name;
    }
    nc_close(nc);
}

// A noisy plane of many byte values that repeat bin after bin (the
// exponents of area-weighted sums) is coded with its runs, not as literals
// only: the file stays a fraction of what the literals alone would take.
TEST(BinFile, RepeatsOfManyValuesAreRuns) {
    temp_dir dir;
    constexpr size_t n = 65536;
    std::vector<uint64_t> values(n);
    for (size_t i = 0; i < n; ++i)
        values[i] = 0x40ull << 56 | static_cast<uint64_t>(i / 8 * 7919 % 40 + 1) << 48;
    const std::string path = dir.file("runs.nc");
    const size_t chunk = 32768;
    ASSERT_NO_FATAL_FAILURE(define_columns(path, {{"sum", NC_DOUBLE}}, chunk));
    const auto empty = std::filesystem::file_size(path);
    {
        l2bin::chunk_writer w(path, "bins", n);
        const size_t v = w.open("sum", 8, true);
        w.write(v, 0, values.data(), chunk);
        w.write(v, 1, &values[chunk], chunk);
        w.close();
    }
    // Literals alone take over 5 bits for each of the plane's n bytes (40 KiB).
    EXPECT_LT(std::filesystem::file_size(path) - empty, n / 8 * 2);
    expect_first_variable(path, values);
}

// Chunks filled on the threads that compress them, two variables in one
// fill and one in another, more fills than threads and than the streams
// kept for the stores: every value reads back. A fill that fails stops the
// write with its error.
TEST(BinFile, FillsOnThreadsReadBack) {
    temp_dir dir;
    constexpr size_t n = 20500, chunk = 1000, chunks = (n + chunk - 1) / chunk;
    const std::string path = dir.file("fills.nc");
    ASSERT_NO_FATAL_FAILURE(define_columns(path, {{"a", NC_INT64}, {"b", NC_INT}, {"c", NC_DOUBLE}}, chunk));
    const auto a = [](size_t i) { return static_cast<long long>(i * i % 7919); };
    const auto b = [](size_t i) { return static_cast<int>(i / 300); };
    const auto c = [](size_t i) { return std::sqrt(static_cast<double>(i)); };
    {
        l2bin::chunk_writer w(path, "bins", n);
        const size_t va = w.open("a", 8), vb = w.open("b", 4), vc = w.open("c", 8, true);
        std::vector<l2bin::chunk_writer::chunk_job> jobs;
        for (size_t k = 0; k < chunks; ++k) {
            const size_t m = std::min(chunk, n - k * chunk);
            jobs.push_back({va, k, nullptr, m});
            jobs.push_back({vb, k, nullptr, m, true});
            jobs.push_back({vc, k, nullptr, m});
        }
        const l2bin::chunk_writer::filler fill = [&](size_t job, size_t count, void *const *out) {
            const size_t at = jobs[job].chunk * chunk;
            for (size_t i = 0; i < jobs[job].n; ++i)
                if (count == 2) {
                    static_cast<long long *>(out[0])[i] = a(at + i);
                    static_cast<int *>(out[1])[i] = b(at + i);
                } else {
                    static_cast<double *>(out[0])[i] = c(at + i);
                }
        };
        w.write(jobs, fill, 4);
        EXPECT_EQ(message_of([&] {
                      w.write(
                          jobs,
                          [&](size_t job, size_t count, void *const *out) {
                              if (job == 3 * (chunks - 2)) throw l2bin::error("no values");
                              fill(job, count, out);
                          },
                          4);
                  }),
                  "no values");
        w.close();
    }
    int nc;
    ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &nc), NC_NOERR);
    std::vector<long long> ra(n);
    std::vector<int> rb(n);
    std::vector<double> rc(n);
    ASSERT_EQ(nc_get_var_longlong(nc, 0, ra.data()), NC_NOERR);
    ASSERT_EQ(nc_get_var_int(nc, 1, rb.data()), NC_NOERR);
    ASSERT_EQ(nc_get_var_double(nc, 2, rc.data()), NC_NOERR);
    nc_close(nc);
    size_t wrong = 0;
    for (size_t i = 0; i < n; ++i) wrong += ra[i] != a(i) || rb[i] != b(i) || rc[i] != c(i);
    EXPECT_EQ(wrong, 0u);
}

// Granules of random observations (centre and area-like weights) binned
// once all together, and one by one into files merged in several orders and
// groupings: the same bins, counts and granules, sums to 1e-12 relative.
TEST(BinMerge, AssociativeAndCommutative) {
    temp_dir dir;
    constexpr int GRANULES = 6;
    constexpr int32_t ROWS = 180;
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> lat(-20, 40), lon(150, 210), value(0.01, 30), weight(0.05, 1);
    binned single(ROWS, two_products());
    std::vector<std::string> files;
    for (int k = 0; k < GRANULES; ++k) {
        binned part(ROWS, two_products());
        const std::string name = "granule" + std::to_string(k) + ".nc";
        part.info.inputs = {name};
        part.info.add_time("2024-03-0" + std::to_string(k + 1) + "T00:00:00.000Z",
                           "2024-03-0" + std::to_string(k + 1) + "T00:05:00.000Z");
        single.acc.begin_granule();
        for (int i = 0; i < 4000; ++i) {
            const int64_t bin = single.acc.grid().bin(lat(rng), lon(rng));
            const size_t p = i % 2;
            const double x = value(rng), w = i % 3 ? 1.0 : weight(rng);
            single.acc.add(bin, p, x, w);
            part.acc.add(bin, p, x, w);
        }
        single.info.inputs.push_back(name);
        single.info.add_time(part.info.time_start, part.info.time_end);
        files.push_back(dir.file(name));
        l2bin::write_binned(files.back(), part);
    }

    auto expect_same = [&](const binned &m, const std::string &how) {
        SCOPED_TRACE(how);
        ASSERT_EQ(m.acc.bins(), single.acc.bins());
        EXPECT_EQ(m.info.time_start, "2024-03-01T00:00:00.000Z");
        EXPECT_EQ(m.info.time_end, "2024-03-06T00:05:00.000Z");
        EXPECT_EQ(m.info.inputs.size(), static_cast<size_t>(GRANULES));
        for (size_t s = 0; s < single.acc.bins(); ++s) {
            const int64_t t = m.acc.find(single.acc.bin_of_slot(s));
            ASSERT_GE(t, 0);
            ASSERT_EQ(m.acc.granules_of_slot(t), single.acc.granules_of_slot(s));
            for (size_t p = 0; p < 2; ++p) {
                const accumulator::totals &a = single.acc.at_slot(s, p), &b = m.acc.at_slot(t, p);
                ASSERT_EQ(b.observations, a.observations);
                ASSERT_NEAR(b.sum, a.sum, 1e-12 * std::fabs(a.sum));
                ASSERT_NEAR(b.sum_squares, a.sum_squares, 1e-12 * std::fabs(a.sum_squares));
                ASSERT_NEAR(b.weight, a.weight, 1e-12 * std::fabs(a.weight));
            }
        }
    };

    // In order, and in reverse, through files.
    l2bin::merge_files(files, dir.file("forward.nc"));
    expect_same(l2bin::read_binned(dir.file("forward.nc")), "forward");
    l2bin::merge_files({files.rbegin(), files.rend()}, dir.file("reverse.nc"));
    expect_same(l2bin::read_binned(dir.file("reverse.nc")), "reverse");
    // A tree: (0+1+2) + ((5+3) + 4), partial results written and read again.
    l2bin::merge_files({files[0], files[1], files[2]}, dir.file("left.nc"));
    l2bin::merge_files({files[5], files[3]}, dir.file("right.nc"));
    l2bin::merge_files({dir.file("right.nc"), files[4]}, dir.file("right.nc"));  // in place
    l2bin::merge_files({dir.file("right.nc"), dir.file("left.nc")}, dir.file("tree.nc"));
    expect_same(l2bin::read_binned(dir.file("tree.nc")), "tree");
    // In memory, into a copy of the last granule.
    binned memory = l2bin::read_binned(files[5]);
    for (int k = 0; k < 5; ++k) l2bin::merge_binned(memory, l2bin::read_binned(files[k]));
    expect_same(memory, "in memory");
}

// Counts that a merge would carry past their type, which would wrap them to
// nonsense, are refused; so is a file given twice that has no input list to
// tell it by.
TEST(BinMerge, CountsThatOverflowAndTheSameFileTwice) {
    temp_dir dir;
    const auto edited = [&](const std::string &name, const std::function<void(int)> &edit) {
        const std::string path = forgeable(dir, name);
        int nc;
        EXPECT_EQ(nc_open(path.c_str(), NC_WRITE, &nc), NC_NOERR);
        edit(nc);
        EXPECT_EQ(nc_close(nc), NC_NOERR);
        return path;
    };
    const auto many_observations = [](int nc) {
        const long long most = INT64_MAX;
        const size_t at = 0;
        ASSERT_EQ(nc_put_var1_longlong(nc, var_of(nc, "chlor_a_count"), &at, &most), NC_NOERR);
        put_value(nc, "chlor_a_weight", 0, static_cast<double>(most));
    };
    const std::string x = edited("x.nc", many_observations),
                      y = edited("y.nc", [&](int nc) {
                          many_observations(nc);
                          const char *inputs[] = {"c.nc", "d.nc"};
                          ASSERT_EQ(nc_put_att_string(nc, NC_GLOBAL, "input_files", 2, inputs), NC_NOERR);
                      });
    EXPECT_EQ(message_of([&] {
                  l2bin::merge_files({x, y}, dir.file("xy.nc"));
              }),
              "l2swath: cannot merge " + y + " with " + x + ": the counts of bin 7 overflow");

    const auto many_granules = [](int nc) {
        ASSERT_EQ(nc_del_att(nc, NC_GLOBAL, "input_files"), NC_NOERR);
        put_value(nc, "granules", 0, INT32_MAX);
        put_value(nc, "sst_count", 0, INT32_MAX);
        put_value(nc, "sst_weight", 0, INT32_MAX);
    };
    const std::string u = edited("u.nc", many_granules), v = edited("v.nc", many_granules);
    EXPECT_EQ(message_of([&] {
                  l2bin::merge_files({u, v}, dir.file("uv.nc"));
              }),
              "l2swath: cannot merge " + v + " with " + u + ": the counts of bin 7 overflow");

    const std::string bare =
        edited("bare.nc", [](int nc) { ASSERT_EQ(nc_del_att(nc, NC_GLOBAL, "input_files"), NC_NOERR); });
    const std::string link = dir.file("link.nc");
    std::filesystem::create_hard_link(bare, link);
    const std::string other = edited("w.nc", [](int nc) {
        const char *inputs[] = {"e.nc", "f.nc"};
        ASSERT_EQ(nc_put_att_string(nc, NC_GLOBAL, "input_files", 2, inputs), NC_NOERR);
    });
    for (const std::string &again : {bare, link})
        EXPECT_EQ(message_of([&] {
                      l2bin::merge_files({bare, other, again}, dir.file("twice.nc"));
                  }),
                  "l2swath: cannot merge " + again + " with " + bare + ": it is " + bare + " again");
    EXPECT_FALSE(std::filesystem::exists(dir.file("xy.nc")) || std::filesystem::exists(dir.file("uv.nc")) ||
                 std::filesystem::exists(dir.file("twice.nc")));
}

// What cannot be merged is refused with the reason; products in another order are matched by name,
// and the mask by its flags.
TEST(BinMerge, Refusals) {
    binned base(18, two_products());
    base.info.inputs = {"a.nc"};
    base.acc.add(10, 0, 1.0);
    struct refusal {
        std::function<void(binned &)> change;
        int32_t rows;
        const char *message;
    };
    const refusal cases[] = {
        {[](binned &) {}, 36, "grids differ: 18 rows against 36"},
        {[](binned &b) { b.info.weighting = "area"; }, 18, "weighting differs: centre against area"},
        {[](binned &b) { b.info.mask = "LAND"; }, 18, "masks differ: \"LAND,CLDICE\" against \"LAND\""},
        {[](binned &b) { b.info.products[1].name = "Kd_490"; }, 18,
         "products differ: chlor_a,sst against chlor_a,Kd_490"},
        {[](binned &b) { b.info.products[0].units = "mg/m^3"; }, 18,
         "units of chlor_a differ: \"mg m^-3\" against \"mg/m^3\""},
        {[](binned &b) { b.info.products[1].max = 40; }, 18, "input ranges of sst differ"},
        {[](binned &b) {
             b.info.inputs = {"b.nc", "a.nc"};
         },
         18, "granule a.nc is in both"},
    };
    for (const refusal &c : cases) {
        binned into(18, two_products());
        into.info = base.info;
        binned from(c.rows, two_products());
        from.info.inputs = {"b.nc"};
        c.change(from);
        EXPECT_EQ(message_of([&] { l2bin::merge_binned(into, from); }), c.message);
    }

    binned swapped(18, two_products());
    std::swap(swapped.info.products[0], swapped.info.products[1]);
    swapped.info.mask = "CLDICE,LAND";
    swapped.info.inputs = {"b.nc"};
    swapped.acc.add(10, 1, 3.0);  // chlor_a in this one
    swapped.acc.add(10, 0, 20.0);
    l2bin::merge_binned(base, swapped);
    const int64_t s = base.acc.find(10);
    EXPECT_EQ(base.acc.at_slot(s, 0).sum, 4.0);
    EXPECT_EQ(base.acc.at_slot(s, 1).sum, 20.0);
    EXPECT_EQ(base.acc.granules_of_slot(s), 2);
    EXPECT_EQ(base.info.inputs, (std::vector<std::string>{"a.nc", "b.nc"}));
}

}  // namespace
