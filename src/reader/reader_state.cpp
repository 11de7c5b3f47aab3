// The reader's context, its file slots, and the views of it for tests.
#include "reader/reader_state.h"

#include <cstdlib>

#include "dataset_access.h"

namespace l2 {

const char *const group_names[N_GROUPS] = {"sensor_band_parameters", "sensor_tilt",
                                           "scan_line_attributes",   "geophysical_data",
                                           "navigation_data",        "processing_control"};

namespace {

// One context serves all open files: the caches and the scratch buffer are shared, while handles
// and product plans sit in each file's slot.
reader_context the_reader;

// The read path takes a sid of -1 as "not in this file" and skips the read. A zeroed handle would
// pass that test.
constexpr ds_handle kAbsent = {-1, -1, 0, 0};

template <size_t N>
void set_absent(ds_handle (&handles)[N]) {
    for (ds_handle &h : handles) h = kAbsent;
}

}  // namespace

// cache_nprod counts the finished records, so a set whose allocation stopped partway is released
// correctly: if the third record fails, the count is 2, and two records and the pointer array are
// freed.
void drop_product_caches(reader_context &c) {
    if (c.cache_nprod > 0) landGatheredDS();  // nothing may still be decoded into the buffers
    for (int32_t i = 0; i < c.cache_nprod; ++i) {
        std::free(c.cache_l2_data[i]->buffer);
        std::free(c.cache_l2_data[i]);
    }
    std::free(c.cache_l2_data);
    c.cache_l2_data = nullptr;
    c.cache_nprod = 0;
}

reader_context &reader() { return the_reader; }

// Expects f below L2_MAX_FILES and no slot there yet, since the old pointer would be overwritten.
// Fields not set here, such as n_prod and prod, must come zeroed from allocateMemory.
void new_slot(int32_t f) {
    reader_context &c = the_reader;
    // The table of slot pointers comes with the first index; the slots with theirs.
    if (c.slots == nullptr)
        c.slots = static_cast<file_slot **>(allocateMemory(sizeof(file_slot *) * L2_MAX_FILES, "file slots"));
    file_slot *s = static_cast<file_slot *>(allocateMemory(sizeof(file_slot), "file slot"));
    c.slots[f] = s;
    s->ds_id_file = kAbsent;
    for (int32_t &g : s->grp_id) g = -1;
    set_absent(s->ds_id_ll);
    set_absent(s->ds_id_date);
    set_absent(s->ds_id_geonav);
    s->ds_id_l2_flags = s->ds_id_eng_qual = s->ds_id_s_flags = s->ds_id_nflag = s->ds_id_pixnum = kAbsent;
    s->ds_id_wave = s->ds_id_wave3d = kAbsent;
    s->nsta = s->ninc = -1;
    // Lines count from 0, so -1 matches none of them.
    s->area_last_line = -1;
}

// Only overwrites the handles and closes nothing, so whatever is still open must be ended first.
// The product array stays for reuse.
void forget_handles(file_slot &s) {
    s.ds_id_file = kAbsent;
    set_absent(s.ds_id_ll);
    set_absent(s.ds_id_date);
    set_absent(s.ds_id_geonav);
    s.ds_id_l2_flags = s.ds_id_eng_qual = s.ds_id_s_flags = s.ds_id_nflag = s.ds_id_pixnum = kAbsent;
    s.ds_id_wave = s.ds_id_wave3d = kAbsent;
    for (int32_t i = 0; i < s.n_prod; ++i) s.prod[i].ds_id = kAbsent;
}

// Leaves in s only the handles that differ from those in before. A plain copy of a slot shares its
// prod array, so the earlier product handles come separately, at least n_prod of them.
void keep_renewed(file_slot &s, const file_slot &before, const ds_handle *before_prod) {
    // With {fid 3, sid 7} before, an unchanged {3, 7} becomes absent, while {4, 7} stays.
    auto keep = [](ds_handle &now, const ds_handle &was) {
        if (now.fid == was.fid && now.sid == was.sid) now = kAbsent;
    };
    for (int k = 0; k < 3; ++k) keep(s.ds_id_ll[k], before.ds_id_ll[k]);
    for (int k = 0; k < 3; ++k) keep(s.ds_id_date[k], before.ds_id_date[k]);
    for (int k = 0; k < N_GEONAV; ++k) keep(s.ds_id_geonav[k], before.ds_id_geonav[k]);
    for (ds_handle file_slot::*h :
         {&file_slot::ds_id_l2_flags, &file_slot::ds_id_eng_qual, &file_slot::ds_id_s_flags,
          &file_slot::ds_id_nflag, &file_slot::ds_id_pixnum, &file_slot::ds_id_wave,
          &file_slot::ds_id_wave3d})
        keep(s.*h, before.*h);
    // The product entries are those of the open, so their number is unchanged.
    for (int32_t i = 0; i < s.n_prod; ++i) keep(s.prod[i].ds_id, before_prod[i]);
}

// Data sets are ended before the file that holds them. As the handles are then forgotten, a second
// call ends nothing.
void end_failed(file_slot &s) {
    auto end = [](const ds_handle &h) {
        if (h.sid != -1) endaccessDS(h);
    };
    for (int32_t i = 0; i < s.n_prod; ++i) end(s.prod[i].ds_id);
    for (const ds_handle &h : s.ds_id_ll) end(h);
    for (const ds_handle &h : s.ds_id_date) end(h);
    for (int k = 0; k < N_GEONAV; ++k)
        if (k != NAV_UNUSED) end(s.ds_id_geonav[k]);
    for (const ds_handle *h :
         {&s.ds_id_l2_flags, &s.ds_id_eng_qual, &s.ds_id_s_flags, &s.ds_id_nflag, &s.ds_id_pixnum})
        end(*h);
    // The wavelength tables are ended as soon as they are read.
    if (s.ds_id_file.fid != -1) endDS(s.ds_id_file);
    forget_handles(s);
    s.open = false;
    s.failed = false;
}

// Grows only: a slot with 12 entries asked for 5 keeps 12, so n_prod can exceed a record's product
// count. Growing discards the old entries without ending their handles.
void reserve_products(file_slot *s, int32_t n) {
    if (n <= s->n_prod) return;
    std::free(s->prod);
    s->prod = nullptr;
    s->n_prod = 0;  // consistent should the allocation below fail
    s->prod = static_cast<file_product *>(
        allocateMemory(sizeof(file_product) * static_cast<size_t>(n), "file slot"));
    // If the open stops partway through the products, end_failed can still walk all n entries and
    // skip those never selected.
    for (int32_t i = 0; i < n; ++i) s->prod[i].ds_id = kAbsent;
    s->n_prod = n;
}

}  // namespace l2

namespace l2::reader_view {
const reader_context &context() { return the_reader; }
// Returns null for an index outside the files opened so far.
const file_slot *slot(int32_t f) {
    const reader_context &c = the_reader;
    if (c.slots == nullptr || f < 0 || f >= c.n_files_open || f >= L2_MAX_FILES) return nullptr;
    return c.slots[f];
}
}  // namespace l2::reader_view

namespace l2::reader_testing {

void reset() {
    reader_context &c = the_reader;
    if (c.slots != nullptr) {
        for (int32_t f = 0; f < L2_MAX_FILES; ++f) {
            file_slot *s = c.slots[f];
            if (s == nullptr) continue;
            if (s->failed)
                end_failed(*s);
            else if (s->open)
                endDS(s->ds_id_file);  // a test that left it open; the status does not matter
            std::free(s->prodlist);
            std::free(s->prod);
            std::free(s);
        }
        std::free(c.slots);
    }
    std::free(c.databuf);
    std::free(c.pixelAreaInfo.spare_lat);
    std::free(c.pixelAreaInfo.spare_lon);
    // Needed even without product caches, when drop_product_caches skips this wait: flag and
    // geolocation rows are also gathered into the fixed caches freed next.
    landGatheredDS();
    for (rowgroup_cache *cache : fixed_caches(c)) std::free(cache->buffer);
    drop_product_caches(c);
    // Clears the pointers just freed, which a second reset would otherwise free again.
    c = reader_context{};
}

reader_context &context() { return the_reader; }

}  // namespace l2::reader_testing
