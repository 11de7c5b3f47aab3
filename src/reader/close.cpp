// closeL2 ends access to every data set of a file and to the file; freeL2
// releases what a record owns (or, without a record, the product-list texts);
// findprod looks a name up in a record's product list.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/fatal.h"
#include "dataset_access.h"
#include "readL2scan.h"
#include "reader/open_steps.h"
#include "reader/reader_state.h"

namespace l2 {

namespace {

template <typename T>
void release(T *&p) {
    std::free(p);
    p = nullptr;
}

}  // namespace

// Every pointer released is set to none, so that a record released twice, or
// opened again after its release, never hands memory back twice.
void release_record_memory(l2prod_struct *l2) {
    // The control-point arrays exist only in that scheme; unset ones are none.
    release(l2->cntl_lon);
    release(l2->cntl_lat);
    release(l2->cntl_cols);
    release(l2->cntl_cols_work);
    release(l2->cntl_spline_work);
    if (l2->product_data != nullptr) {
        for (int32_t i = 0; i < l2->n_products && i < L2_MAX_PRODUCTS; ++i) release(l2->product_data[i]);
        release(l2->product_data);
    }
    release(l2->latitude);
    release(l2->longitude);
    release(l2->l2_flags);
    release(l2->flag_names);
    release(l2->pixnum);
    release(l2->line_mside);
    release(l2->line_detnum);
    release(l2->line_years);
    release(l2->line_days);
    release(l2->line_msecs);
    release(l2->area_lat1);
    release(l2->area_lon1);
    release(l2->area_lat2);
    release(l2->area_lon2);
}

}  // namespace l2

using namespace l2;

namespace {

int32_t close_file(l2prod_struct *l2_str, int32_t f) {
    // A fresh record whose open failed (host error mode) before it got an
    // index: nothing was started.
    if (f == -1 && l2_str->file_index == -1 && l2_str->n_lines == 0 && returns_errors()) return 0;
    // A failed open or reopen: what it started ends, nothing is reported.
    const reader_context &c = reader();
    if (f >= 0 && f < c.n_files_open && c.slots[f] != nullptr && c.slots[f]->failed) {
        end_failed(*c.slots[f]);
        return 0;
    }
    // A second close would end identifiers that HDF4 may have handed to another file.
    check_open(l2_str, f, "closeL2");
    file_slot &s = slot(f);
    // Every failure to end an access ends the process with status -1.
    const int32_t n_products = l2_str->n_products < s.n_prod ? l2_str->n_products : s.n_prod;
    for (int32_t i = 0; i < n_products; ++i)
        if (s.prod[i].ds_id.sid != -1 && endaccessDS(s.prod[i].ds_id) != 0)
            fatal(stdout, -1, "Error ending access to product sds: %d for file: %d\n", i, f);

    // Geolocation data sets are ended through the file handle's data-set field.
    ds_handle &file = s.ds_id_file;
    for (int k = 0; k < 3; ++k) {
        if (s.ds_id_ll[k].sid == -1) continue;
        file.sid = s.ds_id_ll[k].sid;
        if (endaccessDS(file) != 0)
            fatal(stdout, -1, "Error ending access to ll sds: %d for file: %d\n", k, f);
    }
    if (l2_str->geoloc_mode == L2_GEOLOC_NAVIGATION)
        for (int k = 0; k < N_GEONAV; ++k) {
            file.sid = s.ds_id_geonav[k].sid;
            if (file.sid != -1 && endaccessDS(file) != 0)
                fatal(stdout, -1, "Error ending access to geonav sds: %d for file: %d\n", k, f);
        }

    if (get_l2_flag_use() > 0 && s.ds_id_l2_flags.sid != -1 && endaccessDS(s.ds_id_l2_flags) != 0)
        fatal(stdout, -1, "Error ending access to l2_flags sds for file: %d\n", f);
    if (s.ds_id_eng_qual.sid != -1 && endaccessDS(s.ds_id_eng_qual) != 0)
        fatal(stdout, -1, "Error ending access to eng_qual sds for file: %d\n", f);
    if (s.ds_id_s_flags.sid != -1 && endaccessDS(s.ds_id_s_flags) != 0)
        fatal(stdout, -1, "Error ending access to s_flags sds for file: %d\n", f);
    if (s.ds_id_nflag.sid != -1 && endaccessDS(s.ds_id_nflag) != 0)
        fatal(stdout, -1, "Error ending access to n_flag sds for file: %d\n", f);
    if (s.ds_id_pixnum.sid != -1 && endaccessDS(s.ds_id_pixnum) != 0)
        fatal(stdout, -1, "Error ending access to pixnum sds for file: %d\n", f);

    if (endDS(file) != 0) fatal(stdout, -1, "Error ending access to file: %d\n", f);
    s.open = false;
    return 0;
}

int32_t free_record(l2prod_struct *l2_str) {
    if (l2_str != nullptr) {
        release_record_memory(l2_str);
        return 0;
    }
    // Only slots that an open handed out can hold a text.
    const reader_context &c = reader();
    for (int32_t f = 0; f < c.n_files_open; ++f)
        if (c.slots[f] != nullptr) release(c.slots[f]->prodlist);
    return 0;
}

}  // namespace

extern "C" int32_t closeL2(l2prod_struct *l2_str, int32_t ifile) {
    return guarded(L2_ENTRY("closeL2"), int32_t{L2_ERROR}, [&] { return close_file(l2_str, ifile); });
}

extern "C" int32_t freeL2(l2prod_struct *l2_str) {
    return guarded(L2_ENTRY("freeL2"), int32_t{L2_ERROR}, [&] { return free_record(l2_str); });
}

extern "C" int32_t findprod(const l2prod_struct *l2_str, const char *prodname) {
    if (prodname == nullptr) return -1;
    for (int32_t i = 0; i < l2_str->n_products && i < L2_MAX_PRODUCTS; ++i)
        if (l2_str->product_names[i] != nullptr && std::strcmp(l2_str->product_names[i], prodname) == 0)
            return i;
    return -1;
}
