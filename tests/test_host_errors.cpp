// The host error mode: one process opens granule after granule, every third
// one bad. Each failure returns L2_ERROR and keeps exactly what the default
// mode prints (compared with a forked child that makes the same call in the
// default mode, and with the fatal tests' texts); every good granule after it
// reads bit for bit as in a fresh reader. And no exception reaches a C caller.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "expand/expand_state.h"
#include "expand3D.h"
#include "open_granules.h"
#include "readL2scan.h"
#include "reader_peek.h"

using namespace opentest;

namespace {

const std::string kConv = L2_FIXTURE_DIR "/read_conv.nc";
const std::string kNoTitle = L2_FIXTURE_DIR "/meta_nc_notitle.nc";
const std::string kWorked = L2_FIXTURE_DIR "/expand_worked.nc";

std::unique_ptr<l2prod_struct> new_record() {
    auto l2 = std::make_unique<l2prod_struct>();
    std::memset(l2.get(), 0, sizeof(l2prod_struct));
    return l2;
}

std::string hex(const void *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t k = 0; k < n; ++k) {
        s += digits[b[k] >> 4];
        s += digits[b[k] & 15];
    }
    return s;
}

// Every line of an open record through the row-group caches: statuses,
// times, flags, product values and geolocation, as hex.
std::string read_all(l2prod_struct *l2) {
    std::vector<unsigned char> marks(size_t(l2->n_lines) + 1, 1);
    marks.back() = 0;
    std::string s;
    for (int32_t r = 0; r < l2->n_lines; ++r) {
        const int32_t status = readL2(l2, l2->file_index, r, -1, marks.data());
        s += hex(&status, sizeof status) + hex(&l2->year, sizeof l2->year) + hex(&l2->msec, sizeof l2->msec);
        const size_t n = size_t(l2->n_pixels);
        if (l2->l2_flags != nullptr) s += hex(l2->l2_flags, n * 4);
        for (int32_t i = 0; i < l2->n_products; ++i)
            s += hex(l2->product_data[i], n * size_t(l2->values_per_pixel[i]) * 4);
        s += hex(l2->latitude, n * 4) + hex(l2->longitude, n * 4) + "\n";
    }
    free_rowgroup_cache();
    return s;
}

// What a call writes to both standard streams, with the descriptors sent to a file meanwhile.
std::string printed_by(const std::function<void()> &fn) {
    std::fflush(stdout);
    std::fflush(stderr);
    FILE *tmp = std::tmpfile();
    const int out = dup(1), err = dup(2);
    dup2(fileno(tmp), 1);
    dup2(fileno(tmp), 2);
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    std::string text;
    std::rewind(tmp);
    for (int ch; (ch = std::fgetc(tmp)) != EOF;) text += char(ch);
    std::fclose(tmp);
    return text;
}

void set_global(const std::string &path, const char *attr, const char *value) {
    int ncid = -1;
    ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &ncid), NC_NOERR);
    ASSERT_EQ(nc_put_att_text(ncid, NC_GLOBAL, attr, std::strlen(value), value), NC_NOERR);
    nc_close(ncid);
}

std::string control_points(const temp_dir &d, const char *name, int n) {
    const std::string p = d.file(name);
    nc_granule g(p, 4, 60, "number_of_lines", "pixels_per_line", false);
    g.b.dim("pixel_control_points", static_cast<size_t>(n));
    const std::vector<float> lon = ramp<float>(size_t(4 * n), -10.0f),
                             lat = ramp<float>(size_t(4 * n), 30.0f);
    g.b.var(g.nav, "longitude", NC_FLOAT, {g.ldim, "pixel_control_points"}, lon.data());
    g.b.var(g.nav, "latitude", NC_FLOAT, {g.ldim, "pixel_control_points"}, lat.data());
    std::vector<int32_t> cols = ramp<int32_t>(static_cast<size_t>(n), 1);
    for (int32_t &c : cols) c = 1 + (c - 1) * 20;  // 1, 21, 41, ...
    g.b.var(g.nav, "cntl_pt_cols", NC_INT, {"pixel_control_points"}, cols.data());
    return p;
}

// A good granule of the sequence: its path and product list.
struct good_granule {
    std::string path, plist;
};

// A failure of the sequence. `prepare` runs before the call in the host mode
// and must succeed; `call` fails; `expected` is the text of the fatal tests
// for it ("-E- <source>:<line> - " + text when source is given); `finish`
// closes and frees what the case opened.
struct bad_step {
    const char *name;
    std::function<void()> prepare;
    std::function<int32_t()> call;
    int status;
    const char *source;
    std::function<std::string()> expected;
    std::function<void()> finish;
};

class HostErrors : public ::testing::Test {
   protected:
    void SetUp() override { previous_ = l2_set_error_mode(L2_ERRORS_RETURN); }
    void TearDown() override { l2_set_error_mode(previous_); }

    // Opens, reads and closes a good granule, and compares the read with
    // that of a fresh reader in a forked child.
    void expect_reads_as_fresh(const good_granule &g) {
        auto l2 = new_record();
        ASSERT_EQ(openL2(g.path.c_str(), g.plist.c_str(), l2.get()), 0) << l2_last_error();
        const std::string here = read_all(l2.get());
        EXPECT_EQ(closeL2(l2.get(), l2->file_index), 0);
        EXPECT_EQ(freeL2(l2.get()), 0);
        const auto fresh = l2test::run_in_child([&] {
            l2::reader_testing::reset();
            auto c = new_record();
            if (openL2(g.path.c_str(), g.plist.c_str(), c.get()) != 0) return;
            std::fputs(read_all(c.get()).c_str(), stdout);
        });
        ASSERT_TRUE(fresh.exited);
        EXPECT_FALSE(here.empty());
        EXPECT_EQ(here, fresh.out) << g.path;
    }

    void expect_fails_as_default(const bad_step &b) {
        SCOPED_TRACE(b.name);
        b.prepare();
        // The same call, from the same state, in the default mode.
        const auto dflt = l2test::run_in_child([&] {
            l2_set_error_mode(L2_ERRORS_EXIT);
            b.call();
        });
        ASSERT_TRUE(dflt.exited);
        int32_t result = 0;
        EXPECT_EQ(printed_by([&] { result = b.call(); }), "");
        EXPECT_EQ(result, L2_ERROR);
        const std::string kept = l2_last_error();
        EXPECT_EQ(kept, dflt.out + dflt.err);
        EXPECT_EQ(l2_last_error_status(), b.status);
        EXPECT_EQ(dflt.status, b.status & 0xFF);
        if (b.source)
            expect_located(kept, b.source, b.expected());
        else
            EXPECT_EQ(kept, b.expected());
        b.finish();
    }

   private:
    int32_t previous_ = L2_ERRORS_EXIT;
};

std::string with_path(std::string text, const std::string &path) {
    if (const size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, path);
    return text;
}

}  // namespace

TEST_F(HostErrors, OneProcessSurvivesEveryThirdGranuleBad) {
    temp_dir dir;
    const std::string plain = dir.file("plain.nc");
    { nc_granule g(plain); }
    const std::string hdf = dir.file("plain.hdf");
    { hdf_granule g(hdf); }
    const std::string three = control_points(dir, "three.nc", 3), four = control_points(dir, "four.nc", 4);
    const std::string flat = dir.file("flat.nc");
    {
        nc_granule g(flat);
        g.b.var(g.geo, "flat", NC_SHORT, {g.ldim});
    }
    const std::string bad_time = dir.file("time.nc");
    { nc_granule g(bad_time); }
    set_global(bad_time, "time_coverage_start", "garbage");
    const std::string zero_lines = dir.file("zero.hdf");
    {
        l2test::hdf4_builder h(zero_lines);
        const int32_t pixels = 5;
        h.global_att("Pixels per Scan Line", HDF_INT32, 1, &pixels);
    }
    const std::string off_earth = dir.file("lon.nc");
    {
        nc_granule g(off_earth, 4, 5, "number_of_lines", "pixels_per_line", false);
        std::vector<float> lon = ramp<float>(g.cells(), -10.0f), lat(g.cells(), 40.0f);
        lon[5 + 2] = 200.0f;  // line 1, pixel 2
        g.b.var(g.nav, "longitude", NC_FLOAT, {g.ldim, g.pdim}, lon.data());
        g.b.var(g.nav, "latitude", NC_FLOAT, {g.ldim, g.pdim}, lat.data());
    }
    const std::string missing = dir.file("missing.nc");

    const std::vector<good_granule> goods = {
        {plain, "chlor_a"}, {kConv, "s16,i32,u8,i8,f32"}, {hdf, "chlor_a"}, {three, "chlor_a"}};

    // Records of the bad steps; a failed open is closed and freed like any other.
    std::unique_ptr<l2prod_struct> l2;
    ds_handle broken{};
    auto fresh = [&] { l2 = new_record(); };
    auto open_it = [&](const std::string &path, const char *plist) {
        return [&l2, path, plist] { return openL2(path.c_str(), plist, l2.get()); };
    };
    auto close_and_free = [&] {
        EXPECT_EQ(printed_by([&] { EXPECT_EQ(closeL2(l2.get(), l2->file_index), 0); }), "");
        EXPECT_EQ(freeL2(l2.get()), 0);
    };
    auto opened = [&](const std::string &path, const char *plist) {
        return [&, path, plist] {
            fresh();
            ASSERT_EQ(openL2(path.c_str(), plist, l2.get()), 0) << l2_last_error();
        };
    };
    auto index = [&] { return std::to_string(l2->file_index); };

    std::vector<bad_step> bads = {
        {"missing product", fresh, open_it(plain, "chlor_a,nope"), 1, nullptr,
         [] { return std::string("Data Product: \"nope\" not found.\n"); }, close_and_free},
        {"product of one dimension", fresh, open_it(flat, "flat"), 1, "product_setup.cpp",
         [] { return std::string("openL2 - product \"flat\" is not 4 lines by 5 pixels.\n"); },
         close_and_free},
        {"failed product read",
         [&] {
             opened(kConv, "f32,s16")();
             broken = l2test::slot_of(l2->file_index)->prod[0].ds_id;
             l2test::writable_slot(l2->file_index).prod[0].ds_id.sid = 0x3FFF0001;  // no variable has it
         },
         [&] { return readL2(l2.get(), l2->file_index, 0, -1, nullptr); }, -1, nullptr,
         [&] { return "Read Error: " + index() + " (" + kConv + ") 0\n"; },
         [&] {
             l2test::writable_slot(l2->file_index).prod[0].ds_id = broken;
             close_and_free();
         }},
        {"control-point count mismatch", fresh, open_it(four, "chlor_a"), -1, nullptr,
         [&] {
             const std::string f = std::to_string(l2->file_index);
             char want[200];
             std::snprintf(want, sizeof want,
                           "L2 file #:%4d has 3 control points.\nL2 file #:%4d has 4 control points.\n"
                           "These must be identical.\n",
                           l2->file_index, l2->file_index + 1);
             return std::string(want);
         },
         close_and_free},
        {"unreadable coverage time", fresh, open_it(bad_time, "chlor_a"), 1, "open.cpp",
         [&] { return "openL2 - could not read time_coverage_start \"garbage\" of " + bad_time + ".\n"; },
         close_and_free},
        {"missing file", fresh, open_it(missing, "chlor_a"), 1, "access.cpp",
         [&] {
             // The rest is the netCDF library's text.
             const std::string kept = l2_last_error();
             const std::string head = "startDS - could not open \"" + missing + "\" as netCDF4: ";
             EXPECT_EQ(kept.find(head), kept.find(" - ") + 3) << kept;
             return kept.substr(kept.find(" - ") + 3);
         },
         close_and_free},
        {"read of a closed file",
         [&] {
             opened(plain, "chlor_a")();
             ASSERT_EQ(closeL2(l2.get(), l2->file_index), 0);
         },
         [&] { return readL2(l2.get(), l2->file_index, 0, -1, nullptr); }, 1, "open.cpp",
         [&] { return "readL2 - file " + index() + " (" + plain + ") is not open.\n"; },
         [&] { EXPECT_EQ(freeL2(l2.get()), 0); }},
        {"HDF4 header of zero lines", fresh, open_it(zero_lines, ""), 1, "open.cpp",
         [&] {
             return with_path("openL2 - %s has 0 scan lines of 5 pixels; both must be positive.\n",
                              zero_lines);
         },
         close_and_free},
        {"longitude off the earth",
         [&] {
             opened(off_earth, "chlor_a")();
             ASSERT_EQ(readL2(l2.get(), l2->file_index, 0, -1, nullptr), 0);
         },
         [&] { return readL2(l2.get(), l2->file_index, 1, -1, nullptr); }, -1, nullptr,
         [&] {
             return "Scheme: 0\nPixel Longitude 2 out of range (200.000000) for scan 1 in " + off_earth +
                    ".\n";
         },
         close_and_free},
        {"metadata without a title", [&] { opened(kNoTitle, "")(); },
         [&] {
             granule_meta_struct meta{};
             const int32_t status = readL2meta(&meta, l2->file_index);
             freeL2meta(&meta);
             return status;
         },
         -1, nullptr,
         [&] { return "Error - Could not find global attribute \"title\" in file: " + index() + "\n"; },
         close_and_free},
    };

    // Two good granules, then a bad one, over and over.
    size_t next_good = 0;
    for (const bad_step &b : bads) {
        for (int k = 0; k < 2; ++k) expect_reads_as_fresh(goods[next_good++ % goods.size()]);
        expect_fails_as_default(b);
    }

    // Last, since the mapper set-up stays for the rest of the process: a name
    // it did not map, and then the names it did.
    std::string list = "depth,refl_443";
    std::vector<std::string> requested;
    set_mapper(kWorked, list, requested);
    std::string mapped;
    for (const std::string &n : requested) mapped += (mapped.empty() ? "" : ",") + n;
    const std::string unmapped = mapped + ",chlor_a";
    expect_fails_as_default(
        {"unmapped name after set_mapper", fresh, open_it(kWorked, unmapped.c_str()), 1, "product_setup.cpp",
         [&] {
             return "openL2 - product \"chlor_a\" of " + kWorked + " is not a name of the mapper set-up.\n";
         },
         close_and_free});
    for (int k = 0; k < 2; ++k) expect_reads_as_fresh({kWorked, mapped});
    l2::expand_testing::reset();
}

TEST_F(HostErrors, TheKeptMessageStaysUntilTheNextFailure) {
    EXPECT_EQ(l2_set_error_mode(L2_ERRORS_RETURN), L2_ERRORS_RETURN);
    EXPECT_EQ(l2_set_error_mode(7), L2_ERROR);  // no such mode: unchanged
    auto l2 = new_record();
    EXPECT_EQ(readL2(l2.get(), 12345, 0, -1, nullptr), L2_ERROR);
    const std::string first = l2_last_error();
    expect_located(first, "open.cpp", "readL2 - file index 12345 was never opened.\n");
    EXPECT_EQ(l2_last_error_status(), 1);
    // Calls that succeed keep it.
    auto good = new_record();
    ASSERT_EQ(openL2(kConv.c_str(), "s16", good.get()), 0);
    EXPECT_EQ(readL2(good.get(), good->file_index, 0, -1, nullptr), 0);
    EXPECT_EQ(l2_last_error(), first);
    EXPECT_EQ(get_dtype(99, 1), L2_ERROR);
    expect_located(l2_last_error(), "reopen.cpp", "unknown data type.\n");
    EXPECT_EQ(closeL2(good.get(), good->file_index), 0);
    EXPECT_EQ(closeL2(good.get(), good->file_index), L2_ERROR);  // a second close
    EXPECT_EQ(freeL2(good.get()), 0);
    // A fresh record whose open failed before it got an index closes quietly.
    auto too_long = new_record();
    const std::string long_path = "/tmp/" + std::string(123, 'x');
    EXPECT_EQ(openL2(long_path.c_str(), "chlor_a", too_long.get()), L2_ERROR);
    EXPECT_EQ(too_long->file_index, -1);
    EXPECT_EQ(closeL2(too_long.get(), too_long->file_index), 0);
    EXPECT_EQ(freeL2(too_long.get()), 0);
}

// The platform's fatal conditions under a reader call count as the call's.
TEST_F(HostErrors, PlatformFailuresReturnToo) {
    auto l2 = new_record();
    ASSERT_EQ(openL2(kConv.c_str(), "s16", l2.get()), 0);
    const ds_handle lon = l2test::slot_of(l2->file_index)->ds_id_ll[l2::LL_LON];
    int32_t start[3] = {0, 0, 0}, edges[3] = {1, l2->n_pixels, 1};
    float row[64];
    unsigned char marks[3] = {1, 1, 0};
    rowgroup_cache cache{-1, -1, 0, nullptr};
    const int64_t huge = int64_t{1} << 40;  // 8 TiB per pixel row of 8-byte values: no allocator gives it
    const int32_t k = static_cast<int32_t>(huge / 8 / l2->n_pixels);
    auto nothing = [] {};
    const bad_step steps[] = {
        {"netCDF type query (check_err)", nothing,
         [&] { return readdata_cached(lon, "longitude", start, nullptr, edges, row, marks, &cache, 9999); },
         1, "cache.cpp",
         [&] {
             const std::string kept = l2_last_error();
             EXPECT_NE(kept.find(" - netCDF error: "), std::string::npos) << kept;
             return kept.substr(kept.find(" - ") + 3);
         },
         nothing},
        {"scratch buffer (allocateMemory)", nothing,
         [&] {
             allocateDatabuf(l2.get(), k);
             return int32_t{L2_ERROR};  // no result: the kept message tells
         },
         1, nullptr,
         [&] {
             return "-E- allocateMemory - could not allocate " +
                    std::to_string(int64_t{k} * l2->n_pixels * 8) + " bytes for databuf\n";
         },
         nothing},
    };
    for (const bad_step &b : steps) expect_fails_as_default(b);
    // The reader goes on with the scratch buffer it had.
    EXPECT_EQ(readL2(l2.get(), l2->file_index, 1, -1, nullptr), 0);
    EXPECT_EQ(closeL2(l2.get(), l2->file_index), 0);
    EXPECT_EQ(freeL2(l2.get()), 0);
    std::free(cache.buffer);
}

// A call without a result tells its failure through what it keeps: cleared
// before the call, the status is 0 after a success and the default mode's
// status after a failure.
TEST_F(HostErrors, AClearLetsACallWithoutAResultTellItsFailure) {
    auto l2 = new_record();
    EXPECT_EQ(readL2(l2.get(), 12345, 0, -1, nullptr), L2_ERROR);
    ASSERT_NE(l2_last_error_status(), 0);
    l2_clear_error();
    EXPECT_EQ(l2_last_error_status(), 0);
    EXPECT_STREQ(l2_last_error(), "");

    ASSERT_EQ(openL2(kConv.c_str(), "s16", l2.get()), 0) << l2_last_error();
    allocateDatabuf(l2.get(), 2);
    init_rowgroup_cache();
    free_rowgroup_cache();
    EXPECT_EQ(l2_last_error_status(), 0);
    EXPECT_STREQ(l2_last_error(), "");

    const int32_t k = static_cast<int32_t>((int64_t{1} << 40) / 8 / l2->n_pixels);  // no allocator gives it
    allocateDatabuf(l2.get(), k);
    EXPECT_EQ(l2_last_error_status(), 1);
    EXPECT_EQ(std::string(l2_last_error()), "-E- allocateMemory - could not allocate " +
                                                std::to_string(int64_t{k} * l2->n_pixels * 8) +
                                                " bytes for databuf\n");
    // Cleared again, a good call after the failure leaves nothing behind.
    l2_clear_error();
    EXPECT_EQ(readL2(l2.get(), l2->file_index, 0, -1, nullptr), 0);
    allocateDatabuf(l2.get(), 2);
    EXPECT_EQ(l2_last_error_status(), 0);
    EXPECT_STREQ(l2_last_error(), "");
    EXPECT_EQ(closeL2(l2.get(), l2->file_index), 0);
    EXPECT_EQ(freeL2(l2.get()), 0);
}

TEST(HostErrorsDefault, TheDefaultModeStillEndsTheProcess) {
    // Nothing set: the default mode, and a failure ends the process as specified.
    const auto r = l2test::run_in_child([] {
        auto l2 = new_record();
        readL2(l2.get(), 12345, 0, -1, nullptr);
        std::printf("returned\n");
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    expect_located(r.out, "open.cpp", "readL2 - file index 12345 was never opened.\n");
}

// The expansion's out-of-range error for a name the mapper set-up did not map
// reaches neither a C caller (which would die in std::terminate) nor the
// host: the open reports it as its own fatal condition. Called through a
// noexcept pointer, as a C caller would: an escaping exception aborts.
TEST(HostErrorsDefault, NoExceptionReachesACaller) {
    const auto r = l2test::run_in_child([] {
        std::string list = "depth";
        std::vector<std::string> requested;
        set_mapper(kWorked, list, requested);
        int32_t (*const open_c)(const char *, const char *, l2prod_struct *) noexcept =
            [](const char *f, const char *p, l2prod_struct *l2) noexcept { return openL2(f, p, l2); };
        auto l2 = new_record();
        open_c(kWorked.c_str(), "depth,chlor_a", l2.get());
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.status, 1);
    expect_located(r.out, "product_setup.cpp",
                   "openL2 - product \"chlor_a\" of " + kWorked + " is not a name of the mapper set-up.\n");
    EXPECT_EQ(r.err, "");
    // A C++ caller of the expansion itself still gets its exception.
    const auto direct = l2test::run_in_child([] {
        std::string list = "depth";
        std::vector<std::string> requested;
        set_mapper(kWorked, list, requested);
        char name[] = "chlor_a";
        char *in = name, *out = nullptr;
        try {
            l3_l2_conversion(&in, &out);
        } catch (const std::out_of_range &) {
            std::printf("out_of_range\n");
        }
    });
    EXPECT_EQ(direct.out, "out_of_range\n");
}
