// Every line of sample granules, both formats and all three geolocation
// schemes, with and without row marks, against the values the writer stored
// decoded by the same rules; and many granules in one process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dataset_access.h"
#include "readL2scan.h"
#include "sample_writer.h"
#include "test_support.h"

namespace {

using l2sample::format;
using l2sample::geolocation;

using l2test::bits;

class SampleGranules : public testing::Test {
   protected:
    // Keeps chunk_lines well below the line count: with 24 lines the rows fall into chunks 0-7,
    // 8-15 and 16-23, so the run of marked rows 0-12 crosses a boundary at row 8.
    static l2sample::options opts(format fmt, geolocation geo, int lines, int pixels) {
        l2sample::options o;
        o.fmt = fmt;
        o.geo = geo;
        o.lines = lines;
        o.pixels = pixels;
        o.n_wave3d = 4;
        o.n_bands = 3;
        o.chunk_lines = 8;  // runs of marked rows cross chunk boundaries
        return o;
    }
    // The extension follows o.fmt and the caller supplies the stem, so names must differ between
    // granules of one format that have to exist at the same time. The returned path goes straight
    // to openL2.
    std::string write(const l2sample::options &o, const std::string &name) const {
        std::string file = dir_ + "/" + name + (o.fmt == format::netcdf ? ".nc" : ".hdf");
        l2sample::write_sample(file, o);
        return file;
    }
    // Joins the names with commas and no trailing separator, the form openL2 is given. expect_line
    // finds products by name, so it does not rely on the order used here.
    static std::string product_list(const l2sample::scene &sc) {
        std::string list;
        for (const l2sample::product &p : sc.products()) list += (list.empty() ? "" : ",") + p.name;
        return list;
    }

    // dir_ is initialised from tmp_, and members are constructed in declaration order, so tmp_ has
    // to stay first.
    const l2test::temp_dir tmp_;
    const std::string dir_ = tmp_.path();
};

// Geolocation of a line as the stored arrays give it under each scheme.
struct line_geo {
    std::vector<float> lat, lon;
};

// Rebuilds the latitude and longitude that readL2 should return, in single precision and through
// the same spline, splint and geonav_ routines, because expect_line compares the results bit for
// bit.
line_geo expected_geolocation(const l2sample::scene &sc, int line) {
    const int n = sc.pixels();
    line_geo g{std::vector<float>(n), std::vector<float>(n)};
    switch (sc.opts().geo) {
        case geolocation::full:
            for (int p = 0; p < n; ++p) {
                g.lat[p] = sc.latitude(line, p);
                g.lon[p] = sc.longitude(line, p);
            }
            break;
        case geolocation::control: {
            // All points of the scene are valid: unwrap, fit, wrap.
            std::vector<float> cols, lat, lon;
            // Control columns are 1-based pixel numbers while the scene counts pixels from 0,
            // hence c - 1. The spline abscissa keeps the 1-based number, which is why splint is
            // later evaluated at p + 1.
            for (int32_t c : sc.control_columns()) {
                cols.push_back(float(c));
                lat.push_back(sc.latitude(line, c - 1));
                lon.push_back(sc.longitude(line, c - 1));
            }
            // Each point is compared with its already unwrapped neighbour, so a shift carries
            // along the line: 179, -179, -177 becomes 179, 181, 183. Without this the spline would
            // swing through 0 at the date line.
            for (size_t k = 1; k < lon.size(); ++k) {
                float d = lon[k] - lon[k - 1];
                if (d < -180.0f) lon[k] += 360.0f;
                if (d > 180.0f) lon[k] -= 360.0f;
            }
            const int32_t m = int32_t(cols.size());
            std::vector<float> y2(cols.size());
            // y2 serves both fits. The latitudes must be evaluated before the longitude fit below
            // overwrites it.
            spline(cols.data(), lat.data(), m, 1e30f, 1e30f, y2.data());
            for (int p = 0; p < n; ++p)
                splint(cols.data(), lat.data(), y2.data(), m, float(p + 1), &g.lat[p]);
            spline(cols.data(), lon.data(), m, 1e30f, 1e30f, y2.data());
            for (int p = 0; p < n; ++p) {
                splint(cols.data(), lon.data(), y2.data(), m, float(p + 1), &g.lon[p]);
                while (g.lon[p] > 180.0f) g.lon[p] -= 360.0f;
                while (g.lon[p] < -180.0f) g.lon[p] += 360.0f;
            }
            break;
        }
        case geolocation::navigation: {
            l2sample::nav_record r = sc.navigation(line);
            int32_t spix = sc.metadata().pixel_start, ipix = sc.metadata().pixel_subsampling, npix = n;
            std::vector<float> angles(n);
            // Only latitude and longitude are compared, so the four angle arguments share one
            // scratch buffer whose final content is never read.
            geonav_(r.orb_vec, r.sen_mat, r.scan_ell, r.sun_ref, &spix, &ipix, &npix, g.lat.data(),
                    g.lon.data(), angles.data(), angles.data(), angles.data(), angles.data());
            break;
        }
    }
    return g;
}

// Compares one line just read by readL2 with the scene. Floats are compared by bit pattern, so a
// NaN can match a NaN and a last-digit rounding difference counts as a failure.
void expect_line(const l2prod_struct &l2, const l2sample::scene &sc, int line) {
    const int n = sc.pixels();
    for (int32_t i = 0; i < l2.n_products; ++i) {
        const int prod = sc.find(l2.product_names[i]);
        const int vpp = l2.values_per_pixel[i];
        // Counts mismatches per product so that only the first is reported; a wholly wrong line
        // gives one message for a product rather than one per value.
        int wrong = 0;
        for (int p = 0; p < n; ++p)
            for (int k = 0; k < vpp; ++k)
                if (bits(l2.product_data[i][size_t(p) * vpp + k]) != bits(sc.decoded(prod, line, p, k)) &&
                    wrong++ == 0)
                    ADD_FAILURE() << l2.product_names[i] << " pixel " << p << " value " << k << ": "
                                  << l2.product_data[i][size_t(p) * vpp + k] << ", want "
                                  << sc.decoded(prod, line, p, k);
    }
    // A failed ASSERT returns from expect_line alone, so the remaining checks of this line are
    // skipped while the calling loop goes on to the next line.
    for (int p = 0; p < n; ++p)
        ASSERT_EQ(uint32_t(l2.l2_flags[p]), sc.flags(line, p)) << "flags, pixel " << p;
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(l2.eng_qual[j], sc.eng_qual(line, j));
        EXPECT_EQ(l2.s_flags[j], sc.s_flags(line, j));
    }
    for (int j = 0; j < 8; ++j) EXPECT_EQ(l2.nflag[j], sc.nflag(line, j));
    for (int p = 0; p < n; ++p) ASSERT_EQ(l2.pixnum[p], sc.pixnum(line, p));
    const l2sample::line_time t = sc.time(line);
    EXPECT_EQ(l2.year, t.year);
    EXPECT_EQ(l2.day, t.day);
    EXPECT_EQ(l2.msec, t.msec);

    line_geo g = expected_geolocation(sc, line);
    for (int p = 0; p < n; ++p) {
        ASSERT_EQ(bits(l2.latitude[p]), bits(g.lat[p])) << "latitude, pixel " << p;
        ASSERT_EQ(bits(l2.longitude[p]), bits(g.lon[p])) << "longitude, pixel " << p;
    }
    if (sc.opts().geo == geolocation::navigation) {
        // The writer's geometry is the navigation's own: pixels land where it put them.
        for (int p = 0; p < n; ++p) {
            EXPECT_NEAR(l2.latitude[p], sc.latitude(line, p), 1e-4) << p;
            EXPECT_NEAR(l2.longitude[p], sc.longitude(line, p), 1e-4) << p;
        }
    }
}

TEST_F(SampleGranules, EveryLineOfEveryFormatAndScheme) {
    const int lines = 24, pixels = 40;
    for (format fmt : {format::netcdf, format::hdf4}) {
        for (geolocation geo : {geolocation::full, geolocation::control, geolocation::navigation}) {
            l2sample::options o = opts(fmt, geo, lines, pixels);
            l2sample::scene sc(o);
            const std::string file = write(o, "g" + std::to_string(int(geo)));
            l2prod_struct l2{};
            openL2(file.c_str(), product_list(sc).c_str(), &l2);
            std::vector<unsigned char> marks(lines + 1, 1);
            marks[lines] = 0;
            marks[13] = 0;  // two runs
            // The same open granule is read twice, first without marks and then with them, and
            // free_rowgroup_cache is called before each pass.
            for (unsigned char *m : {static_cast<unsigned char *>(nullptr), marks.data()}) {
                free_rowgroup_cache();
                for (int line = 0; line < lines; ++line) {
                    SCOPED_TRACE(testing::Message()
                                 << (fmt == format::netcdf ? "netCDF" : "HDF4") << ", scheme "
                                 << l2.geoloc_mode << (m ? ", row marks" : "") << ", line " << line);
                    ASSERT_EQ(readL2(&l2, l2.file_index, line, -1, m), 0);
                    expect_line(l2, sc, line);
                }
            }
            closeL2(&l2, l2.file_index);
            freeL2(&l2);
        }
    }
    freeL2(nullptr);
}

// Open, read every line (pixel corners on), close and free 200 granules in
// one process: run under valgrind or a sanitizer build for leaks and
// invalid accesses.
TEST_F(SampleGranules, TwoHundredGranulesInOneProcess) {
    std::vector<std::string> files, lists;
    // Builds six files, m0 to m5, with lists[i] holding the products of files[i]. The loop below
    // picks both with k % 6, so the two vectors must grow together.
    for (format fmt : {format::netcdf, format::hdf4})
        for (geolocation geo : {geolocation::full, geolocation::control, geolocation::navigation}) {
            l2sample::options o = opts(fmt, geo, 12, 16);
            files.push_back(write(o, "m" + std::to_string(files.size())));
            lists.push_back(product_list(l2sample::scene(o)));
        }
    // The switch takes no granule argument, so it is set back to 0 after the loop to keep it from
    // carrying over into tests that run later in the process.
    enableL2PixelArea(1);
    for (int k = 0; k < 200; ++k) {
        l2prod_struct l2{};
        openL2(files[k % files.size()].c_str(), lists[k % files.size()].c_str(), &l2);
        free_rowgroup_cache();
        for (int line = 0; line < l2.n_lines; ++line)
            ASSERT_EQ(readL2(&l2, l2.file_index, line, -1, nullptr), 0);
        closeL2(&l2, l2.file_index);
        freeL2(&l2);
    }
    enableL2PixelArea(0);
    freeL2(nullptr);
}

}  // namespace
