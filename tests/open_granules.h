// Small granules for the open, cache and close tests, written with the
// fixture builders: a base that opens as it stands, and helpers for the
// pieces a test adds or leaves out.
#ifndef L2SWATH_TEST_OPEN_GRANULES_H
#define L2SWATH_TEST_OPEN_GRANULES_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "granule.h"
#include "hdf4_builder.h"
#include "nc_builder.h"
#include "readL2scan.h"
#include "test_support.h"

namespace opentest {

using l2test::ramp;
using l2test::temp_dir;

// Records handed out to a test, and whether each one's file is open. The
// listener below closes and releases them all at the end of each test, so
// that a leak check sees only what the library itself keeps.
struct tracked_record {
    std::unique_ptr<l2prod_struct> l2;
    bool open = false;
};

inline std::vector<tracked_record> &tracked() {
    static std::vector<tracked_record> records;
    return records;
}

inline tracked_record *find_tracked(const l2prod_struct *l2) {
    for (tracked_record &t : tracked())
        if (t.l2.get() == l2) return &t;
    return nullptr;
}

// A zero-filled record, as the caller hands it to its first open.
inline l2prod_struct *fresh_record() {
    tracked().push_back({std::make_unique<l2prod_struct>(), false});
    std::memset(tracked().back().l2.get(), 0, sizeof(l2prod_struct));
    return tracked().back().l2.get();
}

// openL2, reopenL2 and closeL2 that keep the open state of tracked records.
inline int32_t open_l2(const char *path, const char *plist, l2prod_struct *l2) {
    const int32_t status = openL2(path, plist, l2);
    if (tracked_record *t = find_tracked(l2)) t->open = true;
    return status;
}
inline int32_t reopen_l2(int32_t f, l2prod_struct *l2) {
    const int32_t status = reopenL2(f, l2);
    if (tracked_record *t = find_tracked(l2)) t->open = true;
    return status;
}
inline int32_t close_l2(l2prod_struct *l2, int32_t f) {
    const int32_t status = closeL2(l2, f);
    if (tracked_record *t = find_tracked(l2)) t->open = false;
    return status;
}

class release_records : public ::testing::EmptyTestEventListener {
   public:
    void OnTestEnd(const ::testing::TestInfo &) override {
        for (tracked_record &t : tracked()) {
            if (t.open) closeL2(t.l2.get(), t.l2->file_index);
            t.open = false;
            freeL2(t.l2.get());
        }
        tracked().clear();
        freeL2(nullptr);
        init_rowgroup_cache();
        enableL2PixelArea(0);
    }
};
// After every test: the next one starts from the library's load state, and
// the records of this one belong to a reader state that is gone then.
inline ::testing::TestEventListener *const release_records_listener = [] {
    ::testing::TestEventListener *l = new release_records;
    ::testing::UnitTest::GetInstance()->listeners().Append(l);
    return l;
}();

// The base of these granules in the shared description: the dimensions, the
// groups, the two times, full geolocation unless told otherwise (longitude
// -10, -9, ... and latitude 20, 21, ... cell by cell) and a 16-bit product
// "chlor_a" of 0, 1, ...; nothing else of the description's baseline.
inline l2test::granule open_base(bool hdf4, int lines, int pixels, bool full_geo, bool with_product) {
    l2test::granule g;
    g.hdf4 = hdf4;
    g.lines = static_cast<size_t>(lines);
    g.pixels = static_cast<size_t>(pixels);
    g.time_start = "2024-01-02T03:04:05.678Z";
    g.time_end = "2024-01-02T03:09:05.000Z";
    g.skip = {"bands_per_pixel",
              "wavelength_3d_dim",
              "title",
              "orbit_number",
              "wavelength",
              "wavelength_3d",
              "tilts",
              "year",
              "day",
              "msec",
              "mside",
              "l2_flags",
              "chlor_a",
              "header",
              "Data Type"};
    if (!full_geo) g.skip.insert({"longitude", "latitude"});
    g.position = [pixels](size_t r, int32_t column, float *lat, float *lon) {
        const float cell =
            static_cast<float>(r * static_cast<size_t>(pixels) + static_cast<size_t>(column - 1));
        *lat = 20.0f + cell;
        *lon = -10.0f + cell;
    };
    if (with_product) g.vars = {{"chlor_a", hdf4 ? HDF_INT16 : NC_SHORT, ramp<double>(g.lines * g.pixels)}};
    return g;
}

// A netCDF4 granule of that base, its builder open for what the test adds.
struct nc_granule {
    l2test::nc_builder b;
    int lines, pixels;
    std::string ldim, pdim;
    int band = -1, tilt = -1, scan = -1, geo = -1, nav = -1, proc = -1;

    explicit nc_granule(const std::string &path, int n_lines = 4, int n_pixels = 5,
                        const std::string &lines_dim = "number_of_lines",
                        const std::string &pixels_dim = "pixels_per_line", bool full_geo = true,
                        bool with_product = true)
        : b(path), lines(n_lines), pixels(n_pixels), ldim(lines_dim), pdim(pixels_dim) {
        l2test::granule g = open_base(false, lines, pixels, full_geo, with_product);
        g.lines_dim = ldim;
        g.pixels_dim = pdim;
        const l2test::nc_groups ids = l2test::write_granule(b, g);
        band = ids.band;
        tilt = ids.tilt;
        scan = ids.scan;
        geo = ids.geo;
        nav = ids.nav;
        proc = ids.proc;
    }

    size_t cells() const { return static_cast<size_t>(lines) * static_cast<size_t>(pixels); }

    // A lines x pixels product (values 0, 1, ... when data is not given).
    int product(const std::string &name, nc_type type, const void *data = nullptr) {
        if (data == nullptr) {
            const int v = b.var(geo, name, type, {ldim, pdim});
            fill(geo, v, type, cells());
            return v;
        }
        return b.var(geo, name, type, {ldim, pdim}, data);
    }

    // Writes values 0, 1, ... into variable v of `count` values.
    void fill(int grp, int v, nc_type type, size_t count) {
        std::vector<double> d = ramp<double>(count);
        std::vector<unsigned char> raw(count * 8);
        for (size_t k = 0; k < count; ++k) {
            const double x = d[k];
            switch (type) {
                case NC_BYTE:
                    reinterpret_cast<int8_t *>(raw.data())[k] = static_cast<int8_t>(x);
                    break;
                case NC_UBYTE:
                    raw[k] = static_cast<uint8_t>(x);
                    break;
                case NC_SHORT:
                    reinterpret_cast<int16_t *>(raw.data())[k] = static_cast<int16_t>(x);
                    break;
                case NC_INT:
                    reinterpret_cast<int32_t *>(raw.data())[k] = static_cast<int32_t>(x);
                    break;
                case NC_FLOAT:
                    reinterpret_cast<float *>(raw.data())[k] = static_cast<float>(x);
                    break;
                case NC_DOUBLE:
                    reinterpret_cast<double *>(raw.data())[k] = x;
                    break;
                default:
                    return;
            }
        }
        b.put(grp, v, raw.data());
    }
};

// An HDF4 granule of that base (the line and pixel counts as its header),
// its builder open for what the test adds.
struct hdf_granule {
    l2test::hdf4_builder h;
    int lines, pixels;

    explicit hdf_granule(const std::string &path, int n_lines = 4, int n_pixels = 5, bool full_geo = true,
                         bool with_product = true)
        : h(path), lines(n_lines), pixels(n_pixels) {
        l2test::write_granule(h, open_base(true, lines, pixels, full_geo, with_product));
    }

    size_t cells() const { return static_cast<size_t>(lines) * static_cast<size_t>(pixels); }

    int32_t product(const std::string &name, int32_t type) {
        std::vector<unsigned char> raw(cells() * 8);
        for (size_t k = 0; k < cells(); ++k) switch (type) {
                case HDF_INT8:
                case HDF_UINT8:
                    raw[k] = static_cast<uint8_t>(k);
                    break;
                case HDF_INT16:
                case HDF_UINT16:
                    reinterpret_cast<int16_t *>(raw.data())[k] = static_cast<int16_t>(k);
                    break;
                case HDF_INT32:
                case HDF_UINT32:
                    reinterpret_cast<int32_t *>(raw.data())[k] = static_cast<int32_t>(k);
                    break;
                case HDF_FLOAT32:
                    reinterpret_cast<float *>(raw.data())[k] = static_cast<float>(k);
                    break;
                case HDF_FLOAT64:
                    reinterpret_cast<double *>(raw.data())[k] = static_cast<double>(k);
                    break;
            }
        return h.sds(name, type, {lines, pixels}, raw.data());
    }
};

// out is "-E- <file>:<line> - <rest>" with any line number.
inline void expect_located(const std::string &out, const std::string &file, const std::string &rest) {
    const std::string prefix = "-E- " + file + ":";
    ASSERT_EQ(out.compare(0, prefix.size(), prefix), 0) << out;
    size_t p = prefix.size(), digits = 0;
    while (p < out.size() && std::isdigit(static_cast<unsigned char>(out[p]))) ++p, ++digits;
    EXPECT_GT(digits, 0u) << out;
    EXPECT_EQ(out.substr(p), " - " + rest) << out;
}

}  // namespace opentest

#endif
