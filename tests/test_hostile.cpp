// Hostile granules: files that a producer should never write but a binner may
// still be handed. Each case builds its file, then a forked child opens it, reads
// every line without and with row marks, reads metadata and units, closes and
// frees. The child must end with exit 0 and a sane record, or with a clear
// message and a defined status: never a signal, a sanitizer report or a write
// past one of the record's tables (the record is checked field by field, since a
// sanitizer cannot see an overflow that stays inside the record).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "child.h"
#include "granule.h"
#include "hdf4_builder.h"
#include "nc_builder.h"
#include "readL2scan.h"
#include "test_support.h"

namespace {

using l2test::child_result;
using l2test::hdf4_builder;
using l2test::nc_builder;

// The granules are l2test::granule: valid as they stand, with knobs for the
// hostile variations.
using l2test::geoloc;
using l2test::granule;

// ---- The run in the child ----------------------------------------------------

// What a case checks in the child on a record that opened (empty: fine).
using record_check = std::function<std::string(const l2prod_struct &)>;

struct run_opts {
    const char *plist = nullptr;
    record_check after_open;
    record_check after_read;  // after line 0 was read (when the file has lines)
    std::function<std::string(const granule_meta_struct &)> after_meta;
};

constexpr int kCheckFailed = 99;
constexpr int32_t kSentinel = 0x5a5a5a5a;

[[noreturn]] void check_failed(const std::string &what) {
    std::fprintf(stderr, "hostile check failed: %s\n", what.c_str());
    std::fflush(nullptr);
    _exit(kCheckFailed);
}

// Fields an open must not touch, in a record that was zero-filled: a write past
// one of the record's tables shows up here.
std::string untouched_by_open(const l2prod_struct &r) {
    if (r.year != 0 || r.day != 0 || r.msec != 0) return "year/day/msec written by the open";
    for (int k = 0; k < 4; ++k)
        if (r.eng_qual[k] || r.s_flags[k]) return "eng_qual/s_flags written by the open";
    for (int k = 0; k < 8; ++k)
        if (r.nflag[k]) return "nflag written by the open";
    if (r.n_products < 0 || r.n_products > L2_MAX_PRODUCTS) return "n_products out of range";
    return "";
}

void exercise(const std::string &path, const run_opts &o) {
    static l2prod_struct recs[2];
    std::memset(recs, 0, sizeof recs);
    l2prod_struct &rec = recs[0];
    openL2(path.c_str(), o.plist, &rec);
    std::string bad = untouched_by_open(rec);
    if (bad.empty() && o.after_open) bad = o.after_open(rec);
    if (!bad.empty()) check_failed(bad);
    const int32_t f = rec.file_index;
    init_rowgroup_cache();
    for (int32_t r = 0; r < rec.n_lines; ++r) {
        readL2(&rec, f, r, -1, nullptr);
        if (r == 0 && o.after_read) {
            const std::string why = o.after_read(rec);
            if (!why.empty()) check_failed(why);
        }
    }
    free_rowgroup_cache();
    std::vector<unsigned char> marks(size_t(rec.n_lines > 0 ? rec.n_lines : 0) + 1, 1);
    marks.back() = 0;
    for (int32_t r = 0; r < rec.n_lines; ++r) readL2(&rec, f, r, -1, marks.data());
    free_rowgroup_cache();

    granule_meta_struct meta;
    std::memset(&meta, 0, sizeof meta);
    meta.pixel_start = kSentinel;
    meta.pixel_subsampling = kSentinel;
    readL2meta(&meta, f);
    if (o.after_meta) {
        const std::string why = o.after_meta(meta);
        if (!why.empty()) check_failed(why);
    }
    freeL2meta(&meta);
    for (int32_t i = 0; i < rec.n_products; ++i) {
        char units[258];
        std::string name = rec.product_names[i];
        std::vector<char> buf(name.begin(), name.end());
        buf.push_back('\0');
        getL3units(recs, f, buf.data(), units);
        if (std::strlen(units) > 257) check_failed("units text too long");
    }
    if (rec.flag_names) {
        uint32_t want = 0, req = 0;
        int32_t status = 0;
        setupflags(rec.flag_names, "FLAG1,~FLAG2", &want, &req, &status);
    }
    closeL2(&rec, f);
    freeL2(&rec);
    freeL2(nullptr);
}

// ---- Outcomes ----------------------------------------------------------------

enum class expect { ok, fail, either };

struct outcome {
    expect want = expect::either;
    const char *message = nullptr;  // for fail: text that the message must hold
};

std::string describe(const child_result &r) {
    return "exited=" + std::to_string(r.exited) + " status=" + std::to_string(r.status) +
           " signal=" + std::to_string(r.signal) + "\n--- stdout:\n" + r.out.substr(0, 2000) +
           "\n--- stderr:\n" + r.err.substr(0, 4000);
}

void judge(const std::string &name, const child_result &r, const outcome &o) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r.exited) << "ended by a signal\n" << describe(r);
    EXPECT_EQ(r.err.find("ERROR: AddressSanitizer"), std::string::npos) << describe(r);
    EXPECT_EQ(r.err.find("ERROR: LeakSanitizer"), std::string::npos) << describe(r);
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << describe(r);
    ASSERT_NE(r.status, kCheckFailed) << describe(r);
    const std::string msg = r.out + r.err;
    // One line per case for the reliability notes: the first line of the
    // message, past sanitizer warnings and the case's own progress lines.
    std::string first_line;
    for (size_t at = 0; at < msg.size();) {
        const size_t end = std::min(msg.find('\n', at), msg.size());
        const std::string line = msg.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '=' || line.rfind("opened ", 0) == 0) continue;
        first_line = line;
        break;
    }
    std::printf("[hostile] %s: exit %d%s%s\n", name.c_str(), r.status, first_line.empty() ? "" : ": ",
                first_line.substr(0, 160).c_str());
    switch (o.want) {
        case expect::ok:
            EXPECT_EQ(r.status, 0) << describe(r);
            break;
        case expect::fail:
            EXPECT_NE(r.status, 0) << describe(r);
            EXPECT_FALSE(msg.empty()) << describe(r);
            break;
        case expect::either:
            if (r.status != 0) {
                EXPECT_FALSE(msg.empty()) << "a failure without a message\n" << describe(r);
            }
            break;
    }
    if (r.status != 0) {
        EXPECT_TRUE(r.status == 1 || r.status == 255) << "status outside the defined ones\n" << describe(r);
        if (o.message) {
            EXPECT_NE(msg.find(o.message), std::string::npos) << describe(r);
        }
        if (!msg.empty()) {
            EXPECT_EQ(msg.back(), '\n') << describe(r);
        }
    }
}

class Hostile : public ::testing::Test {
   protected:
    std::string file(const granule &g, const std::string &stem) {
        const std::string path = dir_ + "/" + stem + (g.hdf4 ? ".hdf" : ".nc");
        l2test::write_granule(path, g);
        return path;
    }
    void run(const std::string &name, const std::string &path, const outcome &o, const run_opts &ro = {}) {
        judge(name, l2test::run_in_child([&] { exercise(path, ro); }), o);
    }
    const l2test::temp_dir tmp_;
    const std::string dir_ = tmp_.path();
};

struct granule_case {
    std::string name;
    std::function<void(granule &)> setup;
    outcome out;
    run_opts ro;
};

// Runs each case in both formats (formats where `setup` clears `hdf4` or sets it stay as chosen).
void run_cases(Hostile &t, const std::vector<granule_case> &cases,
               const std::function<std::string(const granule &, const std::string &)> &make,
               const std::function<void(const std::string &, const std::string &, const outcome &,
                                        const run_opts &)> &go,
               bool both_formats) {
    int serial = 0;
    for (const granule_case &c : cases) {
        ++serial;
        for (int fmt = 0; fmt < (both_formats ? 2 : 1); ++fmt) {
            granule g;
            g.hdf4 = fmt == 1;
            c.setup(g);
            if (both_formats && g.hdf4 != (fmt == 1)) continue;  // the case is for one format only
            const std::string name = c.name + (g.hdf4 ? " (HDF4)" : " (netCDF4)");
            std::string path;
            try {
                path = make(g, "case" + std::to_string(serial) + "_" + std::to_string(fmt));
            } catch (const std::exception &e) {
                ADD_FAILURE() << name << ": could not build the granule: " << e.what();
                continue;
            }
            go(name, path, c.out, c.ro);
        }
    }
    (void)t;
}

#define RUN_CASES(cases, both)                                                                  \
    run_cases(                                                                                  \
        *this, cases, [&](const granule &g, const std::string &s) { return file(g, s); },       \
        [&](const std::string &n, const std::string &p, const outcome &o, const run_opts &ro) { \
            run(n, p, o, ro);                                                                   \
        },                                                                                      \
        both)

// ---- Files that are not granules -----------------------------------------------

TEST_F(Hostile, FilesThatAreNoGranule) {
    // Neither format.
    const std::string junk = dir_ + "/junk.bin";
    {
        std::ofstream out(junk, std::ios::binary);
        for (int k = 0; k < 4096; ++k) out.put(char((k * 131) & 0xff));
    }
    run("neither format", junk, {expect::fail, nullptr});
    // Empty file.
    const std::string empty = dir_ + "/empty.nc";
    { std::ofstream out(empty); }
    run("empty file", empty, {expect::fail, nullptr});
    // Truncated granules of both formats.
    for (int fmt = 0; fmt < 2; ++fmt) {
        granule g;
        g.hdf4 = fmt == 1;
        g.lines = 40;
        g.pixels = 50;
        const std::string path = file(g, "trunc");
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        for (double keep : {0.5, 0.9}) {
            const std::string cut = path + ".cut";
            std::system(("head -c " + std::to_string(long(double(st.st_size) * keep)) + " '" + path +
                         "' > '" + cut + "'")
                            .c_str());
            run(std::string("truncated to ") + std::to_string(int(keep * 100)) + "% " +
                    (g.hdf4 ? "(HDF4)" : "(netCDF4)"),
                cut, {expect::either, nullptr});
        }
    }
}

// ---- Sizes ---------------------------------------------------------------------

TEST_F(Hostile, DegenerateAndHugeSizes) {
    const std::vector<granule_case> cases = {
        {"zero lines", [](granule &g) { g.lines = 0; }, {expect::either, nullptr}, {}},
        {"zero pixels",
         [](granule &g) {
             g.pixels = 0;
             g.hdf4 = false;
         },
         {expect::either, nullptr},
         {}},
        {"one pixel", [](granule &g) { g.pixels = 1; }, {expect::either, nullptr}, {}},
        // A product whose third dimension makes one line need terabytes.
        {"memory cannot be had",
         [](granule &g) {
             g.hdf4 = false;
             g.lines = 2;
             g.pixels = 1000;
             g.bands = size_t(INT32_MAX);
             g.skip = {"wavelength"};
             g.nc_hook = [](nc_builder &b, int, int geo) {
                 b.var(geo, "Lt", NC_SHORT, {"number_of_lines", "pixels_per_line", "bands_per_pixel"},
                       nullptr, {1, 10, 4096});
             };
         },
         {expect::fail, nullptr},
         {}},
        // A dimension beyond 32 bits cannot be the record's pixel count.
        {"pixels beyond 32 bits",
         [](granule &g) {
             g.hdf4 = false;
             g.skip = {"chlor_a", "l2_flags"};
             g.pixels = 3000000000ull;
             g.ll_dims = {4, 6};
         },
         {expect::fail, nullptr},
         {}},
    };
    RUN_CASES(cases, true);
}

// ---- Counts that exceed the record's tables --------------------------------------

TEST_F(Hostile, CountsBeyondTheRecordTables) {
    std::vector<granule_case> cases = {
        {"ntilts 1000",
         [](granule &g) { g.ntilts = 1000; },
         {expect::either, nullptr},
         {nullptr,
          [](const l2prod_struct &r) -> std::string {
              for (int k = 0; k < L2_MAX_TILTS; ++k)
                  if (r.tilt_ranges[0][k] != int16_t(0x7700 + 2 * k) ||
                      r.tilt_ranges[1][k] != int16_t(0x7701 + 2 * k))
                      return "tilt_ranges entry " + std::to_string(k) + " not the file's pair";
              return "";
          },
          nullptr, nullptr}},
        {"ntilts negative", [](granule &g) { g.ntilts = -5; }, {expect::either, nullptr}, {}},
        {"300 wavelengths",
         [](granule &g) {
             g.hdf4 = false;
             g.bands = 300;
             g.n_wave = 300;
         },
         {expect::either, nullptr},
         {nullptr,
          [](const l2prod_struct &r) -> std::string {
              for (int k = 0; k < 2; ++k)
                  if (r.wave3d_wavelengths[k] != 2000 + k) return "wave3d_wavelengths overwritten";
              for (int k = 2; k < L2_MAX_WAVELENGTHS; ++k)
                  if (r.wave3d_wavelengths[k] != 0) return "band wavelengths spilled into wave3d_wavelengths";
              for (int k = 0; k < L2_MAX_WAVELENGTHS; ++k)
                  if (r.band_wavelengths[k] != 1000 + k) return "band_wavelengths not the file's";
              return "";
          },
          nullptr, nullptr}},
        {"300 3D wavelengths",
         [](granule &g) {
             g.hdf4 = false;
             g.wave3d = 300;
             g.n_wave3d_var = 300;
         },
         {expect::either, nullptr},
         {nullptr,
          [](const l2prod_struct &r) -> std::string {
              if (r.n_bands != 3) return "n_bands overwritten: " + std::to_string(r.n_bands);
              return "";
          },
          nullptr, nullptr}},
        {"bands_per_pixel 5000",
         [](granule &g) {
             g.hdf4 = false;
             g.bands = 5000;
             g.n_wave = 5000;
             g.nc_hook = [](nc_builder &b, int, int geo) {
                 std::vector<int16_t> v(4 * 6 * 5000, 7);
                 b.var(geo, "Lt", NC_SHORT, {"number_of_lines", "pixels_per_line", "bands_per_pixel"},
                       v.data());
             };
         },
         {expect::either, nullptr},
         {nullptr,
          [](const l2prod_struct &r) -> std::string {
              if (r.wave3d_wavelengths[2] != 0) return "band wavelengths spilled into wave3d_wavelengths";
              return "";
          },
          nullptr, nullptr}},
        {"Flag Percentages with 100 values",
         [](granule &g) {
             std::vector<float> pct(100, 1.5f);
             pct[63] = 63.0f;
             g.nc_hook = [pct](nc_builder &b, int root, int) {
                 b.att(root, NC_GLOBAL, "Flag Percentages", NC_FLOAT, pct.size(), pct.data());
             };
             g.hdf_hook = [pct](hdf4_builder &b, int32_t) {
                 b.global_att("Flag Percentages", HDF_FLOAT32, int32_t(pct.size()), pct.data());
             };
         },
         {expect::either, nullptr},
         {nullptr, nullptr, nullptr,
          [](const granule_meta_struct &m) -> std::string {
              if (m.n_flag_percentages > L2_MAX_FLAG_PCT) return "n_flag_percentages beyond the table";
              if (m.flag_percentages[0] != 1.5f) return "flag_percentages not read";
              if (m.north_latitude != 0.0f && m.north_latitude == 1.5f) return "flag percentages spilled";
              return "";
          }}},
    };
    // More flag names than the record keeps: netCDF keeps them all, HDF4 its first 33.
    const struct {
        const char *name;
        bool hdf4;
        int names, kept;
    } flags[] = {
        {"flag_meanings with 100 names", false, 100, 100},
        {"HDF4 f01_name..f40_name", true, 40, L2_MAX_HDF4_FLAGS},
    };
    for (const auto &t : flags) {
        run_opts ro;
        ro.after_open = [kept = t.kept](const l2prod_struct &r) -> std::string {
            if (!r.flag_names) return "no flag names";
            const std::string s = r.flag_names;
            if (std::count(s.begin(), s.end(), ',') != kept - 1)
                return "not " + std::to_string(kept) + " names: " + s.substr(0, 80);
            return "";
        };
        cases.push_back({t.name,
                         [t](granule &g) {
                             g.hdf4 = t.hdf4;
                             g.n_flag_names = t.names;
                         },
                         {expect::ok, nullptr},
                         ro});
    }
    RUN_CASES(cases, true);
}

// ---- Attributes stored wider or with more values than the reader's field ---------

TEST_F(Hostile, AttributesOfAnotherTypeOrCount) {
    std::vector<granule_case> cases = {
        {"Number of Scan Lines as double",
         [](granule &g) {
             g.hdf4 = true;
             g.skip = {"Number of Scan Lines"};
             g.hdf_hook = [](hdf4_builder &b, int32_t) {
                 const double lines = 4.0;
                 b.global_att("Number of Scan Lines", HDF_FLOAT64, 1, &lines);
             };
         },
         {expect::either, nullptr},
         {nullptr,
          [](const l2prod_struct &r) -> std::string {
              if (r.n_lines != 4 || r.n_pixels != 6)
                  return "n_lines " + std::to_string(r.n_lines) + " n_pixels " + std::to_string(r.n_pixels);
              return "";
          },
          nullptr, nullptr}},
        {"Number of Scan Lines with 3 values",
         [](granule &g) {
             g.hdf4 = true;
             g.skip = {"Number of Scan Lines"};
             g.hdf_hook = [](hdf4_builder &b, int32_t) {
                 const int32_t lines[3] = {4, 77, 88};
                 b.global_att("Number of Scan Lines", HDF_INT32, 3, lines);
             };
         },
         {expect::either, nullptr},
         {nullptr,
          [](const l2prod_struct &r) -> std::string {
              if (r.n_lines != 4) return "n_lines " + std::to_string(r.n_lines);
              return "";
          },
          nullptr, nullptr}},
        {"orbit_number 64-bit",
         [](granule &g) {
             g.hdf4 = false;
             g.skip = {"orbit_number"};
             g.nc_hook = [](nc_builder &b, int root, int) {
                 const int64_t orbit = 0x0102030400001234LL;
                 b.att(root, NC_GLOBAL, "orbit_number", NC_INT64, 1, &orbit);
             };
         },
         {expect::either, nullptr},
         {nullptr,
          [](const l2prod_struct &r) -> std::string {
              for (char c : r.data_type)
                  if (c) return "data_type overwritten by the orbit";
              return "";
          },
          nullptr,
          [](const granule_meta_struct &m) -> std::string {
              if (m.pixel_start != kSentinel) return "pixel_start overwritten by the orbit";
              return "";
          }}},
        {"Data Type of 100 bytes",
         [](granule &g) {
             g.hdf4 = true;
             g.skip = {"Data Type"};
             g.hdf_hook = [](hdf4_builder &b, int32_t) {
                 b.global_att_text("Data Type", std::string(100, 'D'));
             };
         },
         {expect::either, nullptr},
         {nullptr,
          [](const l2prod_struct &r) -> std::string {
              // One tilt state: the other entries of tilt_ranges stay as the zero-filled record had them.
              for (int k = 1; k < L2_MAX_TILTS; ++k)
                  if (r.tilt_ranges[0][k] != 0 || r.tilt_ranges[1][k] != 0)
                      return "tilt_ranges overwritten by the data type";
              return "";
          },
          nullptr, nullptr}},
        {"slope as an array of 10",
         [](granule &g) {
             g.hdf4 = true;
             g.skip = {"slope"};
             g.hdf_hook = [](hdf4_builder &b, int32_t p) {
                 const float slopes[10] = {0.5f, 99, 99, 99, 99, 99, 99, 99, 99, 99};
                 b.att(p, "slope", HDF_FLOAT32, 10, slopes);
                 // A second product without "slope": its scale must not come from the first's extra values.
                 std::vector<int16_t> v(4 * 6, 10);
                 b.sds("nflh", HDF_INT16, {4, 6}, v.data());
             };
         },
         {expect::either, nullptr},
         {"chlor_a,nflh", nullptr,
          [](const l2prod_struct &r) -> std::string {
              if (r.product_data[0][1] != 1.0f * 0.5f + 1.0f) return "chlor_a not scaled by 0.5";
              if (r.product_data[1][0] > 50.0f) return "nflh scaled by a spilled slope";
              return "";
          },
          nullptr}},
        {"scale_factor as an array of 10",
         [](granule &g) {
             g.hdf4 = false;
             g.nc_hook = [](nc_builder &b, int, int geo) {
                 std::vector<int16_t> v(4 * 6, 10);
                 const int p = b.var(geo, "nflh", NC_SHORT, {"number_of_lines", "pixels_per_line"}, v.data());
                 const double scales[10] = {0.25, 99, 99, 99, 99, 99, 99, 99, 99, 99};
                 b.att(geo, p, "scale_factor", NC_DOUBLE, 10, scales);
                 const double offsets[4] = {2, 99, 99, 99};
                 b.att(geo, p, "add_offset", NC_DOUBLE, 4, offsets);
             };
         },
         {expect::either, nullptr},
         {"nflh,chlor_a", nullptr,
          [](const l2prod_struct &r) -> std::string {
              if (r.product_data[0][0] != 10 * 0.25f + 2.0f) return "nflh not scaled by the first values";
              if (r.product_data[1][1] != 1.0f * 0.5f + 1.0f) return "chlor_a scale overwritten";
              return "";
          },
          nullptr}},
    };
    // Per-line and per-pixel tables stored wider or narrower than the record's field.
    const struct {
        const char *name;
        bool mside;  // "mside", or "l2_flags"
        int type;
        size_t lines;
        bool check;  // the record holds the file's values
    } stored[] = {
        {"mside 32-bit", true, NC_INT, 9, true},       {"mside 16-bit", true, NC_SHORT, 4, false},
        {"l2_flags 64-bit", false, NC_INT64, 4, true}, {"l2_flags float", false, NC_FLOAT, 4, false},
        {"l2_flags 16-bit", false, NC_SHORT, 4, true},
    };
    const record_check mside_values = [](const l2prod_struct &r) -> std::string {
        if (!r.line_mside) return "";
        for (int k = 0; k < r.n_lines; ++k)
            if (r.line_mside[k] != k % 2) return "line_mside not the file's values";
        return "";
    };
    const record_check flag_values = [](const l2prod_struct &r) -> std::string {
        if (!r.l2_flags) return "";
        for (int p = 0; p < r.n_pixels; ++p)
            if (r.l2_flags[p] != p % 3) return "l2_flags not the file's values";
        return "";
    };
    for (const auto &t : stored) {
        run_opts ro;
        if (t.check) (t.mside ? ro.after_open : ro.after_read) = t.mside ? mside_values : flag_values;
        cases.push_back({t.name,
                         [t](granule &g) {
                             g.hdf4 = false;
                             (t.mside ? g.mside_type : g.flags_type) = t.type;
                             g.lines = t.lines;
                         },
                         {expect::either, nullptr},
                         ro});
    }
    RUN_CASES(cases, true);
}

// ---- Geolocation and data sets of another shape ------------------------------------

TEST_F(Hostile, GeolocationAndShapes) {
    const granule base;
    const size_t L = base.lines, P = base.pixels;
    const struct {
        const char *name;
        std::vector<int32_t> cols;
    } columns[] = {
        {"control columns outside the line", {-1000, 0, 100000}},
        {"control columns shorter than the count", {1}},
    };
    const struct {
        const char *name;
        bool product;  // chlor_a (read), or latitude and longitude
        std::vector<size_t> dims;
    } shapes[] = {
        {"latitude/longitude one-dimensional", false, {L}},
        {"latitude/longitude transposed", false, {P, L}},
        {"latitude/longitude narrower", false, {L, P - 2}},
        {"latitude/longitude three-dimensional", false, {L, P, 2}},
        {"product with fewer lines", true, {L - 1, P}},
        {"product narrower", true, {L, P - 3}},
        {"product one-dimensional", true, {L}},
        {"product of four dimensions", true, {L, P, 2, 2}},
    };
    std::vector<granule_case> cases = {
        {"control points 0",
         [](granule &g) {
             g.scheme = geoloc::control_points;
             g.cntl = 0;
             g.cntl_cols = {};
             if (g.hdf4) g.ll_dims = {g.lines, 1};  // HDF4 has no empty fixed dimension
         },
         {expect::either, nullptr},
         {}}};
    for (const auto &c : columns)
        cases.push_back({c.name,
                         [cols = c.cols](granule &g) {
                             g.scheme = geoloc::control_points;
                             g.cntl = 3;
                             g.cntl_cols = cols;
                         },
                         {expect::either, nullptr},
                         {}});
    for (const auto &c : shapes) {
        run_opts ro;
        if (c.product) ro.plist = "chlor_a";
        cases.push_back(
            {c.name,
             [product = c.product, dims = c.dims](granule &g) { (product ? g.prod_dims : g.ll_dims) = dims; },
             {expect::either, nullptr},
             ro});
    }
    cases.insert(
        cases.end(),
        {{"per-line time shorter than the lines",
          [](granule &g) {
              g.time_len = 2;
              g.lines = 5;
          },
          {expect::either, nullptr},
          {}},
         {"navigation", [](granule &g) { g.scheme = geoloc::navigation; }, {expect::ok, nullptr}, {}},
         {"navigation with sen_mat of two dimensions",
          [](granule &g) {
              g.scheme = geoloc::navigation;
              g.nav_dims["sen_mat"] = {g.lines, 9};
          },
          {expect::fail, "sen_mat in "},
          {}}});
    RUN_CASES(cases, true);
}

// ---- Per-file tables of another rank -------------------------------------------------

// The access layer takes one start and count entry per dimension of the data set:
// a "wavelength", "year", "mside" or "detnum" of a higher rank than expected must
// not make the open's table reads run past their start/count arrays.
TEST_F(Hostile, PerFileTablesOfAnotherRank) {
    const struct {
        const char *var;
        const char *group;      // netCDF group; null: an HDF4 case only
        const char *first_dim;  // netCDF dimension of the first axis
        int32_t rows, cols;
        nc_type nc;  // stored type in netCDF (HDF4: 32-bit)
        int32_t value;
    } tables[] = {
        {"wavelength", "sensor_band_parameters", "bands_per_pixel", 3, 2, NC_INT, 412},
        {"mside", "scan_line_attributes", "number_of_lines", 4, 3, NC_BYTE, 1},
        {"year", "scan_line_attributes", "number_of_lines", 4, 2, NC_INT, 2024},
        {"detnum", nullptr, nullptr, 4, 2, NC_INT, 2024},
    };
    std::vector<granule_case> cases;
    for (const auto &t : tables) {
        granule_case c{std::string(t.var) + " of two dimensions", nullptr, {expect::either, nullptr}, {}};
        c.setup = [t](granule &g) {
            if (!t.group) g.hdf4 = true;
            g.skip = {t.var};
            g.nc_hook = [t](nc_builder &b, int root, int) {
                int grp = -1;
                nc_inq_ncid(root, t.group, &grp);
                const std::string second = std::string(t.var) + "_cols";
                b.dim(second, size_t(t.cols));
                const int v = b.var(grp, t.var, t.nc, {t.first_dim, second});
                const std::vector<int32_t> all(size_t(t.rows * t.cols), t.value);
                const std::vector<int8_t> bytes(all.begin(), all.end());
                b.put(grp, v, t.nc == NC_BYTE ? static_cast<const void *>(bytes.data()) : all.data());
            };
            g.hdf_hook = [t](hdf4_builder &b, int32_t) {
                const std::vector<int32_t> all(size_t(t.rows * t.cols), t.value);
                b.sds(t.var, HDF_INT32, {t.rows, t.cols}, all.data());
            };
        };
        cases.push_back(c);
    }
    RUN_CASES(cases, true);
}

// An HDF4 "Number of Pixel Control Points" beyond the line's pixels cannot be
// right: a count of 20 million in a 4 x 6 granule would allocate five arrays of
// 80 MB and make every line fit two splines through 20 million points (the
// fuzzer's one hang). The open rejects it with a message.
TEST_F(Hostile, ControlPointCountBeyondTheLine) {
    const std::vector<granule_case> cases = {
        {"Number of Pixel Control Points 20000000",
         [](granule &g) {
             g.hdf4 = true;
             g.scheme = geoloc::control_points;
             g.cntl = 20000000;
             g.ll_dims = {g.lines, 3};
             g.cntl_cols = {1, 3, 6};
         },
         {expect::fail, "control points for 6 pixels per line"},
         {}},
    };
    RUN_CASES(cases, true);
}

// An HDF4 "Pixels per Scan Line" that no data set of the file confirms: in a
// granule without products or flags whose geolocation is not lines x pixels
// (so control points), 30 million pixels used to make every line compute 30
// million positions into line buffers of 120 MB each (the fuzzer's hangs at 17
// and 33 million with pixel area under ASan). The open rejects such a width
// before anything is sized by it; without control points it is rejected first
// for that.
TEST_F(Hostile, Hdf4PixelCountThatNoDataSetBacks) {
    const std::vector<granule_case> cases = {
        {"Pixels per Scan Line 30000000 without products",
         [](granule &g) {
             g.hdf4 = true;
             g.pixels = 30000000;
             g.scheme = geoloc::control_points;
             g.cntl = 0;
             g.cntl_cols = {};
             g.ll_dims = {g.lines, 1};
             g.skip = {"chlor_a", "l2_flags"};
         },
         {expect::fail, "has 0 control points"},
         {}},
        {"Pixels per Scan Line 30000000 without products, one control point",
         [](granule &g) {
             g.hdf4 = true;
             g.pixels = 30000000;
             g.scheme = geoloc::control_points;
             g.cntl = 1;
             g.cntl_cols = {1};
             g.skip = {"chlor_a", "l2_flags"};
         },
         {expect::fail, "backs its 30000000 pixels per line"},
         {}},
    };
    RUN_CASES(cases, true);
}

// ---- Limits the caller must respect --------------------------------------------------

TEST_F(Hostile, CallerLimits) {
    granule g;
    const std::string base = file(g, "limits");
    // A path of 200 characters to a real granule: cut at 127 it would name another file.
    std::string deep = dir_;
    while (deep.size() < 170) {
        deep += "/dddddddddddddddddddd";
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    std::string long_path = deep + "/" + std::string(200 - deep.size() - 4, 'g') + ".nc";
    ASSERT_EQ(long_path.size(), 200u);
    ASSERT_EQ(std::system(("cp '" + base + "' '" + long_path + "'").c_str()), 0);
    run("path of 200 characters", long_path, {expect::fail, nullptr});

    // 1500 product names.
    std::string many;
    for (int k = 0; k < 1500; ++k) many += (k ? "," : "") + std::string("chlor_a");
    run_opts ro;
    ro.plist = many.c_str();
    run("1500 product names", base, {expect::fail, nullptr}, ro);

    // Exactly 1000 names is within the limit.
    std::string thousand;
    for (int k = 0; k < L2_MAX_PRODUCTS; ++k) thousand += (k ? "," : "") + std::string("chlor_a");
    run_opts ro2;
    ro2.plist = thousand.c_str();
    run("1000 product names", base, {expect::ok, nullptr}, ro2);
}

TEST_F(Hostile, TheFreshRecordAfterTheLastFileIndex) {
    // Ten thousand real opens and closes (no file handle may be left behind),
    // then one more fresh record. HDF4 opens fastest.
    granule g;
    g.hdf4 = true;
    g.lines = 1;
    g.pixels = 2;
    g.skip = {"l2_flags"};
    const std::string path = file(g, "fresh");
    const child_result r = l2test::run_in_child([&] {
        for (int k = 0; k < L2_MAX_FILES; ++k) {
            l2prod_struct rec;
            std::memset(&rec, 0, sizeof rec);
            openL2(path.c_str(), "chlor_a", &rec);
            if (rec.file_index != k) check_failed("file index " + std::to_string(rec.file_index));
            closeL2(&rec, rec.file_index);
            freeL2(&rec);
        }
        std::printf("opened %d\n", L2_MAX_FILES);
        std::fflush(stdout);
        l2prod_struct rec;
        std::memset(&rec, 0, sizeof rec);
        openL2(path.c_str(), "chlor_a", &rec);  // the 10001st fresh record
    });
    judge("the 10001st fresh record", r, {expect::fail, nullptr});
    EXPECT_EQ(r.out.rfind("opened 10000\n", 0), 0u) << describe(r);
}

}  // namespace
