// reopenL2 renews the handles of a closed record without reading anything
// again; get_dtype speaks netCDF type codes for both formats; allocateDatabuf
// and grow_databuf size the shared scratch buffer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/fatal.h"
#include "dataset_access.h"
#include "readL2scan.h"
#include "reader/open_steps.h"
#include "reader/reader_state.h"

namespace l2 {

void grow_databuf(int64_t need) {
    reader_context &c = reader();
    if (c.databufSize >= need) return;
    // The new buffer first: a failed allocation leaves the old one in use.
    auto *grown = static_cast<unsigned char *>(allocateMemory(static_cast<size_t>(need), "databuf"));
    std::free(c.databuf);
    c.databuf = grown;
    c.databufSize = need;
}

namespace {

// The open sized the product's buffers and chose its conversion for the type
// and the values per pixel that it found: a reopened product must still fit them.
void check_reopened_product(const l2prod_struct *l2, const file_product &p, int32_t i, const char *name) {
    const ds_handle h = p.ds_id;
    int32_t dims[3] = {0, 0, 0};
    const int32_t rank = product_shape(l2, h, name, dims);
    int32_t type = -1;
    const int32_t vpp = l2->values_per_pixel[i];
    const int32_t slice = p.plan.slice_start;
    const bool fits = (rank == 3) ? int64_t{slice} + vpp <= dims[2] : (vpp == 1 && slice == 0);
    if (getTypeDS(h, name, &type) != 0 || type != p.prodtype || !fits) changed_since_open(l2, name);
}

std::vector<ds_handle> products_of(const file_slot &s) {
    std::vector<ds_handle> handles;
    for (int32_t i = 0; i < s.n_prod; ++i) handles.push_back(s.prod[i].ds_id);
    return handles;
}

int32_t reopen_file(int32_t f, l2prod_struct *l2_str) {
    check_file_index(f, "reopenL2");

    file_slot &s = slot(f);
    // What a failed attempt started ends now; the close ended everything else.
    if (s.failed) end_failed(s);
    // The handles as the close left them: the reopen renews some and leaves
    // the others as they are. One that fails in the host error mode leaves
    // what it renewed for closeL2 to end; the others were ended by the close.
    struct attempt {
        file_slot &s;
        const file_slot before;
        const std::vector<ds_handle> before_products;
        bool started = false;
        bool done = false;
        ~attempt() {
            if (done) return;
            keep_renewed(s, before, before_products.data());
            if (!started) s.ds_id_file.fid = -1;  // the closed file's handle
            s.failed = true;
            s.open = false;
        }
    } attempt{s, s, products_of(s)};

    // The file is started again under its stored name; the file there may
    // have been replaced since the close, so everything selected is checked
    // against what the open decided.
    const int32_t fmt = formatDS(l2_str->file_name);
    startDS(l2_str->file_name, fmt, 0, 0, &s.ds_id_file);
    attempt.started = true;
    file_started(f);
    if (fmt == DS_FMT_NETCDF4) look_up_groups(s);

    // Geolocation: the navigation rows only in that scheme.
    const ds_handle nav = container(f, GRP_NAVIGATION);
    s.ds_id_ll[LL_LON] = select_in(nav, "longitude");
    s.ds_id_ll[LL_LAT] = select_in(nav, "latitude");
    if (l2_str->geoloc_mode == L2_GEOLOC_NAVIGATION) select_navigation(f);
    check_geolocation_shapes(l2_str, f);

    // Products; one absent now surfaces when a line read uses it.
    const ds_handle products = container(f, GRP_GEOPHYSICAL);
    const int32_t n_products = l2_str->n_products < s.n_prod ? l2_str->n_products : s.n_prod;
    for (int32_t i = 0; i < n_products; ++i) {
        char *name = file_variable(l2_str, i, "reopenL2");
        file_product &p = s.prod[i];
        p.ds_id = select_in(products, name);
        if (p.ds_id.sid != -1) check_reopened_product(l2_str, p, i, name);
    }

    // Quality flags, where the open gave the record a flag buffer.
    if (get_l2_flag_use() > 0 && reader().flags_handled) {
        ds_handle &flags = s.ds_id_l2_flags;
        flags = select_in(products, "l2_flags");
        if (l2_str->l2_flags == nullptr && flags.sid != -1) {
            endaccessDS(flags);
            flags.sid = -1;
        }
        // Rows are read in the type the open recorded, into words sized for it.
        int32_t type = -1;
        if (flags.sid != -1 && (getTypeDS(flags, "l2_flags", &type) != 0 || type != s.flags_type))
            changed_since_open(l2_str, "l2_flags");
    }

    // Auxiliary line data, under the same type rules as at open.
    s.ds_id_eng_qual = select_in(products, "eng_qual");
    keep_if_kind(&s.ds_id_eng_qual, "eng_qual", KIND_BYTES);
    s.ds_id_s_flags = select_in(products, "s_flags");
    keep_if_kind(&s.ds_id_s_flags, "s_flags", KIND_BYTES);
    s.ds_id_nflag = select_in(products, "nflag");
    keep_if_kind(&s.ds_id_nflag, "nflag", KIND_INT32);
    s.ds_id_pixnum = select_in(products, "pixnum");
    keep_if_kind(&s.ds_id_pixnum, "pixnum", KIND_INT32);
    if (l2_str->pixnum == nullptr && s.ds_id_pixnum.sid != -1) {  // no buffer to read into
        endaccessDS(s.ds_id_pixnum);
        s.ds_id_pixnum.sid = -1;
    }
    check_line_data(l2_str, f);
    attempt.done = true;
    return 0;
}

int32_t netcdf_type_of(int32_t dtype) {
    switch (dtype) {
        case HDF_INT8:
            return DS_INT8;
        case HDF_UINT8:
            return DS_UINT8;
        case HDF_INT16:
            return DS_INT16;
        case HDF_UINT16:
            return DS_UINT16;
        case HDF_INT32:
            return DS_INT32;
        case HDF_UINT32:
            return DS_UINT32;
        case HDF_FLOAT32:
        case HDF_FLOAT64:
            return dtype;
        default:
            fatal(stdout, 1, "-E- %s:%d - unknown data type.\n", L2_SRC_FILE, __LINE__);
    }
}

}  // namespace

}  // namespace l2

using namespace l2;

extern "C" int32_t reopenL2(int32_t fileindex, l2prod_struct *l2_str) {
    return guarded(L2_ENTRY("reopenL2"), int32_t{L2_ERROR}, [&] { return reopen_file(fileindex, l2_str); });
}

extern "C" int32_t get_dtype(int32_t dtype, int32_t fftype) {
    if (fftype != DS_FMT_NETCDF4) return dtype;
    return guarded(L2_ENTRY("get_dtype"), int32_t{L2_ERROR}, [&] { return netcdf_type_of(dtype); });
}

extern "C" void allocateDatabuf(const l2prod_struct *l2_str, int32_t k) {
    guarded_void(L2_ENTRY("allocateDatabuf"), [&] { grow_databuf(int64_t{k} * l2_str->n_pixels * 8); });
}
