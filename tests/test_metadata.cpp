// Granule metadata of netCDF4 and HDF4 granules, and its release.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "child.h"
#include "hdf4_builder.h"
#include "readL2scan.h"
#include "test_support.h"

namespace {

// Checks what readL2meta stores in a granule_meta_struct for netCDF4 and HDF4 granules, and that
// freeL2meta accepts the result. The fixture presets a record, opens a granule to get a file
// index, and hands both to readL2meta. The netCDF4 input comes from prepared files, while the HDF4
// input is written into a temporary directory by the test itself. The preset values tell an item
// that was read from one that the reader left alone. Records opened through the fixture stay
// registered with it, and it closes and frees them after the test body.
const std::string kFixtures = L2_FIXTURE_DIR;
// Long enough that a reader copying text through a small fixed buffer would return a shortened
// string and fail the exact comparison in Hdf4EveryItem.
const std::string kLongText(5000, 'L');

// googletest builds a new fixture object for each test, so the directory, the preset record and
// the list of opened granules are not shared between tests. Granules opened through open() belong
// to records_. Text read into meta_ is released by the test itself with freeL2meta, because
// TearDown does not touch meta_.
class Metadata : public testing::Test {
   protected:
    void SetUp() override {
        // Sentinels in every numeric item, so that untouched items show.
        std::memset(&meta_, 0, sizeof meta_);
        // These presets differ from the values the tests expect to be read, so an untouched item
        // cannot pass for a read one. The memset has to come first, since it would wipe them; it
        // also leaves the text pointers null.
        meta_.orbit_number = meta_.pixel_start = meta_.pixel_subsampling = -777;
        meta_.filled_scan_lines = meta_.n_flag_percentages = -777;
        for (float &v : meta_.flag_percentages) v = -7.0f;
        for (float *v : {&meta_.north_latitude, &meta_.south_latitude, &meta_.west_longitude,
                         &meta_.east_longitude, &meta_.start_center_latitude, &meta_.start_center_longitude,
                         &meta_.end_center_latitude, &meta_.end_center_longitude, &meta_.node_longitude})
            *v = -777.0f;
        // A static array does not come from the heap, so a reader that tried to free the old
        // pointer would be misusing free, which usually aborts the test.
        static char stale[] = "stale";
        meta_.spare_text = stale;  // readL2meta sets it absent without releasing it
    }
    void TearDown() override {
        // Runs after a failed ASSERT too. The order matters: closeL2 and freeL2 both still work on
        // the record, so delete comes last.
        for (l2prod_struct *r : records_) {
            closeL2(r, r->file_index);
            freeL2(r);
            delete r;
        }
    }

    // Opens path as a fresh record and returns its file index.
    int32_t open(const std::string &path, const char *products = "chlor_a") {
        // The parentheses zero the record, so openL2 starts from null pointers and zero counts. It
        // is registered before the open, so TearDown covers it however the test goes on.
        auto *r = new l2prod_struct();
        records_.push_back(r);
        openL2(path.c_str(), products, r);
        return r->file_index;
    }

    // An HDF4 granule of 2 lines x 3 pixels with "chlor_a" and full
    // geolocation; `attrs` adds its global attributes.
    std::string hdf4(const std::string &name, const std::function<void(l2test::hdf4_builder &)> &attrs) {
        const std::string path = dir_ + "/" + name + ".hdf";
        l2test::hdf4_builder b(path);
        const int32_t lines = 2, pixels = 3;
        b.global_att("Number of Scan Lines", HDF_INT32, 1, &lines);
        b.global_att("Pixels per Scan Line", HDF_INT32, 1, &pixels);
        const float v[6] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
        const float lon[6] = {-70.0f, -69.9f, -69.8f, -70.0f, -69.9f, -69.8f};
        const float lat[6] = {40.0f, 40.0f, 40.0f, 39.9f, 39.9f, 39.9f};
        const int32_t s = b.sds("chlor_a", HDF_FLOAT32, {2, 3}, v);
        b.att_text(s, "units", "mg m^-3");
        b.sds("longitude", HDF_FLOAT32, {2, 3}, lon);
        b.sds("latitude", HDF_FLOAT32, {2, 3}, lat);
        // The caller's attributes have to be added while the builder is still open, hence before
        // close().
        attrs(b);
        b.close();
        return path;
    }

    std::string hdf4_full() {
        return hdf4("full", [](l2test::hdf4_builder &b) {
            b.global_att_text("Title", "HDF4 granule");
            b.global_att_text("Input Files", "S1.L1A");
            b.global_att_text("source", "root source, not read when Input Files exists");
            b.global_att_text("Data Center", "Goddard");
            const int32_t filled = 2;
            b.global_att("Filled Scan Lines", HDF_INT32, 1, &filled);
            const float pct[5] = {0.0f, 1.25f, 50.0f, 99.5f, 100.0f};
            b.global_att("Flag Percentages", HDF_FLOAT32, 5, pct);
            b.global_att_text("Node Crossing Time", "20240102 03:06:00");
            b.global_att_text("Start Node", "Ascending");
            b.global_att_text("End Node", "Descending");
            b.global_att_text("Mission", "Aqua");
            b.global_att_text("Sensor Name", "MODISA");
            b.global_att_text("Mission Characteristics", "Nominal orbit");
            b.global_att_text("Sensor Characteristics", kLongText);
            const int32_t orbit = 4711;
            b.global_att("Orbit Number", HDF_INT32, 1, &orbit);
            const char *names[] = {"Northernmost Latitude", "Southernmost Latitude", "Westernmost Longitude",
                                   "Easternmost Longitude", "Start Center Latitude", "Start Center Longitude",
                                   "End Center Latitude",   "End Center Longitude",  "Orbit Node Longitude"};
            // Each item gets a number of its own, 10 to 18 in the order of names, so two swapped
            // items would be noticed: k = 5 stores 15 for "Start Center Longitude". Hdf4EveryItem
            // lists the record's fields in the same order, and both lists must change together.
            for (int k = 0; k < 9; ++k) {
                const float value = 10.0f + static_cast<float>(k);
                b.global_att(names[k], HDF_FLOAT32, 1, &value);
            }
            const int32_t start = 5, step = 4;
            b.global_att("LAC Pixel Start Number", HDF_INT32, 1, &start);
            b.global_att("LAC Pixel Subsampling", HDF_INT32, 1, &step);
        });
    }

    // Leaves out "Input Files", "Mission" and the pixel attributes, so the tests can see the
    // fallback to "source" and the items that stay as they were.
    std::string hdf4_unknown_sensor() {
        return hdf4("unknown", [](l2test::hdf4_builder &b) {
            b.global_att_text("Title", "Unknown sensor");
            b.global_att_text("Sensor Name", "HAL9000");
            b.global_att_text("source", "from source");
            const int16_t filled[2] = {9, 3};  // a wider record type: first value, converted
            b.global_att("Filled Scan Lines", HDF_INT16, 2, filled);
            // Stored as 64-bit and longer than the record's table, which exercises both the
            // conversion to float and the cut at L2_MAX_FLAG_PCT. Multiples of 0.25 up to 24.75
            // are exact in both types, so the conversion loses nothing.
            std::vector<double> pct(100);
            for (int k = 0; k < 100; ++k) pct[k] = k * 0.25;
            b.global_att("Flag Percentages", HDF_FLOAT64, 100, pct.data());
        });
    }

    const l2test::temp_dir tmp_;
    // Members are initialised in the order of declaration, so tmp_ must stay above dir_, which
    // reads its path.
    const std::string dir_ = tmp_.path();
    granule_meta_struct meta_;
    std::vector<l2prod_struct *> records_;
};

TEST_F(Metadata, NetcdfEveryItem) {
    const int32_t f = open(kFixtures + "/meta_nc_full.nc");
    ASSERT_EQ(readL2meta(&meta_, f), 0);
    EXPECT_STREQ(meta_.title, "Full granule");
    EXPECT_STREQ(meta_.data_center, "Ocean Data Center");
    EXPECT_STREQ(meta_.mission, "Aqua");
    EXPECT_STREQ(meta_.mission_characteristics, "Nominal orbit: 705 km");
    EXPECT_STREQ(meta_.sensor_name, "MODISA");
    EXPECT_STREQ(meta_.instrument_name, "MODIS");
    EXPECT_STREQ(meta_.sensor_characteristics, "Number of bands: 36");
    EXPECT_STREQ(meta_.input_files, "a.L1B, b.L1B");
    EXPECT_EQ(meta_.spare_text, nullptr);
    EXPECT_STREQ(meta_.node_crossing_time, "2024-01-02T03:06:00.000Z");
    EXPECT_STREQ(meta_.start_node, "Ascending");
    EXPECT_STREQ(meta_.end_node, "Descending");
    EXPECT_EQ(meta_.orbit_number, 12345);
    EXPECT_EQ(meta_.pixel_start, 1);
    EXPECT_EQ(meta_.pixel_subsampling, 2);  // stored as short
    EXPECT_EQ(meta_.filled_scan_lines, 2);  // stored as two int64 values
    // 100 values stored: the record keeps the first ones it has room for.
    ASSERT_EQ(meta_.n_flag_percentages, L2_MAX_FLAG_PCT);
    for (int k = 0; k < L2_MAX_FLAG_PCT; ++k) EXPECT_FLOAT_EQ(meta_.flag_percentages[k], k + 0.5f) << k;
    EXPECT_FLOAT_EQ(meta_.north_latitude, 40.25f);  // stored as double
    EXPECT_FLOAT_EQ(meta_.south_latitude, 39.5f);
    EXPECT_FLOAT_EQ(meta_.west_longitude, -70.5f);
    EXPECT_FLOAT_EQ(meta_.east_longitude, -69.25f);
    EXPECT_FLOAT_EQ(meta_.start_center_latitude, 40.125f);
    EXPECT_FLOAT_EQ(meta_.start_center_longitude, -69.875f);
    EXPECT_FLOAT_EQ(meta_.end_center_latitude, 39.625f);
    EXPECT_FLOAT_EQ(meta_.end_center_longitude, -69.75f);
    EXPECT_FLOAT_EQ(meta_.node_longitude, -81.5f);
    EXPECT_EQ(freeL2meta(&meta_), 0);
}

// Absent text ends up as a null pointer, while an absent number keeps whatever the caller had
// there. A caller must therefore preset the numbers to recognise a missing one: orbit_number is
// still -777 after a successful read.
TEST_F(Metadata, NetcdfAbsentItemsStayAbsentOrUnchanged) {
    const int32_t f = open(kFixtures + "/meta_nc_sparse.nc");
    ASSERT_EQ(readL2meta(&meta_, f), 0);
    EXPECT_STREQ(meta_.title, "Sparse granule");
    EXPECT_STREQ(meta_.instrument_name, "MODIS");
    EXPECT_EQ(meta_.mission, nullptr);
    EXPECT_STREQ(meta_.sensor_name, "MODIS");  // looked up without a platform
    // These pointers were null before the read, except spare_text, which pointed at the stale
    // text. Its null shows that the reader wrote to it.
    for (char *text : {meta_.data_center, meta_.mission_characteristics, meta_.sensor_characteristics,
                       meta_.spare_text, meta_.node_crossing_time, meta_.start_node, meta_.end_node})
        EXPECT_EQ(text, nullptr);
    for (int32_t v : {meta_.orbit_number, meta_.pixel_start, meta_.pixel_subsampling, meta_.filled_scan_lines,
                      meta_.n_flag_percentages})
        EXPECT_EQ(v, -777);
    EXPECT_FLOAT_EQ(meta_.flag_percentages[0], -7.0f);
    for (float v : {meta_.north_latitude, meta_.south_latitude, meta_.west_longitude, meta_.east_longitude,
                    meta_.start_center_latitude, meta_.start_center_longitude, meta_.end_center_latitude,
                    meta_.end_center_longitude, meta_.node_longitude})
        EXPECT_FLOAT_EQ(v, -777.0f);
    EXPECT_EQ(freeL2meta(&meta_), 0);
}

TEST_F(Metadata, Hdf4EveryItem) {
    const int32_t f = open(hdf4_full());
    ASSERT_EQ(readL2meta(&meta_, f), 0);
    EXPECT_STREQ(meta_.title, "HDF4 granule");
    EXPECT_STREQ(meta_.data_center, "Goddard");
    EXPECT_STREQ(meta_.mission, "Aqua");
    EXPECT_STREQ(meta_.mission_characteristics, "Nominal orbit");
    EXPECT_STREQ(meta_.sensor_name, "MODISA");
    EXPECT_STREQ(meta_.instrument_name, "MODIS");  // derived from the sensor name
    EXPECT_EQ(std::string(meta_.sensor_characteristics), kLongText);
    EXPECT_STREQ(meta_.input_files, "S1.L1A");
    EXPECT_EQ(meta_.spare_text, nullptr);
    EXPECT_STREQ(meta_.node_crossing_time, "20240102 03:06:00");
    EXPECT_STREQ(meta_.start_node, "Ascending");
    EXPECT_STREQ(meta_.end_node, "Descending");
    EXPECT_EQ(meta_.orbit_number, 4711);
    EXPECT_EQ(meta_.pixel_start, 5);
    EXPECT_EQ(meta_.pixel_subsampling, 4);
    EXPECT_EQ(meta_.filled_scan_lines, 2);
    ASSERT_EQ(meta_.n_flag_percentages, 5);
    const float pct[5] = {0.0f, 1.25f, 50.0f, 99.5f, 100.0f};
    for (int k = 0; k < 5; ++k) EXPECT_FLOAT_EQ(meta_.flag_percentages[k], pct[k]);
    // Only the five stored values are written, so index 5 keeps its preset. Entries from
    // n_flag_percentages onwards say nothing about the granule.
    EXPECT_FLOAT_EQ(meta_.flag_percentages[5], -7.0f);
    const float *values[] = {
        &meta_.north_latitude,      &meta_.south_latitude,        &meta_.west_longitude,
        &meta_.east_longitude,      &meta_.start_center_latitude, &meta_.start_center_longitude,
        &meta_.end_center_latitude, &meta_.end_center_longitude,  &meta_.node_longitude};
    for (int k = 0; k < 9; ++k) EXPECT_FLOAT_EQ(*values[k], 10.0f + k) << k;
    EXPECT_EQ(freeL2meta(&meta_), 0);
}

// An unrecognised sensor name is not an error: the read returns 0 and keeps the name, and only the
// instrument derived from it is null.
TEST_F(Metadata, Hdf4UnknownSensorHasNoInstrument) {
    const int32_t f = open(hdf4_unknown_sensor());
    ASSERT_EQ(readL2meta(&meta_, f), 0);
    EXPECT_STREQ(meta_.sensor_name, "HAL9000");
    EXPECT_EQ(meta_.instrument_name, nullptr);
    EXPECT_EQ(meta_.mission, nullptr);
    EXPECT_EQ(meta_.filled_scan_lines, 9);
    ASSERT_EQ(meta_.n_flag_percentages, L2_MAX_FLAG_PCT);
    for (int k = 0; k < L2_MAX_FLAG_PCT; ++k) EXPECT_FLOAT_EQ(meta_.flag_percentages[k], k * 0.25f) << k;
    EXPECT_EQ(meta_.pixel_start, -777);
    EXPECT_EQ(freeL2meta(&meta_), 0);
}

// Where the input-file list comes from in each format.
TEST_F(Metadata, InputFilesByFormat) {
    struct input_case {
        std::string path;
        const char *expected;  // nullptr: absent
        const char *products = "chlor_a";
    };
    const input_case cases[] = {
        {kFixtures + "/meta_nc_full.nc", "a.L1B, b.L1B"},         // "input_sources" before "source"
        {kFixtures + "/meta_nc_sparse.nc", "processing source"},  // "source" of processing_control
        {kFixtures + "/meta_nc_rootsource.nc", nullptr},          // a root "source" is not looked at
        {kFixtures + "/meta_units.nc", nullptr, "chl"},           // no "processing_control" group
        {hdf4_full(), "S1.L1A"},                                  // "Input Files" before "source"
        {hdf4_unknown_sensor(), "from source"},                   // root "source"
    };
    for (const input_case &c : cases) {
        SCOPED_TRACE(c.path);
        // A zeroed record for each case keeps the text of the previous case from satisfying this
        // one. The text is freed at the end of the round, while the granule stays open until
        // TearDown.
        granule_meta_struct m{};
        ASSERT_EQ(readL2meta(&m, open(c.path, c.products)), 0);
        if (c.expected == nullptr)
            EXPECT_EQ(m.input_files, nullptr);
        else
            EXPECT_STREQ(m.input_files, c.expected);
        freeL2meta(&m);
    }
}

TEST_F(Metadata, MissingTitleEndsTheProcess) {
    struct title_case {
        std::string path;
        const char *message;
    };
    // Attribute names are matched by case: netCDF4 granules need "title" and HDF4 granules
    // "Title", so the lower-case name in the HDF4 granule counts as missing.
    const title_case cases[] = {
        {kFixtures + "/meta_nc_notitle.nc", "Error - Could not find global attribute \"title\" in file: 0\n"},
        {hdf4("notitle",
              [](l2test::hdf4_builder &b) { b.global_att_text("title", "wrong spelling for HDF4"); }),
         "Error - Could not find global attribute \"Title\" in file: 0\n"},
    };
    for (const title_case &c : cases) {
        SCOPED_TRACE(c.path);
        // A missing title makes readL2meta end the process instead of returning an error, so the
        // call runs in a child and is judged by its exit status and output.
        const l2test::child_result r = l2test::run_in_child([&] {
            l2prod_struct rec{};
            openL2(c.path.c_str(), "chlor_a", &rec);
            granule_meta_struct m{};
            readL2meta(&m, rec.file_index);
        });
        EXPECT_TRUE(r.exited);
        // An exit status keeps only eight bits, so exit(-1) is seen as 255 too.
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.message);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Metadata, IndexWithoutAnOpenFileIsRefused) {
    // The byte comparison at the end covers pointers as well as numbers, so a refused call may not
    // even clear spare_text. The first call needs a process in which no granule has been opened,
    // or index 0 would be known.
    granule_meta_struct before = meta_;
    EXPECT_EQ(readL2meta(&meta_, 0), -1);  // no file opened yet
    const int32_t f = open(kFixtures + "/meta_nc_sparse.nc");
    // f is the newest index, so f + 1 is the first one that no open has handed out.
    EXPECT_EQ(readL2meta(&meta_, f + 1), -1);
    EXPECT_EQ(readL2meta(&meta_, -1), -1);
    EXPECT_EQ(std::memcmp(&before, &meta_, sizeof meta_), 0);
}

// Needs no fixture, because freeL2meta takes only the record and must cope with null in every text
// item.
TEST(MetadataFree, AllAbsentRecordReleasesNothing) {
    granule_meta_struct m{};
    EXPECT_EQ(freeL2meta(&m), 0);
}

}  // namespace
