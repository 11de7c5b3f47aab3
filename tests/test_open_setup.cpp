// Product and geolocation set-up at open: scales, offsets, bad values and the
// conversion plan of each product; values per pixel, scratch buffer and
// product caches; the three geolocation schemes.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "expand3D.h"
#include "granule.h"
#include "open_granules.h"
#include "readL2scan.h"
#include "reader_peek.h"

using namespace opentest;

namespace {

// Fixture shared by several tests, which rely on Rrs with 3 values per pixel, Kd with 2, and on
// chlor_a and sst. L2_FIXTURE_DIR has to be a string literal for the two parts to join.
const std::string full_nc = L2_FIXTURE_DIR "/open_full.nc";

// What the open should have worked out for one product. The tables of these rows also supply the
// product list, through list_of, so a product is named in one place only.
struct expected_product {
    const char *name;
    // Compared exactly, without a tolerance. The values used, such as 0.5, 0.25 and 10, have exact
    // float forms, and new rows should keep to such values.
    float slope, intercept;
    int16_t bad_scaled;
    int32_t conversion;
};

// Compares by position: row i of the table must be product i of the list, which holds when the
// list came from list_of on the same table. Some values are read from the caller's record and
// others from the reader's slot for that file.
void expect_products(const l2prod_struct *l2, const std::vector<expected_product> &table) {
    const int32_t f = l2->file_index;
    // Checked first because the loop indexes the record and the slot by table row. On failure it
    // leaves this helper only, and the calling test goes on.
    ASSERT_EQ(l2->n_products, static_cast<int32_t>(table.size()));
    for (size_t i = 0; i < table.size(); ++i) {
        const expected_product &e = table[i];
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(l2->product_names[i], e.name);
        EXPECT_EQ(l2test::slot_of(f)->prod[i].slope, e.slope);
        EXPECT_EQ(l2test::slot_of(f)->prod[i].intercept, e.intercept);
        EXPECT_EQ(l2->bad_value_scaled[i], e.bad_scaled);
        EXPECT_EQ(l2test::slot_of(f)->prod[i].plan.conversion, e.conversion);
        EXPECT_STREQ(l2test::slot_of(f)->prod[i].plan.varname, e.name);
    }
}

// Joins the names in table order, with a comma before each name but the first. A stray comma would
// ask for a product with an empty name, and that ends the open.
std::string list_of(const std::vector<expected_product> &table) {
    std::string list;
    for (const expected_product &e : table) list += (list.empty() ? "" : ",") + std::string(e.name);
    return list;
}

}  // namespace

TEST(ProductSetup, NetcdfScaleOffsetAndFillRules) {
    temp_dir dir;
    const std::string path = dir.file("products.nc");
    {
        // The writer lives only inside this block, so it is destroyed before open_l2 reads the
        // path.
        nc_granule g(path, 4, 5, "number_of_lines", "pixels_per_line", true, false);
        const float half = 0.5f, ten = 10.0f, three = 3.0f, two = 2.0f;
        // Defines a variable of lines by pixels and returns its id for the attribute calls. No
        // values are written, as only the set-up at open is tested.
        auto var = [&](const char *name, nc_type type) {
            return g.b.var(g.geo, name, type, {g.ldim, g.pdim});
        };
        // The one product here with both attributes on an integer type, so the only row with a
        // slope other than 1 and an intercept other than 0.
        int v = var("scaled", NC_SHORT);
        g.b.att(g.geo, v, "scale_factor", NC_FLOAT, 1, &half);
        g.b.att(g.geo, v, "add_offset", NC_FLOAT, 1, &ten);
        const int16_t s_fill = -32767;
        g.b.att(g.geo, v, "_FillValue", NC_SHORT, 1, &s_fill);
        v = var("offset_only", NC_SHORT);  // an offset without a scale is not applied
        g.b.att(g.geo, v, "add_offset", NC_FLOAT, 1, &three);
        v = var("float_scaled", NC_FLOAT);  // floats ignore their scale attributes
        g.b.att(g.geo, v, "scale_factor", NC_FLOAT, 1, &two);
        g.b.att(g.geo, v, "add_offset", NC_FLOAT, 1, &three);
        var("int_nofill", NC_INT);
        v = var("int_fill", NC_INT);
        // 0x12345 is 74565, too large for int16_t; 74565 - 65536 = 9029, which is the 0x2345 in
        // the table.
        const int32_t i_fill = 0x12345;  // cut to its low 16 bits
        g.b.att(g.geo, v, "_FillValue", NC_INT, 1, &i_fill);
        v = var("byte_fill", NC_BYTE);
        // Widening keeps the sign, so -5 stays -5 in 16 bits.
        const int8_t b_fill = -5;
        g.b.att(g.geo, v, "_FillValue", NC_BYTE, 1, &b_fill);
        var("byte_nofill", NC_BYTE);
        v = var("ubyte_fill", NC_UBYTE);
        // Read as a signed byte, 200 would become -56; the table expects 200.
        const uint8_t u_fill = 200;  // widened without a sign
        g.b.att(g.geo, v, "_FillValue", NC_UBYTE, 1, &u_fill);
        var("ubyte_nofill", NC_UBYTE);
        var("short_nofill", NC_SHORT);
        v = var("ushort_fill", NC_USHORT);
        // The same 16 bits read as int16_t give 65535 - 65536 = -1, the value in the table. The
        // fill value is still set although this type has no conversion of its own.
        const uint16_t us_fill = 65535;
        g.b.att(g.geo, v, "_FillValue", NC_USHORT, 1, &us_fill);
        // Decoded as signed bytes, yet it gets -32768 and not the default fill of a byte.
        var("char_nofill", NC_CHAR);
        var("double_product", NC_DOUBLE);
    }
    // Without "_FillValue" an integer product takes the netCDF default fill
    // of its type where 16 bits can hold it; int and char take -32768.
    const std::vector<expected_product> table = {
        {"scaled", 0.5f, 10.0f, -32767, l2::CONV_INT16},
        {"offset_only", 1.0f, 0.0f, NC_FILL_SHORT, l2::CONV_INT16},
        {"float_scaled", 1.0f, 0.0f, -32768, l2::CONV_FLOAT32},
        {"int_nofill", 1.0f, 0.0f, -32768, l2::CONV_INT32},
        {"int_fill", 1.0f, 0.0f, 0x2345, l2::CONV_INT32},
        {"byte_fill", 1.0f, 0.0f, -5, l2::CONV_INT8},
        {"byte_nofill", 1.0f, 0.0f, NC_FILL_BYTE, l2::CONV_INT8},
        {"ubyte_fill", 1.0f, 0.0f, 200, l2::CONV_UINT8},
        {"ubyte_nofill", 1.0f, 0.0f, NC_FILL_UBYTE, l2::CONV_UINT8},
        {"short_nofill", 1.0f, 0.0f, NC_FILL_SHORT, l2::CONV_INT16},
        {"ushort_fill", 1.0f, 0.0f, -1, l2::CONV_UNKNOWN_NC},
        {"char_nofill", 1.0f, 0.0f, -32768, l2::CONV_INT8},
        {"double_product", 1.0f, 0.0f, -32768, l2::CONV_UNKNOWN_NC},
    };
    l2prod_struct *l2 = fresh_record();
    ASSERT_EQ(open_l2(path.c_str(), list_of(table).c_str(), l2), 0);
    expect_products(l2, table);
    // Rows 0 and 12 are the first and last of the table. The type in the file is kept even for the
    // double, whose conversion is CONV_UNKNOWN_NC.
    EXPECT_EQ(l2test::slot_of(l2->file_index)->prod[0].prodtype, NC_SHORT);
    EXPECT_EQ(l2test::slot_of(l2->file_index)->prod[12].prodtype, NC_DOUBLE);
}

TEST(ProductSetup, HdfSlopeInterceptAndBadValueDefaults) {
    temp_dir dir;
    const std::string path = dir.file("products.hdf");
    {
        // As in the netCDF test, the block ends the writer's life before the file is opened.
        hdf_granule g(path, 4, 5, true, false);
        int32_t s = g.product("zero_slope", HDF_INT16);
        const float zero = 0.0f, four = 4.0f, bad_unscaled = -2.0f;
        // A slope of 0 would turn every stored value into the intercept. The table expects 1 in
        // its place, with the intercept of 4 kept.
        g.h.att(s, "slope", HDF_FLOAT32, 1, &zero);
        g.h.att(s, "intercept", HDF_FLOAT32, 1, &four);
        g.product("no_attributes", HDF_INT16);
        s = g.product("wide_attributes", HDF_INT32);
        const double slope = 0.25;  // a double slope and an array of bad values
        // The first element, -999, is the one expected; the other nine are distinct, so picking a
        // wrong one would show.
        const int16_t bad[10] = {-999, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        g.h.att(s, "slope", HDF_FLOAT64, 1, &slope);
        g.h.att(s, "bad_value_scaled", HDF_INT16, 10, bad);
        g.h.att(s, "bad_value_unscaled", HDF_FLOAT32, 1, &bad_unscaled);
        // Without bad_value_scaled, bytes get -32768 like every other HDF4 type here. The netCDF
        // rule of a default fill for each type does not apply.
        g.product("bytes", HDF_UINT8);
        g.product("signed_bytes", HDF_INT8);
        g.product("floats", HDF_FLOAT32);
        g.product("unsigned_shorts", HDF_UINT16);  // not decoded: NaN, never stale memory
        g.product("doubles", HDF_FLOAT64);
        g.product("text", l2test::HDF_CHAR8);  // text, unlike netCDF's, is not decoded as bytes
    }
    const std::vector<expected_product> table = {
        {"zero_slope", 1.0f, 4.0f, -32768, l2::CONV_INT16},
        {"no_attributes", 1.0f, 0.0f, -32768, l2::CONV_INT16},
        {"wide_attributes", 0.25f, 0.0f, -999, l2::CONV_INT32},
        {"bytes", 1.0f, 0.0f, -32768, l2::CONV_UINT8},
        {"signed_bytes", 1.0f, 0.0f, -32768, l2::CONV_INT8},
        {"floats", 1.0f, 0.0f, -32768, l2::CONV_FLOAT32},
        {"unsigned_shorts", 1.0f, 0.0f, -32768, l2::CONV_NAN},
        {"doubles", 1.0f, 0.0f, -32768, l2::CONV_NAN},
        {"text", 1.0f, 0.0f, -32768, l2::CONV_NAN},
    };
    l2prod_struct *l2 = fresh_record();
    ASSERT_EQ(open_l2(path.c_str(), list_of(table).c_str(), l2), 0);
    expect_products(l2, table);
    // Product 0 has no bad_value_unscaled and gets the default of -1.0e30; product 2 carries the
    // attribute with -2.
    EXPECT_EQ(l2->bad_value_unscaled[0], -1.0e30f);
    EXPECT_EQ(l2->bad_value_unscaled[2], -2.0f);
}

TEST(ProductSetup, ValuesPerPixelAndScratchBuffer) {
    temp_dir dir;
    const std::string wide = dir.file("wide.nc");
    {
        // One product of 3 values per pixel on lines of 1000 pixels.
        nc_granule g(wide, 2, 1000);
        // Rrs gets its 3 values per pixel from this dimension. The size of 4 for "other" below is
        // deliberately different, so a count taken from the wrong dimension would show.
        g.b.dim("bands_per_pixel", 3);
        g.b.dim("other", 4);
        g.b.var(g.geo, "Rrs", NC_SHORT, {g.ldim, g.pdim, "bands_per_pixel"});
        g.b.var(g.geo, "odd", NC_SHORT, {g.ldim, g.pdim, "other"});
    }
    l2prod_struct *a = fresh_record();
    ASSERT_EQ(open_l2(full_nc.c_str(), "Rrs,Kd,chlor_a", a), 0);
    EXPECT_EQ(std::vector<int32_t>(a->values_per_pixel, a->values_per_pixel + 3),
              (std::vector<int32_t>{3, 2, 1}));
    // 5 pixels of 3 values at 8 bytes each make 120 bytes. This is a lower bound because the
    // buffer is shared by all files of the process and may already be larger.
    EXPECT_GE(l2test::reader_state().databufSize, 5 * 3 * 8);
    for (int i = 0; i < 3; ++i) EXPECT_NE(a->product_data[i], nullptr);

    l2prod_struct *b = fresh_record();
    ASSERT_EQ(open_l2(wide.c_str(), "Rrs,odd", b), 0);
    EXPECT_EQ(b->values_per_pixel[0], 3);
    EXPECT_EQ(b->values_per_pixel[1], 1);  // a third dimension of neither count
    // 1000 pixels x 3 values x 8 bytes = 24000. The exact match needs a process in which no wider
    // file was opened before.
    EXPECT_EQ(l2test::reader_state().databufSize, 24000);
    // Kept so that the checks after the next open can tell an untouched buffer from a new one of
    // equal size.
    unsigned char *buffer = l2test::reader_state().databuf;

    // A narrower file never shrinks the shared buffer.
    l2prod_struct *c = fresh_record();
    ASSERT_EQ(open_l2(full_nc.c_str(), "chlor_a", c), 0);
    EXPECT_EQ(l2test::reader_state().databufSize, 24000);
    EXPECT_EQ(l2test::reader_state().databuf, buffer);
}

TEST(ProductSetup, ProductCachesFollowTheLongestList) {
    l2prod_struct *a = fresh_record(), *b = fresh_record(), *c = fresh_record();
    ASSERT_EQ(open_l2(full_nc.c_str(), "chlor_a,sst", a), 0);
    // An exact 2 needs a reader state that no longer list has touched, since a shorter list leaves
    // the count as it is.
    EXPECT_EQ(l2test::reader_state().cache_nprod, 2);
    ASSERT_NE(l2test::reader_state().cache_l2_data, nullptr);
    for (int i = 0; i < 2; ++i) {
        // A first_row of -1 marks an empty cache, and a capacity of 0 shows that opening a file
        // reserves no rows yet.
        EXPECT_EQ(l2test::reader_state().cache_l2_data[i]->first_row, -1);
        EXPECT_EQ(l2test::reader_state().cache_l2_data[i]->capacity, 0);
    }
    // Points to the reader's own array, not to a copy, so the next line marks row 0 as held
    // without reading any data.
    rowgroup_cache **two = l2test::reader_state().cache_l2_data;
    two[0]->first_row = two[0]->last_row = 0;  // a cache that holds a row ...

    ASSERT_EQ(open_l2(full_nc.c_str(), "chlor_a", b), 0);  // ... is kept by a shorter list
    // The same pointer shows that the array was not replaced, and first_row still at 0 shows that
    // its contents were not reset.
    EXPECT_EQ(l2test::reader_state().cache_l2_data, two);
    EXPECT_EQ(l2test::reader_state().cache_nprod, 2);
    EXPECT_EQ(two[0]->first_row, 0);

    ASSERT_EQ(open_l2(full_nc.c_str(), "chlor_a,sst,Rrs", c), 0);  // and replaced by a longer one
    EXPECT_EQ(l2test::reader_state().cache_nprod, 3);
    // All three caches are empty again, including the one marked by hand. The pointer two is not
    // used from here on, as its array has been replaced.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(l2test::reader_state().cache_l2_data[i]->first_row, -1);
}

namespace {

// Navigation data sets of a netCDF granule without full geolocation; the
// control-point dimension lets the file fall back to control points.
void nc_navigation(const std::string &path, bool subsampling, nc_type orb_type) {
    // The final false leaves out the full longitude and latitude, so that scheme cannot be chosen
    // and the variables added below decide.
    nc_granule g(path, 4, 5, "number_of_lines", "pixels_per_line", false);
    g.b.dim("pixel_control_points", 3);
    g.b.dim("three", 3);
    g.b.dim("six", 6);
    // The type is a parameter so that one case can store doubles here; the other navigation
    // variables are floats in every case.
    g.b.var(g.nav, "orb_vec", orb_type, {g.ldim, "three"});
    g.b.var(g.nav, "sen_mat", NC_FLOAT, {g.ldim, "three", "three"});
    g.b.var(g.nav, "scan_ell", NC_FLOAT, {g.ldim, "six"});
    g.b.var(g.nav, "sun_ref", NC_FLOAT, {g.ldim, "three"});
    g.b.var(g.nav, "att_ang", NC_FLOAT, {g.ldim, "three"});
    const int32_t start = 1, step = 1;
    // The start number is written in every case, so a file without the subsampling step lacks just
    // that one attribute.
    g.b.att(g.b.root(), NC_GLOBAL, "LAC Pixel Start Number", NC_INT, 1, &start);
    if (subsampling) g.b.att(g.b.root(), NC_GLOBAL, "LAC Pixel Subsampling", NC_INT, 1, &step);
    // What the file falls back on when the navigation cannot serve.
    const int32_t cols[3] = {1, 3, 5};
    g.b.var(g.nav, "longitude", NC_FLOAT, {g.ldim, "pixel_control_points"});
    g.b.var(g.nav, "latitude", NC_FLOAT, {g.ldim, "pixel_control_points"});
    g.b.var(g.nav, "cntl_pt_cols", NC_INT, {"pixel_control_points"}, cols);
}

// Columns count from 1: on a line of 5 pixels these are the first, the middle and the last.
const int32_t cntl_columns[3] = {1, 3, 5};

// Reaches control points directly, with no navigation data to try first, unlike the fallback files
// of nc_navigation.
void nc_control_points(const std::string &path) {
    nc_granule g(path, 4, 5, "number_of_lines", "pixels_per_line", false);
    g.b.dim("pixel_control_points", 3);
    g.b.var(g.nav, "longitude", NC_FLOAT, {g.ldim, "pixel_control_points"});
    g.b.var(g.nav, "latitude", NC_FLOAT, {g.ldim, "pixel_control_points"});
    g.b.var(g.nav, "cntl_pt_cols", NC_INT, {"pixel_control_points"}, cntl_columns);
}

// The HDF4 counterpart of nc_control_points. The number of points is given by a global attribute
// here, where netCDF has a dimension, and it must agree with the 3 columns of the data sets.
void hdf_control_points(const std::string &path) {
    hdf_granule g(path, 4, 5, false);
    const int32_t n = 3;
    g.h.global_att("Number of Pixel Control Points", HDF_INT32, 1, &n);
    g.h.sds("longitude", HDF_FLOAT32, {4, 3});
    g.h.sds("latitude", HDF_FLOAT32, {4, 3});
    g.h.sds("cntl_pt_cols", HDF_INT32, {3}, cntl_columns);
}

void hdf_navigation(const std::string &path) {
    l2test::granule g;
    g.hdf4 = true;
    g.pixels = 5;
    g.scheme = l2test::geoloc::navigation;
    // A step of 2, unlike the 1 in nc_navigation, so the two navigation files do not share a step.
    g.pixel_step = 2;
    l2test::write_granule(path, g);
}

}  // namespace

TEST(GeolocationSetup, SchemesOfBothFormats) {
    temp_dir dir;
    struct scheme_case {
        const char *name;
        // Takes lambdas as well as plain functions; the lambdas fix the extra arguments of
        // nc_navigation.
        std::function<void(const std::string &)> write;
        int32_t mode;
    };
    const scheme_case cases[] = {
        {"full.nc", [](const std::string &p) { nc_granule g(p); }, L2_GEOLOC_FULL},
        {"nav.nc", [](const std::string &p) { nc_navigation(p, true, NC_FLOAT); }, L2_GEOLOC_NAVIGATION},
        {"nav_no_step.nc", [](const std::string &p) { nc_navigation(p, false, NC_FLOAT); },
         L2_GEOLOC_CONTROL},
        // Rows of doubles would overrun the float navigation table.
        {"nav_double.nc", [](const std::string &p) { nc_navigation(p, true, NC_DOUBLE); }, L2_GEOLOC_CONTROL},
        {"cntl.nc", nc_control_points, L2_GEOLOC_CONTROL},
        {"full.hdf", [](const std::string &p) { hdf_granule g(p); }, L2_GEOLOC_FULL},
        {"cntl.hdf", hdf_control_points, L2_GEOLOC_CONTROL},
        {"nav.hdf", hdf_navigation, L2_GEOLOC_NAVIGATION},
    };
    // All files are opened in one process, so reader state carries over from case to case. Every
    // control-point file here has 3 points because a differing count would end the process. The
    // names must differ too, as the directory is shared.
    for (const scheme_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        c.write(path);
        l2prod_struct *l2 = fresh_record();
        ASSERT_EQ(open_l2(path.c_str(), "chlor_a", l2), 0);
        const int32_t f = l2->file_index;
        EXPECT_EQ(l2->geoloc_mode, c.mode);
        // No handle to the column data set is left after the open in any scheme; with control
        // points, the values are already in cntl_cols by then.
        EXPECT_EQ(l2test::slot_of(f)->ds_id_ll[l2::LL_CNTL_COLS].sid, -1);
        if (c.mode == L2_GEOLOC_NAVIGATION) {
            // The record's row pointers lead into the reader's shared tables, not to storage of
            // the record's own.
            for (int k = 0; k < 6; ++k) EXPECT_EQ(l2->nav_rows[k], l2test::reader_state().geonav[k]);
            for (int k = 0; k < 4; ++k) EXPECT_NE(l2test::slot_of(f)->ds_id_geonav[k].sid, -1) << k;
            // nc_navigation writes five navigation data sets, but only four handles are held; this
            // entry stays at -1.
            EXPECT_EQ(l2test::slot_of(f)->ds_id_geonav[l2::NAV_UNUSED].sid, -1);
            EXPECT_EQ(l2test::slot_of(f)->nsta, 1);
            // The step differs between the two navigation files, so the check is only that it was
            // set.
            EXPECT_NE(l2test::slot_of(f)->ninc, -1);
            EXPECT_EQ(l2->cntl_cols, nullptr);
        } else if (c.mode == L2_GEOLOC_CONTROL) {
            EXPECT_EQ(l2test::reader_state().n_cntl_pnts, 3);
            EXPECT_EQ(l2test::reader_state().prev_n_cntl_pnts, 3);
            ASSERT_NE(l2->cntl_cols, nullptr);
            ASSERT_NE(l2->cntl_lon, nullptr);
            ASSERT_NE(l2->cntl_lat, nullptr);
            ASSERT_NE(l2->cntl_spline_work, nullptr);
            ASSERT_NE(l2->cntl_cols_work, nullptr);
            // The file stores the columns as 32-bit integers and the record holds them as floats,
            // so 1, 3, 5 must come back as 1.0, 3.0, 5.0.
            const std::vector<float> cols(l2->cntl_cols, l2->cntl_cols + 3);
            EXPECT_EQ(cols, (std::vector<float>{1.0f, 3.0f, 5.0f}));
        } else {
            EXPECT_EQ(l2->cntl_cols, nullptr);
        }
    }
}

TEST(ProductSetup, AfterAMapperSetUpEachProductIsOneSlice) {
    std::string list = "Kd_490,Rrs_443,chlor_a";
    std::vector<std::string> requested;
    // Must come before the open. It fills requested with the names to ask for, which are then
    // joined into the list that open_l2 takes.
    set_mapper(full_nc, list, requested);
    std::string joined;
    for (const std::string &name : requested) joined += (joined.empty() ? "" : ",") + name;

    l2prod_struct *l2 = fresh_record();
    ASSERT_EQ(open_l2(full_nc.c_str(), joined.c_str(), l2), 0);
    const int32_t f = l2->file_index;
    struct slice_case {
        const char *name, *var;
        int32_t start;
    };
    // Slices count from 0: Kd_490 is the second value of Kd and Rrs_443 the second of Rrs. A
    // product without a third dimension starts at 0 and keeps its own name.
    const slice_case cases[] = {{"Kd_490", "Kd", 1}, {"Rrs_443", "Rrs", 1}, {"chlor_a", "chlor_a", 0}};
    for (const slice_case &c : cases) {
        // Looked up by name, so the test does not depend on the order in which the mapper returned
        // the products.
        const int32_t i = findprod(l2, c.name);
        ASSERT_NE(i, -1) << c.name;
        EXPECT_STREQ(l2test::slot_of(f)->prod[i].plan.varname, c.var);
        EXPECT_EQ(l2test::slot_of(f)->prod[i].plan.slice_start, c.start) << c.name;
        // Opened whole, Rrs has 3 values per pixel and Kd has 2; as a slice each has 1.
        EXPECT_EQ(l2->values_per_pixel[i], 1) << c.name;
    }
    // Flags were never declared in use: no flag registry, buffer or names.
    EXPECT_FALSE(l2test::reader_state().flags_handled);
    EXPECT_EQ(l2->l2_flags, nullptr);
    EXPECT_EQ(l2->flag_names, nullptr);
}
