// Geolocation set-up at open: selects the geolocation and time data sets and
// chooses among full arrays, orbit navigation and control points.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/fatal.h"
#include "dataset_access.h"
#include "readL2scan.h"
#include "reader/open_steps.h"
#include "reader/reader_state.h"

namespace l2 {

namespace {

const char *const nav_names[N_GEONAV] = {"orb_vec", "sen_mat", "scan_ell", "sun_ref", nullptr, "att_ang"};

float *zeroed_floats(int32_t n, const char *label) {
    return static_cast<float *>(allocateMemory(static_cast<size_t>(n) * sizeof(float), label));
}

// The count of control points of file f into n_cntl_pnts.
void control_point_count(const l2prod_struct *l2, int32_t f) {
    int32_t &n_cntl_pnts = reader().n_cntl_pnts;
    const ds_handle file = slot(f).ds_id_file;
    if (file.fftype != DS_FMT_NETCDF4) {
        // Without a count of its own the file has no usable control points:
        // the previous file's count would fit its spline to columns it lacks.
        if (readAttrTyped(file, "Number of Pixel Control Points", DS_INT32, 1, &n_cntl_pnts) < 1)
            fatal(stdout, 1, "-E- %s:%d - openL2 - %s has no \"Number of Pixel Control Points\".\n",
                  L2_SRC_FILE, __LINE__, l2->file_name);
    } else {
        int64_t len = 0;
        const int32_t status = dimDS(file, "pixel_control_points", &len);
        if (status == -1)
            fatal(stdout, 1, "-E- %s:%d - openL2 - Could not find the dimension pixel_control_points.\n",
                  L2_SRC_FILE, __LINE__);
        if (status != 0 || len > INT32_MAX)
            fatal(stdout, 1, "-E- %s:%d - openL2 - Could not read the dimension pixel_control_points\n",
                  L2_SRC_FILE, __LINE__);
        n_cntl_pnts = static_cast<int32_t>(len);
    }
    if (n_cntl_pnts < 0) n_cntl_pnts = 0;  // a negative attribute sizes nothing
}

// "cntl_pt_cols" of the navigation container, else (netCDF) of the root; read
// from the container where it was found.
ds_handle select_columns(int32_t f) {
    ds_handle cols = select_in(container(f, GRP_NAVIGATION), "cntl_pt_cols");
    const ds_handle file = slot(f).ds_id_file;
    if (cols.sid == -1 && file.fftype == DS_FMT_NETCDF4) {
        ds_handle root = file;
        root.sid = -1;
        cols = select_in(root, "cntl_pt_cols");
    }
    return cols;
}

// The columns of the control points: one per point, strictly increasing
// within the line, or the spline would divide by zero or place pixels wrongly.
void control_point_columns(l2prod_struct *l2, int32_t f) {
    file_slot &s = slot(f);
    const int32_t n = s.cntl_pnts;
    ds_handle &cols = s.ds_id_ll[LL_CNTL_COLS];
    cols = select_columns(f);
    if (cols.sid == -1)
        fatal(stdout, 1, "-E- %s:%d - openL2 - %s has no cntl_pt_cols.\n", L2_SRC_FILE, __LINE__,
              l2->file_name);
    int32_t dims[1] = {0};
    if (getDimsDS(cols, "cntl_pt_cols", dims, 1) != 1 || dims[0] != n)
        fatal(stdout, 1,
              "-E- %s:%d - openL2 - cntl_pt_cols in %s does not hold one column per control point (%d).\n",
              L2_SRC_FILE, __LINE__, l2->file_name, n);
    // The columns arrive as 32-bit integers in the work array, then become floats.
    const int32_t status = read_table(cols, "cntl_pt_cols", n, DS_INT32, l2->cntl_cols_work);
    endaccessDS(cols);
    cols.sid = -1;
    if (status != 0)
        fatal(stdout, 1, "-E- %s:%d - openL2 - could not read cntl_pt_cols in %s.\n", L2_SRC_FILE, __LINE__,
              l2->file_name);
    int32_t previous = 0;
    for (int32_t k = 0; k < n; ++k) {
        int32_t col = 0;
        std::memcpy(&col, &l2->cntl_cols_work[k], sizeof col);
        if (col <= previous || col > l2->n_pixels)
            fatal(
                stdout, 1,
                "-E- %s:%d - openL2 - cntl_pt_cols in %s is not strictly increasing within 1..%d: column %d "
                "is %d.\n",
                L2_SRC_FILE, __LINE__, l2->file_name, l2->n_pixels, k, col);
        previous = col;
        l2->cntl_cols[k] = static_cast<float>(col);
    }
}

void control_points(l2prod_struct *l2, int32_t f) {
    reader_context &c = reader();
    const int32_t &n_cntl_pnts = c.n_cntl_pnts;
    int32_t &prev_n_cntl_pnts = c.prev_n_cntl_pnts;
    control_point_count(l2, f);
    // Control points are columns of the line: more of them than pixels is no
    // geolocation, and every line read would fit splines through all of them.
    if (n_cntl_pnts > l2->n_pixels)
        fatal(stdout, 1, "-E- %s:%d - openL2 - %d control points for %d pixels per line in %s.\n",
              L2_SRC_FILE, __LINE__, n_cntl_pnts, l2->n_pixels, l2->file_name);
    if (prev_n_cntl_pnts != -1 && prev_n_cntl_pnts != n_cntl_pnts) {
        fatal_note(stdout, "L2 file #:%4d has %d control points.\n", f, prev_n_cntl_pnts);
        fatal_note(stdout, "L2 file #:%4d has %d control points.\n", f + 1, n_cntl_pnts);
        fatal(stdout, -1, "These must be identical.\n");
    }
    prev_n_cntl_pnts = n_cntl_pnts;
    if (n_cntl_pnts == 0)
        fatal(stdout, 1, "-E- %s:%d - openL2 - %s has 0 control points.\n", L2_SRC_FILE, __LINE__,
              l2->file_name);
    slot(f).cntl_pnts = n_cntl_pnts;

    // Longitude and latitude back the count before anything is sized by it.
    check_geolocation_shapes(l2, f);
    const int32_t n = n_cntl_pnts;
    l2->cntl_lon = zeroed_floats(n, "cntl_lon");
    l2->cntl_lat = zeroed_floats(n, "cntl_lat");
    l2->cntl_cols_work = zeroed_floats(n, "cntl_cols_work");
    l2->cntl_cols = zeroed_floats(n, "cntl_cols");
    l2->cntl_spline_work = zeroed_floats(n, "cntl_spline_work");
    control_point_columns(l2, f);
}

}  // namespace

void select_navigation(int32_t f) {
    file_slot &s = slot(f);
    const ds_handle nav = container(f, GRP_NAVIGATION);
    for (int k = 0; k < N_GEONAV; ++k) {
        ds_handle &h = s.ds_id_geonav[k];
        if (nav_names[k] == nullptr) {
            h = nav;  // never selected
            continue;
        }
        h = select_in(nav, nav_names[k]);
        // Rows are read in the stored type into the float table; others would overrun it.
        if (k != NAV_ATT_ANG) keep_if_kind(&h, nav_names[k], KIND_FLOAT32);
    }
}

void geoloc_select(l2prod_struct *l2, int32_t f, int32_t lon_dims[2]) {
    file_slot &s = slot(f);
    const ds_handle nav = container(f, GRP_NAVIGATION);
    s.ds_id_ll[LL_LON] = select_in(nav, "longitude");
    s.ds_id_ll[LL_LAT] = select_in(nav, "latitude");
    s.ds_id_ll[LL_CNTL_COLS] = nav;  // sid -1 until the control-point columns are read
    if (s.ds_id_ll[LL_LON].sid != -1) getDimsDS(s.ds_id_ll[LL_LON], "longitude", lon_dims, 2);

    const ds_handle times = container(f, GRP_SCAN_LINE);
    s.ds_id_date[DATE_YEAR] = select_in(times, "year");
    s.ds_id_date[DATE_DAY] = select_in(times, "day");
    s.ds_id_date[DATE_MSEC] = select_in(times, "msec");
    l2->geoloc_mode = L2_GEOLOC_FULL;
}

void geoloc_choose(l2prod_struct *l2, int32_t f, const int32_t lon_dims[2]) {
    file_slot &s = slot(f);
    if (s.ds_id_ll[LL_LON].sid == -1 || lon_dims[0] != l2->n_lines || lon_dims[1] != l2->n_pixels) {
        l2->geoloc_mode = L2_GEOLOC_CONTROL;
        select_navigation(f);
        s.nsta = -1;
        s.ninc = -1;
        readAttrTyped(s.ds_id_file, "LAC Pixel Start Number", DS_INT32, 1, &s.nsta);
        readAttrTyped(s.ds_id_file, "LAC Pixel Subsampling", DS_INT32, 1, &s.ninc);

        const ds_handle *nav = s.ds_id_geonav;
        if (nav[NAV_ORB_VEC].sid != -1 && nav[NAV_SEN_MAT].sid != -1 && nav[NAV_SCAN_ELL].sid != -1 &&
            nav[NAV_SUN_REF].sid != -1 && s.nsta != -1 && s.ninc != -1) {
            l2->geoloc_mode = L2_GEOLOC_NAVIGATION;
            for (int k = 0; k < 6; ++k) l2->nav_rows[k] = reader().geonav[k];
        } else {
            control_points(l2, f);
        }
    }
    // Control points were checked before their arrays were sized.
    if (l2->geoloc_mode != L2_GEOLOC_CONTROL) check_geolocation_shapes(l2, f);
}

void check_geolocation_shapes(const l2prod_struct *l2, int32_t f) {
    const file_slot &s = slot(f);
    const int32_t lines = l2->n_lines;
    if (l2->geoloc_mode == L2_GEOLOC_NAVIGATION) {
        const int32_t ranks[4] = {2, 3, 2, 2};
        const int32_t widths[4][2] = {{3, 0}, {3, 3}, {6, 0}, {3, 0}};
        const char *meanings[4] = {"lines x 3", "lines x 3 x 3", "lines x 6", "lines x 3"};
        for (int k = NAV_ORB_VEC; k <= NAV_SUN_REF; ++k) {
            // The open takes this scheme only with all four rows stored as floats.
            if (s.ds_id_geonav[k].sid == -1) changed_since_open(l2, nav_names[k]);
            const int32_t want[3] = {lines, widths[k][0], widths[k][1]};
            require_shape(l2, s.ds_id_geonav[k], nav_names[k], ranks[k], want, meanings[k]);
        }
        return;
    }
    const bool full = l2->geoloc_mode == L2_GEOLOC_FULL;
    const int32_t want[2] = {lines, full ? l2->n_pixels : s.cntl_pnts};
    // Rows of these are read in the stored type into float arrays: any other
    // type would overrun them.
    const char *names[2] = {"longitude", "latitude"};
    for (int k = LL_LON; k <= LL_LAT; ++k) {
        const ds_handle h = s.ds_id_ll[k];
        if (h.sid == -1)
            fatal(stdout, 1, "-E- %s:%d - openL2 - %s has no %s for its %d scan lines.\n", L2_SRC_FILE,
                  __LINE__, l2->file_name, names[k], lines);
        if (!has_kind(h, names[k], KIND_FLOAT32))
            fatal(stdout, 1, "-E- %s:%d - openL2 - %s in %s is not stored as 32-bit floats.\n", L2_SRC_FILE,
                  __LINE__, names[k], l2->file_name);
        require_shape(l2, h, names[k], 2, want, full ? "lines x pixels" : "lines x control points");
    }
}

}  // namespace l2
