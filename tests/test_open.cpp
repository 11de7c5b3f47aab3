// openL2 end to end: record fields and registry rows for both formats, the
// product list, dimension fallbacks, band defaults, tilts, flag names and
// file indices.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "child.h"
#include "open_granules.h"
#include "readL2scan.h"
#include "reader_peek.h"
#include "sample_writer.h"

using namespace opentest;

namespace {

// Opens granules of both formats and compares the filled l2prod_struct, and the reader's internal
// state seen through l2test::slot_of and reader_state, with what the granules hold. Input is
// either the prepared full granule or a small one that the test writes in an inner scope and opens
// once that scope has ended. Part of the reader's state outlives a single open: file indices keep
// counting up, and the band count carries over to later netCDF files. Tests that expect index 0 or
// first-file defaults therefore need a process that has opened nothing before.
const std::string full_nc = L2_FIXTURE_DIR "/open_full.nc";

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with this macro, while Clang answers through __has_feature.
// FirstOpenReservesLittleMemory skips itself when the constant is true.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The query sits in an #if of its own because a preprocessor without __has_feature could not parse
// the call, even behind a defined() test in the same condition.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Virtual memory of this process in KiB, -1 when unknown.
long vm_size_kib() {
    // Linux reports a line such as "VmSize:   12345 kB". The label is 7 characters long, and atol
    // skips the blanks and stops at the unit, giving 12345. Where the file does not exist, the
    // loop never runs and -1 is returned.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7);
    return -1;
}

// Copies the names into strings, so the result stays valid after the record and the registry's
// list are released. A record without products gives an empty vector.
std::vector<std::string> names_of(const l2prod_struct *l2) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < l2->n_products; ++i) names.emplace_back(l2->product_names[i]);
    return names;
}

}  // namespace

TEST(OpenNetcdf, FillsRecordAndRegistries) {
    l2prod_struct *l2 = fresh_record();
    // Fills both rows with a value the granule does not hold, so that entries the open leaves
    // alone can be told from entries it writes.
    for (int k = 0; k < L2_MAX_TILTS; ++k) l2->tilt_ranges[0][k] = l2->tilt_ranges[1][k] = 77;
    ASSERT_EQ(open_l2(full_nc.c_str(), "chlor_a,sst", l2), 0);

    EXPECT_EQ(l2->file_index, 0);
    EXPECT_EQ(std::string(l2->file_name), full_nc);
    EXPECT_EQ(l2->n_lines, 4);
    EXPECT_EQ(l2->n_pixels, 5);
    EXPECT_EQ(l2->start_year, 2024);
    EXPECT_EQ(l2->start_day, 2);
    // Read as milliseconds of the day, 11045678 is 03:04:05.678 and the end, 11345250, is
    // 03:09:05.250.
    EXPECT_EQ(l2->start_msec, 11045678);
    EXPECT_EQ(l2->end_year, 2024);
    EXPECT_EQ(l2->end_day, 2);
    EXPECT_EQ(l2->end_msec, 11345250);
    EXPECT_EQ(l2->orbit, 12345);
    EXPECT_EQ(l2->n_bands, 3);
    EXPECT_EQ(l2->n_wave3d, 2);
    EXPECT_EQ(std::vector<int32_t>(l2->band_wavelengths, l2->band_wavelengths + 4),
              (std::vector<int32_t>{412, 443, 490, 0}));
    // These are not the first two bands, 412 and 443, which the fallback in
    // DimensionFallbacksAndBandDefaults would give, so they must come from the file's own 3D
    // wavelengths.
    EXPECT_EQ(std::vector<int32_t>(l2->wave3d_wavelengths, l2->wave3d_wavelengths + 3),
              (std::vector<int32_t>{443, 490, 0}));

    // Three tilt states fill entries 0 to 2 of both rows and leave the rest.
    EXPECT_EQ(l2->n_tilts, 3);
    EXPECT_EQ(std::vector<int16_t>(l2->tilt_flags, l2->tilt_flags + 4), (std::vector<int16_t>{1, 2, 3, 0}));
    EXPECT_EQ(std::vector<int16_t>(l2->tilt_ranges[0], l2->tilt_ranges[0] + 4),
              (std::vector<int16_t>{1, 11, 21, 77}));
    EXPECT_EQ(std::vector<int16_t>(l2->tilt_ranges[1], l2->tilt_ranges[1] + 4),
              (std::vector<int16_t>{10, 20, 30, 77}));
    EXPECT_EQ(l2->tilt_ranges[1][19], 77);

    ASSERT_NE(l2->flag_names, nullptr);
    EXPECT_STREQ(l2->flag_names, "ATMFAIL,LAND,PRODWARN");
    ASSERT_NE(l2->line_msecs, nullptr);
    EXPECT_EQ(l2->line_years[3], 2024);
    EXPECT_EQ(l2->line_days[0], 2);
    EXPECT_EQ(l2->line_msecs[3], 11045978);
    // "mside" is stored as 32-bit integers here: converted, not copied raw.
    ASSERT_NE(l2->line_mside, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(l2->line_mside, l2->line_mside + 4), (std::vector<uint8_t>{0, 1, 0, 1}));
    EXPECT_EQ(std::vector<uint8_t>(l2->line_detnum, l2->line_detnum + 4), (std::vector<uint8_t>{0, 1, 2, 3}));
    EXPECT_NE(l2->pixnum, nullptr);
    EXPECT_NE(l2->l2_flags, nullptr);
    EXPECT_NE(l2->latitude, nullptr);
    EXPECT_NE(l2->longitude, nullptr);
    EXPECT_EQ(l2->area_lat1, nullptr);
    // Full arrays, although the file also holds a navigation data set.
    EXPECT_EQ(l2->geoloc_mode, L2_GEOLOC_FULL);
    EXPECT_EQ(l2->cntl_cols, nullptr);

    const int32_t f = l2->file_index;
    EXPECT_EQ(l2test::slot_of(f)->ds_id_file.fftype, DS_FMT_NETCDF4);
    // An id of -1 marks a group that was not found; the full granule has all of them.
    for (int g = 0; g < l2::N_GROUPS; ++g) EXPECT_NE(l2test::slot_of(f)->grp_id[g], -1) << g;
    const int32_t geo = l2test::slot_of(f)->grp_id[l2::GRP_GEOPHYSICAL],
                  nav = l2test::slot_of(f)->grp_id[l2::GRP_NAVIGATION];
    // In netCDF-4 a group id takes the place of a file id, so each product handle must carry the
    // geophysical group and not the root of the file.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(l2test::slot_of(f)->prod[i].ds_id.fid, geo);
        EXPECT_NE(l2test::slot_of(f)->prod[i].ds_id.sid, -1);
        EXPECT_EQ(l2test::slot_of(f)->prod[i].ds_id.fftype, DS_FMT_NETCDF4);
        EXPECT_EQ(l2->values_per_pixel[i], 1);
    }
    // prodtype is the type stored in the file, and the conversion chosen in the plan follows it:
    // short leads to CONV_INT16 and float to CONV_FLOAT32.
    EXPECT_EQ(l2test::slot_of(f)->prod[0].prodtype, NC_SHORT);
    EXPECT_EQ(l2test::slot_of(f)->prod[1].prodtype, NC_FLOAT);
    EXPECT_STREQ(l2test::slot_of(f)->prod[0].plan.varname, "chlor_a");
    EXPECT_EQ(l2test::slot_of(f)->prod[0].plan.slice_start, 0);
    EXPECT_EQ(l2test::slot_of(f)->prod[0].plan.conversion, l2::CONV_INT16);
    EXPECT_EQ(l2test::slot_of(f)->prod[1].plan.conversion, l2::CONV_FLOAT32);
    EXPECT_EQ(l2test::slot_of(f)->ds_id_ll[l2::LL_LON].fid, nav);
    EXPECT_NE(l2test::slot_of(f)->ds_id_ll[l2::LL_LON].sid, -1);
    EXPECT_NE(l2test::slot_of(f)->ds_id_ll[l2::LL_LAT].sid, -1);
    // With full longitude and latitude arrays the control columns are not used, so their handle
    // stays at -1 and cntl_cols is null above.
    EXPECT_EQ(l2test::slot_of(f)->ds_id_ll[l2::LL_CNTL_COLS].sid, -1);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(l2test::slot_of(f)->ds_id_date[k].fid, l2test::slot_of(f)->grp_id[l2::GRP_SCAN_LINE]);
        EXPECT_NE(l2test::slot_of(f)->ds_id_date[k].sid, -1);
    }
    for (const ds_handle *h : {&l2test::slot_of(f)->ds_id_l2_flags, &l2test::slot_of(f)->ds_id_eng_qual,
                               &l2test::slot_of(f)->ds_id_s_flags, &l2test::slot_of(f)->ds_id_nflag,
                               &l2test::slot_of(f)->ds_id_pixnum}) {
        EXPECT_EQ(h->fid, geo);
        EXPECT_NE(h->sid, -1);
    }
    EXPECT_EQ(l2test::reader_state().cache_nprod, 2);
    // Room for at least one line of 5 pixels at 8 bytes a value, which is 40 bytes.
    EXPECT_GE(l2test::reader_state().databufSize, 5 * 8);
    EXPECT_EQ(l2test::reader_state().first, 0);
}

TEST(OpenNetcdf, SplitsTheProductList) {
    char *own = nullptr;
    int32_t flag_type = 0;
    // The list comes back in memory that the caller frees. strtok cuts it up in place, so the
    // names are copied into strings before the free. They are the expected result for a null list,
    // which selects the products getProdlist reports.
    getProdlist(full_nc.c_str(), &own, &flag_type);
    std::vector<std::string> own_names;
    for (char *p = std::strtok(own, ","); p; p = std::strtok(nullptr, ",")) own_names.emplace_back(p);
    std::free(own);
    ASSERT_FALSE(own_names.empty());

    struct split_case {
        const char *list;
        std::vector<std::string> names;
    };
    // An empty list and a null list differ: "" selects nothing, null selects the file's own
    // products. For ",chlor_a" the result also differs from strtok, which would skip the comma and
    // return chlor_a.
    const split_case cases[] = {
        {"chlor_a,sst", {"chlor_a", "sst"}},
        {"sst", {"sst"}},
        {"", {}},
        {",chlor_a", {}},  // a leading comma gives no products at all
        {nullptr, own_names},
    };
    for (const split_case &c : cases) {
        l2prod_struct *l2 = fresh_record();
        ASSERT_EQ(open_l2(full_nc.c_str(), c.list, l2), 0);
        EXPECT_EQ(names_of(l2), c.names) << (c.list ? c.list : "(none)");
        // The names point into the registry's copy of the list.
        if (l2->n_products > 0) {
            // Compares addresses, not text: the first name starts exactly where the registry's
            // copy starts. The names are therefore usable only as long as that copy exists.
            EXPECT_EQ(l2->product_names[0], l2test::slot_of(l2->file_index)->prodlist);
        }
    }
}

TEST(OpenNetcdf, DimensionFallbacksAndBandDefaults) {
    temp_dir dir;
    const std::string old_names = dir.file("old_names.nc"), no_wave3d = dir.file("no_wave3d.nc");
    { nc_granule g(old_names, 6, 7, "Number_of_Scan_Lines", "Pixels_per_Scan_Line"); }
    {
        // Bands, a wavelength_3d dimension and band wavelengths, but no
        // "wavelength_3d" data set: the 3D wavelengths repeat the first bands.
        nc_granule g(no_wave3d);
        // Four bands but only two 3D wavelengths, so the two counts cannot be mixed up unnoticed.
        g.b.dim("bands_per_pixel", 4);
        g.b.dim("wavelength_3d", 2);
        const int32_t waves[4] = {412, 443, 490, 510};
        g.b.var(g.band, "wavelength", NC_INT, {"bands_per_pixel"}, waves);
    }

    // The first netCDF file without band dimensions: both counts are 1.
    l2prod_struct *a = fresh_record();
    // Has to be the first netCDF open in the process, because the counts fall back to those of an
    // earlier file if there was one. The three opens below depend on their order.
    ASSERT_EQ(open_l2(old_names.c_str(), "chlor_a", a), 0);
    EXPECT_EQ(a->n_lines, 6);
    EXPECT_EQ(a->n_pixels, 7);
    EXPECT_EQ(a->n_bands, 1);
    EXPECT_EQ(a->n_wave3d, 1);

    l2prod_struct *b = fresh_record();
    // The preset shows how far the fallback writes: with n_wave3d = 2 it copies 412 and 443 and
    // leaves the third entry at -5.
    for (int k = 0; k < 4; ++k) b->wave3d_wavelengths[k] = -5;
    ASSERT_EQ(open_l2(no_wave3d.c_str(), "chlor_a", b), 0);
    EXPECT_EQ(b->n_bands, 4);
    EXPECT_EQ(b->n_wave3d, 2);
    EXPECT_EQ(std::vector<int32_t>(b->wave3d_wavelengths, b->wave3d_wavelengths + 3),
              (std::vector<int32_t>{412, 443, -5}));

    // Without band dimensions the band count of the previous netCDF file holds.
    l2prod_struct *c = fresh_record();
    // The same file that gave 1 and 1 now gives 4 and 4. The 3D count follows the remembered band
    // count, not the 2 that the previous file had for it.
    ASSERT_EQ(open_l2(old_names.c_str(), "chlor_a", c), 0);
    EXPECT_EQ(c->n_bands, 4);
    EXPECT_EQ(c->n_wave3d, 4);
}

TEST(OpenNetcdf, TiltStatesAreClampedToTheTable) {
    temp_dir dir;
    struct tilt_case {
        int32_t ntilts;
        int32_t expected;
    };
    // One count below the table size and one above it. The file always holds 25 states, so only
    // "ntilts" differs between the two.
    for (const tilt_case &c : {tilt_case{3, 3}, tilt_case{25, 20}}) {
        const std::string path = dir.file("tilts" + std::to_string(c.ntilts) + ".nc");
        {
            nc_granule g(path);
            g.b.dim("number_of_tilts", 25);
            g.b.dim("pair", 2);
            g.b.var(g.tilt, "ntilts", NC_INT, {}, &c.ntilts);
            const std::vector<int16_t> flags = ramp<int16_t>(25, 1);
            g.b.var(g.tilt, "tilt_flags", NC_SHORT, {"number_of_tilts"}, flags.data());
            const std::vector<int64_t> ranges = ramp<int64_t>(50, 100);  // 64-bit: converted
            g.b.var(g.tilt, "tilt_ranges", NC_INT64, {"number_of_tilts", "pair"}, ranges.data());
        }
        l2prod_struct *l2 = fresh_record();
        ASSERT_EQ(open_l2(path.c_str(), "chlor_a", l2), 0);
        EXPECT_EQ(l2->n_tilts, c.expected);
        // The flags run from 1 to 25, so the last table entry is 20 in both cases. The flags are
        // thus read up to the table size even when ntilts is only 3.
        EXPECT_EQ(l2->tilt_flags[L2_MAX_TILTS - 1], 20);
        // State k has the pair 100 + 2k and 101 + 2k in the file; the last one that fits, k = 19,
        // gives 138 and 139.
        for (int k = 0; k < c.expected; ++k) {
            EXPECT_EQ(l2->tilt_ranges[0][k], 100 + 2 * k);
            EXPECT_EQ(l2->tilt_ranges[1][k], 101 + 2 * k);
        }
        // Unlike the flags, the ranges stop at ntilts: entry 3 stays 0 although the file has 106
        // there. With 20 states there is no next entry in the table to look at.
        if (c.expected < L2_MAX_TILTS) {
            EXPECT_EQ(l2->tilt_ranges[0][c.expected], 0);
        }
    }
}

TEST(OpenHdf4, FillsRecordFromTheHeader) {
    temp_dir dir;
    const std::string path = dir.file("granule.hdf");
    {
        l2test::hdf4_builder h(path);
        const double lines = 4.0;  // a header stored as double still fills the 32-bit field
        const int32_t pixels = 5, msec0 = 1000, msec1 = 2000, orbit = 777;
        const int16_t year = 2023, day0 = 45, day1 = 46;
        h.global_att("Number of Scan Lines", HDF_FLOAT64, 1, &lines);
        h.global_att("Pixels per Scan Line", HDF_INT32, 1, &pixels);
        h.global_att("Start Year", HDF_INT16, 1, &year);
        h.global_att("Start Day", HDF_INT16, 1, &day0);
        h.global_att("Start Millisec", HDF_INT32, 1, &msec0);
        h.global_att("End Year", HDF_INT16, 1, &year);
        h.global_att("End Day", HDF_INT16, 1, &day1);
        h.global_att("End Millisec", HDF_INT32, 1, &msec1);
        h.global_att("Orbit Number", HDF_INT32, 1, &orbit);
        h.global_att_text("Data Type", "LAC_TOO_LONG");
        const std::vector<float> geo = ramp<float>(20);
        h.sds("longitude", HDF_FLOAT32, {4, 5}, geo.data());
        h.sds("latitude", HDF_FLOAT32, {4, 5}, geo.data());
        const std::vector<int16_t> chl = ramp<int16_t>(20);
        h.sds("chlor_a", HDF_INT16, {4, 5}, chl.data());
        // 257 is 0x101, so its low byte is 1, and 255 still fits and stays 255.
        const int32_t mside[4] = {0, 257, 2, 255};  // 32-bit: each narrowed to its low byte
        h.sds("mside", HDF_INT32, {4}, mside);
        const int8_t detnum[4] = {3, 2, 1, 0};
        h.sds("detnum", HDF_INT8, {4}, detnum);
        const std::vector<int32_t> msecs = ramp<int32_t>(4, 1000);
        h.sds("msec", HDF_INT32, {4}, msecs.data());
        const std::vector<int32_t> flags(20, 0);
        const int32_t s = h.sds("l2_flags", HDF_INT32, {4, 5}, flags.data());
        h.att_text(s, "f01_name", "ATMFAIL");
        h.att_text(s, "f02_name", "LAND");
        h.att_text(s, "f03_name", "PRODWARN");
        h.att_text(s, "f05_name", "NOT_REACHED");  // probing stops at the absent f04
    }
    l2prod_struct *l2 = fresh_record();
    // Values no granule here would give, to show that an HDF4 open leaves both counts as the
    // caller set them.
    l2->n_bands = 99;
    l2->n_wave3d = 98;
    ASSERT_EQ(open_l2(path.c_str(), "chlor_a", l2), 0);
    EXPECT_EQ(l2->n_lines, 4);
    EXPECT_EQ(l2->n_pixels, 5);
    EXPECT_EQ(l2->start_year, 2023);
    EXPECT_EQ(l2->start_day, 45);
    EXPECT_EQ(l2->start_msec, 1000);
    EXPECT_EQ(l2->end_year, 2023);
    EXPECT_EQ(l2->end_day, 46);
    EXPECT_EQ(l2->end_msec, 2000);
    EXPECT_EQ(l2->orbit, 777);
    // The field keeps 8 of the 12 characters. The length is passed explicitly because the kept
    // characters leave no room for a terminator.
    EXPECT_EQ(std::string(l2->data_type, L2_DATA_TYPE_LEN), "LAC_TOO_");
    EXPECT_EQ(l2->n_tilts, 0);
    EXPECT_EQ(l2->n_bands, 99);  // HDF4 files give no band dimensions
    EXPECT_EQ(l2->n_wave3d, 98);
    EXPECT_EQ(std::vector<uint8_t>(l2->line_mside, l2->line_mside + 4), (std::vector<uint8_t>{0, 1, 2, 255}));
    EXPECT_EQ(std::vector<uint8_t>(l2->line_detnum, l2->line_detnum + 4), (std::vector<uint8_t>{3, 2, 1, 0}));
    // The file has "msec" but no "year" data set, so only the array with a source is attached; the
    // other stays null.
    EXPECT_EQ(l2->line_years, nullptr);
    ASSERT_NE(l2->line_msecs, nullptr);
    EXPECT_EQ(l2->line_msecs[3], 1003);
    EXPECT_STREQ(l2->flag_names, "ATMFAIL,LAND,PRODWARN");
    EXPECT_EQ(l2->pixnum, nullptr);
    EXPECT_EQ(l2->geoloc_mode, L2_GEOLOC_FULL);

    const int32_t f = l2->file_index;
    EXPECT_EQ(l2test::slot_of(f)->ds_id_file.fftype, DS_FMT_HDF4);
    // HDF4 granules are handled without groups, so products share the file's own id. In the netCDF
    // test the same field holds a group id.
    EXPECT_EQ(l2test::slot_of(f)->prod[0].ds_id.fid, l2test::slot_of(f)->ds_id_file.fid);
    EXPECT_EQ(l2test::slot_of(f)->prod[0].prodtype, HDF_INT16);
    for (const ds_handle *h : {&l2test::slot_of(f)->ds_id_eng_qual, &l2test::slot_of(f)->ds_id_s_flags,
                               &l2test::slot_of(f)->ds_id_nflag, &l2test::slot_of(f)->ds_id_pixnum,
                               &l2test::slot_of(f)->ds_id_date[l2::DATE_YEAR]})
        EXPECT_EQ(h->sid, -1);
    EXPECT_NE(l2test::slot_of(f)->ds_id_l2_flags.sid, -1);
}

TEST(OpenHdf4, FlagNamesWithoutAnyNameAreAnEmptyText) {
    temp_dir dir;
    const std::string path = dir.file("noflags.hdf");
    {
        hdf_granule g(path);
        const std::vector<int16_t> flags(g.cells(), 0);  // 16-bit flags are accepted
        g.h.sds("l2_flags", HDF_INT16, {g.lines, g.pixels}, flags.data());
    }
    l2prod_struct *l2 = fresh_record();
    ASSERT_EQ(open_l2(path.c_str(), "chlor_a", l2), 0);
    // The data set exists but names no flag, which yields an empty string and not a null pointer.
    ASSERT_NE(l2->flag_names, nullptr);
    EXPECT_STREQ(l2->flag_names, "");
    EXPECT_NE(l2->l2_flags, nullptr);
}

TEST(OpenFileIndex, FreshRecordsCountUpAndOpenedOnesKeepTheirs) {
    temp_dir dir;
    const std::string other = dir.file("other.nc");
    { nc_granule g(other, 6, 5); }
    l2prod_struct *a = fresh_record(), *b = fresh_record(), *c = fresh_record();
    ASSERT_EQ(open_l2(full_nc.c_str(), "chlor_a", a), 0);
    ASSERT_EQ(open_l2(other.c_str(), "chlor_a", b), 0);
    // Closing and freeing a does not give its index back: c, opened next, gets 2. The freed record
    // also still reports index 0.
    close_l2(a, a->file_index);
    freeL2(a);
    ASSERT_EQ(open_l2(full_nc.c_str(), "chlor_a", c), 0);
    EXPECT_EQ(a->file_index, 0);
    EXPECT_EQ(b->file_index, 1);
    EXPECT_EQ(c->file_index, 2);

    // A record opened before keeps its index and its stored name, through
    // which the file is accessed; the open releases what the earlier one attached.
    close_l2(b, b->file_index);
    // The path passed here is not the one used. The stored name wins, which shows in the 6 lines
    // of other.nc where open_full.nc has 4. A product named twice is kept twice.
    ASSERT_EQ(open_l2(full_nc.c_str(), "chlor_a,chlor_a", b), 0);
    EXPECT_EQ(b->file_index, 1);
    EXPECT_EQ(std::string(b->file_name), other);
    EXPECT_EQ(b->n_products, 2);
    EXPECT_EQ(b->n_lines, 6);

    l2prod_struct *d = fresh_record();
    ASSERT_EQ(open_l2(other.c_str(), "chlor_a", d), 0);
    // Reopening b used up no index, so the next fresh record gets 3.
    EXPECT_EQ(d->file_index, 3);
}

TEST(OpenFileIndex, TwoHundredGranulesInOneProcess) {
    // Lists of 1, 3 and 2 products: the caches reach their full size at k = 1, and the shorter
    // lists that follow must neither shrink nor move them. That is why the pointer is remembered
    // at k = 1 and compared from then on.
    const char *lists[] = {"chlor_a", "chlor_a,sst,Rrs", "sst,chlor_a"};
    rowgroup_cache **caches = nullptr;
    for (int k = 0; k < 200; ++k) {
        l2prod_struct *l2 = fresh_record();
        ASSERT_EQ(open_l2(full_nc.c_str(), lists[k % 3], l2), 0);
        ASSERT_EQ(l2->file_index, k);
        ASSERT_EQ(close_l2(l2, k), 0);
        ASSERT_EQ(freeL2(l2), 0);
        if (k == 1) caches = l2test::reader_state().cache_l2_data;
        // The product caches grow to the longest list once and are then reused.
        if (k >= 1) {
            ASSERT_EQ(l2test::reader_state().cache_nprod, 3);
            ASSERT_EQ(l2test::reader_state().cache_l2_data, caches);
        }
    }
    // Counts every granule opened so far, although each one was closed again. After the call with
    // a null record, no slot may still hold a product list.
    EXPECT_EQ(l2test::reader_state().n_files_open, 200);
    freeL2(nullptr);
    for (int f = 0; f < 200; ++f) ASSERT_EQ(l2test::slot_of(f)->prodlist, nullptr);
}

// The reader's per-file state grows with the files opened: the first open of
// a small granule reserves little address space, so it also succeeds in a
// process whose address space is capped.
TEST(OpenFileIndex, FirstOpenReservesLittleMemory) {
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer reserves address space of its own";
    temp_dir dir;
    for (const l2sample::format fmt : {l2sample::format::netcdf, l2sample::format::hdf4}) {
        const bool nc = fmt == l2sample::format::netcdf;
        SCOPED_TRACE(nc ? "netCDF4" : "HDF4");
        l2sample::options o;
        o.fmt = fmt;
        o.lines = o.pixels = 100;
        const std::string path = dir.file(nc ? "small.nc" : "small.hdf");
        l2sample::write_sample(path, o);

        // Measured in a child, so that memory taken by this open does not affect the parent or the
        // capped run. The figure travels back through standard output, and it includes the record
        // itself, since the first reading is taken before fresh_record.
        const auto grown = l2test::run_in_child([&] {
            const long before = vm_size_kib();
            l2prod_struct *l2 = fresh_record();
            open_l2(path.c_str(), nullptr, l2);
            std::printf("%ld\n", vm_size_kib() - before);
        });
        ASSERT_TRUE(grown.exited) << grown.err;
        ASSERT_EQ(grown.status, 0) << grown.out;
        EXPECT_LT(std::atol(grown.out.c_str()), 8 * 1024) << "KiB added by the first open";

        const auto capped = l2test::run_in_child([&] {
            // setrlimit counts bytes where ulimit -v counts KiB, hence the factor 1024. The cap is
            // set in the child because it would otherwise bind the rest of the test process.
            const rlimit cap = {200000 * 1024L, 200000 * 1024L};  // ulimit -v 200000
            // Exit status 3 tells a cap that could not be set from an open that failed under it.
            if (setrlimit(RLIMIT_AS, &cap) != 0) std::exit(3);
            l2prod_struct *l2 = fresh_record();
            open_l2(path.c_str(), nullptr, l2);
            std::printf("opened %d lines\n", l2->n_lines);
        });
        ASSERT_TRUE(capped.exited) << capped.err;
        EXPECT_EQ(capped.status, 0) << capped.out << capped.err << " (VmSize " << vm_size_kib() << " KiB)";
        // The line count proves that the open filled the record, which a zero exit status alone
        // would not.
        EXPECT_EQ(capped.out, "opened 100 lines\n");
    }
}
