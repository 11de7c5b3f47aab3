// closeL2, reopenL2, freeL2, findprod, get_dtype and allocateDatabuf.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "child.h"
#include "granule.h"
#include "open_granules.h"
#include "readL2scan.h"
#include "reader_peek.h"

using namespace opentest;

namespace {

const std::string full_nc = L2_FIXTURE_DIR "/open_full.nc";

// An HDF4 granule with every handle that closeL2 ends.
std::string hdf_everything(const temp_dir &dir) {
    // The extra data sets fill one handle field each beyond the two products, so
    // EveryFailedEndIsFatal can spoil them one by one. The builder g is local and is gone when the
    // caller receives the path.
    const std::string path = dir.file("all.hdf");
    hdf_granule g(path);
    g.product("sst", HDF_FLOAT32);
    g.product("l2_flags", HDF_INT32);
    g.product("pixnum", HDF_INT32);
    g.h.sds("eng_qual", HDF_INT8, {g.lines, 4});
    g.h.sds("s_flags", HDF_INT8, {g.lines, 4});
    g.h.sds("nflag", HDF_INT32, {g.lines, 8});
    return path;
}

std::string hdf_navigation(const temp_dir &dir) {
    const std::string path = dir.file("nav.hdf");
    l2test::granule g;
    g.hdf4 = true;
    g.pixels = 5;
    g.scheme = l2test::geoloc::navigation;
    // The hook captures g by reference and is stored inside g itself. Moving or copying g before
    // write_granule would leave the hook reading the old object.
    g.hdf_hook = [&g](l2test::hdf4_builder &h, int32_t) {
        const std::vector<float> sst = ramp<float>(g.lines * g.pixels);
        // The ramp holds lines times pixels values, which must match the two dimensions given
        // here, since only a bare pointer is passed.
        h.sds("sst", HDF_FLOAT32, {int32_t(g.lines), int32_t(g.pixels)}, sst.data());
    };
    l2test::write_granule(path, g);
    return path;
}

std::string hdf_control_points(const temp_dir &dir) {
    const std::string path = dir.file("cntl.hdf");
    hdf_granule g(path, 4, 5, false);
    // Three control points: n is written as the global attribute and must agree with the second
    // dimension of longitude, latitude and sun_ref and with the length of cols. Change them
    // together.
    const int32_t n = 3, cols[3] = {1, 3, 5};
    g.h.global_att("Number of Pixel Control Points", HDF_INT32, 1, &n);
    g.h.sds("longitude", HDF_FLOAT32, {4, 3});
    g.h.sds("latitude", HDF_FLOAT32, {4, 3});
    g.h.sds("cntl_pt_cols", HDF_INT32, {3}, cols);
    g.h.sds("sun_ref", HDF_FLOAT32, {4, 3});  // a navigation data set the close leaves alone
    return path;
}

constexpr int32_t kBogusId = 0x3FFF0001;  // no HDF4 access has this identifier

}  // namespace

TEST(GetDtype, TranslatesHdfCodesForNetcdf) {
    struct dtype_case {
        int32_t code, format, expected;
    };
    // With format 1 a code is translated. With the other formats used here, 0 and 5, it comes back
    // unchanged and unchecked: 3 with format 0 gives 3, although 3 with format 1 ends the process
    // below.
    const dtype_case cases[] = {
        {HDF_INT8, 1, NC_BYTE},
        {HDF_UINT8, 1, NC_UBYTE},
        {HDF_INT16, 1, NC_SHORT},
        {HDF_UINT16, 1, NC_USHORT},
        {HDF_INT32, 1, NC_INT},
        {HDF_UINT32, 1, NC_UINT},
        {HDF_FLOAT32, 1, NC_FLOAT},
        {HDF_FLOAT64, 1, NC_DOUBLE},
        {HDF_INT16, 0, HDF_INT16},
        {3, 0, 3},
        {77, 5, 77},
    };
    for (const dtype_case &c : cases)
        EXPECT_EQ(get_dtype(c.code, c.format), c.expected) << c.code << "/" << c.format;

    // The failure ends the process, so the call runs in a child and the test looks at the exit
    // status and captured output. The message is expected on standard output, with standard error
    // left empty.
    const auto r = l2test::run_in_child([] { get_dtype(3, 1); });  // 3 is not an HDF4 code
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    expect_located(r.out, "reopen.cpp", "unknown data type.\n");
    EXPECT_EQ(r.err, "");
}

TEST(AllocateDatabuf, GrowsToEightBytesPerValueAndNeverShrinks) {
    l2prod_struct *l2 = fresh_record();
    l2->n_pixels = 1000;
    // 1000 pixels times 2 times 8 bytes gives 16000. The exact figure needs a reader state that
    // held no larger buffer before, because the buffer is not reduced.
    allocateDatabuf(l2, 2);
    EXPECT_EQ(l2test::reader_state().databufSize, 16000);
    ASSERT_NE(l2test::reader_state().databuf, nullptr);
    unsigned char *buffer = l2test::reader_state().databuf;
    // This asks for 8000 bytes, less than the 16000 held, so both size and address must stay. The
    // next request needs 24000 and makes it grow.
    allocateDatabuf(l2, 1);
    EXPECT_EQ(l2test::reader_state().databufSize, 16000);
    EXPECT_EQ(l2test::reader_state().databuf, buffer);
    allocateDatabuf(l2, 3);
    EXPECT_EQ(l2test::reader_state().databufSize, 24000);
    // Sizes are computed wide: 2^31 bytes and more fit.
    l2->n_pixels = 1 << 20;
    // 257 * 1048576 * 8 is 2155872256, just above the 32-bit signed limit of 2147483647. A product
    // formed in int32_t would overflow.
    allocateDatabuf(l2, 257);
    EXPECT_EQ(l2test::reader_state().databufSize, int64_t{257} * (1 << 20) * 8);
}

TEST(CloseReopen, ReadsTheSameLineAfterReopen) {
    for (bool marks : {false, true}) {
        SCOPED_TRACE(marks ? "row marks" : "direct");
        l2prod_struct *l2 = fresh_record();
        ASSERT_EQ(open_l2(full_nc.c_str(), "chlor_a,sst", l2), 0);
        const int32_t f = l2->file_index;
        // The marks are passed unchanged to both reads, so the second read takes the same path,
        // with or without marks, as the first.
        unsigned char row_marks[5] = {1, 1, 1, 1, 0};
        unsigned char *m = marks ? row_marks : nullptr;
        ASSERT_EQ(readL2(l2, f, 2, -1, m), 0);
        // These are copies, because the second read writes into the same arrays of the record.
        const std::vector<float> chl(l2->product_data[0], l2->product_data[0] + 5),
            sst(l2->product_data[1], l2->product_data[1] + 5), lon(l2->longitude, l2->longitude + 5);
        ASSERT_EQ(close_l2(l2, f), 0);

        // The slot outlives the close, so stale identifiers could pass for reopened ones. Setting
        // them to -1 first means that any other value afterwards was stored by reopen_l2.
        for (int i = 0; i < 2; ++i) l2test::writable_slot(f).prod[i].ds_id.sid = -1;
        ASSERT_EQ(reopen_l2(f, l2), 0);
        for (int i = 0; i < 2; ++i) EXPECT_NE(l2test::slot_of(f)->prod[i].ds_id.sid, -1);
        // Rows kept from before the close could otherwise answer the second read without touching
        // the reopened handles. Clearing chlor_a and longitude likewise exposes a read that
        // returns 0 but writes nothing.
        free_rowgroup_cache();
        std::memset(l2->product_data[0], 0, 5 * sizeof(float));
        std::memset(l2->longitude, 0, 5 * sizeof(float));
        ASSERT_EQ(readL2(l2, f, 2, -1, m), 0);
        EXPECT_EQ(std::vector<float>(l2->product_data[0], l2->product_data[0] + 5), chl);
        EXPECT_EQ(std::vector<float>(l2->product_data[1], l2->product_data[1] + 5), sst);
        EXPECT_EQ(std::vector<float>(l2->longitude, l2->longitude + 5), lon);
        // Ties the comparison to a known value, so two equally wrong reads do not pass: row 2,
        // pixel 1 of a 5-pixel row is index 2 * 5 + 1 = 11, giving 10 + 0.5 * 11 = 15.5.
        EXPECT_EQ(chl[1], 10.0f + 0.5f * 11.0f);
        ASSERT_EQ(close_l2(l2, f), 0);
        freeL2(l2);
    }
}

TEST(CloseReopen, NavigationHandlesOnlyInTheNavigationScheme) {
    temp_dir dir;
    const std::string cntl = hdf_control_points(dir), nav = hdf_navigation(dir);

    // Control points: close and reopen leave the navigation entries alone.
    l2prod_struct *a = fresh_record();
    ASSERT_EQ(open_l2(cntl.c_str(), "chlor_a", a), 0);
    ASSERT_EQ(a->geoloc_mode, L2_GEOLOC_CONTROL);
    const int32_t fa = a->file_index;
    // The file does contain sun_ref and open_l2 did attach it. The checks below therefore show
    // that the scheme, not a missing data set, decides what close and reopen touch.
    ASSERT_NE(l2test::slot_of(fa)->ds_id_geonav[l2::NAV_SUN_REF].sid, -1);
    ASSERT_EQ(close_l2(a, fa), 0);
    EXPECT_EQ(l2test::slot_of(fa)->ds_id_file.sid,
              l2test::slot_of(fa)->ds_id_ll[l2::LL_LAT].sid);  // the last entry it ended
    // A bogus identifier serves as a marker: if reopen_l2 assigned any navigation entry, the value
    // would change and the loop after it would fail.
    for (int k = 0; k < l2::N_GEONAV; ++k) l2test::writable_slot(fa).ds_id_geonav[k].sid = kBogusId;
    ASSERT_EQ(reopen_l2(fa, a), 0);
    EXPECT_NE(l2test::slot_of(fa)->ds_id_ll[l2::LL_LON].sid, -1);
    EXPECT_NE(l2test::slot_of(fa)->ds_id_ll[l2::LL_LAT].sid, -1);
    for (int k = 0; k < l2::N_GEONAV; ++k) EXPECT_EQ(l2test::slot_of(fa)->ds_id_geonav[k].sid, kBogusId);
    // Puts back -1, the value that an entry without a data set has, so no made-up identifier
    // remains in the slot for the last close.
    for (int k = 0; k < l2::N_GEONAV; ++k) l2test::writable_slot(fa).ds_id_geonav[k].sid = -1;
    ASSERT_EQ(close_l2(a, fa), 0);

    // Navigation: each present entry is ended through the file handle, whose
    // data-set field then holds the last entry's identifier ("att_ang", absent).
    l2prod_struct *b = fresh_record();
    ASSERT_EQ(open_l2(nav.c_str(), "chlor_a", b), 0);
    ASSERT_EQ(b->geoloc_mode, L2_GEOLOC_NAVIGATION);
    const int32_t fb = b->file_index;
    ASSERT_EQ(close_l2(b, fb), 0);
    EXPECT_EQ(l2test::slot_of(fb)->ds_id_file.sid, -1);
    // Only the first four entries have data sets in this file. They are reset so that the next
    // loop proves reopen_l2 filled them, while the absent "att_ang" has to stay at -1.
    for (int k = 0; k < 4; ++k) l2test::writable_slot(fb).ds_id_geonav[k].sid = -1;
    ASSERT_EQ(reopen_l2(fb, b), 0);
    for (int k = 0; k < 4; ++k) EXPECT_NE(l2test::slot_of(fb)->ds_id_geonav[k].sid, -1) << k;
    EXPECT_EQ(l2test::slot_of(fb)->ds_id_geonav[l2::NAV_ATT_ANG].sid, -1);
    ASSERT_EQ(close_l2(b, fb), 0);
}

// Each case opens a good granule, replaces one identifier with one that HDF4 does not know, and
// closes. The whole output must equal one message, so the close has to stop at the first failure
// and print nothing more.
TEST(CloseReopen, EveryFailedEndIsFatal) {
    temp_dir dir;
    const std::string all = hdf_everything(dir), nav = hdf_navigation(dir);
    struct close_case {
        const std::string *path;
        std::function<void(int32_t)> spoil;  // makes one end-access call fail
        std::string message;
    };
    // The spoiled entry must be one that the close really ends. The geonav case therefore uses the
    // navigation granule, and prod[1] exists because two products are opened. File 0 in the
    // messages is the index of the first file opened in the child.
    const close_case cases[] = {
        {&all, [](int32_t f) { l2test::writable_slot(f).prod[1].ds_id.sid = kBogusId; },
         "Error ending access to product sds: 1 for file: 0\n"},
        {&all, [](int32_t f) { l2test::writable_slot(f).ds_id_ll[1].sid = kBogusId; },
         "Error ending access to ll sds: 1 for file: 0\n"},
        {&nav, [](int32_t f) { l2test::writable_slot(f).ds_id_geonav[2].sid = kBogusId; },
         "Error ending access to geonav sds: 2 for file: 0\n"},
        {&all, [](int32_t f) { l2test::writable_slot(f).ds_id_l2_flags.sid = kBogusId; },
         "Error ending access to l2_flags sds for file: 0\n"},
        {&all, [](int32_t f) { l2test::writable_slot(f).ds_id_eng_qual.sid = kBogusId; },
         "Error ending access to eng_qual sds for file: 0\n"},
        {&all, [](int32_t f) { l2test::writable_slot(f).ds_id_s_flags.sid = kBogusId; },
         "Error ending access to s_flags sds for file: 0\n"},
        {&all, [](int32_t f) { l2test::writable_slot(f).ds_id_nflag.sid = kBogusId; },
         "Error ending access to n_flag sds for file: 0\n"},
        {&all, [](int32_t f) { l2test::writable_slot(f).ds_id_pixnum.sid = kBogusId; },
         "Error ending access to pixnum sds for file: 0\n"},
        {&all, [](int32_t f) { l2test::writable_slot(f).ds_id_file.fid = kBogusId; },
         "Error ending access to file: 0\n"},
    };
    for (const close_case &c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh child for each case keeps the exit and the damaged slot away from the test
        // process. The spoiling comes after open_l2, which fills in the identifiers.
        const auto r = l2test::run_in_child([&] {
            l2prod_struct *l2 = fresh_record();
            open_l2(c.path->c_str(), "chlor_a,sst", l2);
            c.spoil(l2->file_index);
            close_l2(l2, l2->file_index);
        });
        ASSERT_TRUE(r.exited);
        // A failed end-access exits with 255, which is also how a parent sees exit(-1), whereas an
        // unknown file index exits with 1.
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.message);
    }
}

TEST(CloseReopen, UnknownFileIndexIsRefused) {
    // The index is checked before any handle is used: the expected message comes from open.cpp and
    // names the index, not an end-access error.
    const auto r = l2test::run_in_child([] { close_l2(fresh_record(), 0); });  // nothing opened yet
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    expect_located(r.out, "open.cpp", "closeL2 - file index 0 was never opened.\n");
}

TEST(Findprod, ExactFirstMatchAmongTheProducts) {
    l2prod_struct *l2 = fresh_record();
    // Writable arrays, since the record's name pointers are not const. They live on this stack
    // frame, so the record must not be searched after the test returns.
    char a[] = "chlor_a", b[] = "Rrs_443", c[] = "chlor_a", d[] = "sst";
    l2->product_names[0] = a;
    l2->product_names[1] = b;
    l2->product_names[2] = c;
    l2->product_names[3] = d;  // beyond n_products
    l2->n_products = 3;
    struct find_case {
        const char *name;
        int32_t expected;
    };
    // "chlor_a" is stored at 0 and 2 and the lower index wins. A prefix, a longer name, other case
    // and an empty name all give -1, and so does "sst", whose index 3 is not below n_products.
    for (const find_case &f :
         {find_case{"chlor_a", 0}, find_case{"Rrs_443", 1}, find_case{"Rrs", -1}, find_case{"CHLOR_A", -1},
          find_case{"chlor_a_x", -1}, find_case{"sst", -1}, find_case{"", -1}})
        EXPECT_EQ(findprod(l2, f.name), f.expected) << f.name;
    // The name pointers are still set, so -1 here shows that the count alone bounds the search.
    l2->n_products = 0;
    EXPECT_EQ(findprod(l2, "chlor_a"), -1);
}

TEST(FreeL2, ReleasesWhatTheRecordHoldsOnce) {
    EXPECT_EQ(freeL2(nullptr), 0);  // no registries yet
    temp_dir dir;
    const std::string sparse = dir.file("sparse.hdf"), cntl = hdf_control_points(dir);
    { hdf_granule g(sparse); }

    l2prod_struct *a = fresh_record();  // no flags, pixel numbers, times or pixel-area arrays
    // This sparse granule leaves optional arrays null, so freeL2 has to cope with a record that is
    // only partly allocated.
    ASSERT_EQ(open_l2(sparse.c_str(), "chlor_a", a), 0);
    EXPECT_EQ(a->l2_flags, nullptr);
    EXPECT_EQ(a->pixnum, nullptr);
    EXPECT_EQ(a->line_mside, nullptr);
    close_l2(a, a->file_index);
    EXPECT_EQ(freeL2(a), 0);
    EXPECT_EQ(a->product_data, nullptr);
    EXPECT_EQ(a->latitude, nullptr);
    EXPECT_EQ(a->longitude, nullptr);
    EXPECT_EQ(freeL2(a), 0);  // released pointers are none: nothing twice

    // Must come before open_l2, which allocates the pixel-area arrays. The setting is not part of
    // a record, and record a was opened without it.
    enableL2PixelArea(1);
    l2prod_struct *b = fresh_record();
    ASSERT_EQ(open_l2(cntl.c_str(), "chlor_a", b), 0);
    // Without these two checks the null tests after freeL2 could pass for arrays that were never
    // allocated.
    ASSERT_NE(b->area_lat2, nullptr);
    ASSERT_NE(b->cntl_spline_work, nullptr);
    close_l2(b, b->file_index);
    EXPECT_EQ(freeL2(b), 0);
    for (void *p : {(void *)b->area_lat1, (void *)b->area_lon1, (void *)b->area_lat2, (void *)b->area_lon2,
                    (void *)b->cntl_lon, (void *)b->cntl_lat, (void *)b->cntl_cols, (void *)b->cntl_cols_work,
                    (void *)b->cntl_spline_work})
        EXPECT_EQ(p, nullptr);

    // Freeing both records has left the product list of the slot in place. Only the call with a
    // null record releases the lists, here for both slots that the two opens used.
    EXPECT_NE(l2test::slot_of(0)->prodlist, nullptr);
    EXPECT_EQ(freeL2(nullptr), 0);
    EXPECT_EQ(l2test::slot_of(0)->prodlist, nullptr);
    EXPECT_EQ(l2test::slot_of(1)->prodlist, nullptr);
}
