// Checks of the data sets that the line reads use, made by the open and again
// by the reopen: a row is read into buffers sized from the record, so a data
// set of another shape would leave values unread or read past them. And the
// end of a line read that failed: the record must never keep the values of an
// earlier line (or of another file) as if they were this line's.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/fatal.h"
#include "dataset_access.h"
#include "readL2scan.h"
#include "reader/open_steps.h"
#include "reader/reader_state.h"

namespace l2 {

namespace {

// Per-line data sets whose rows the line read copies into fixed-size fields.
constexpr int32_t kEngQualWidth = 4;
constexpr int32_t kSFlagsWidth = 4;
constexpr int32_t kNflagWidth = 8;

// True when a selected data set holds lines x pixels (x values per pixel).
bool backs_pixels(const l2prod_struct *l2, ds_handle c, const char *name) {
    const ds_handle h = select_in(c, name);
    if (h.sid == -1) return false;
    int32_t dims[3] = {0, 0, 0};
    const int32_t rank = getDimsDS(h, name, dims, 3);
    endaccessDS(h);
    return (rank == 2 || rank == 3) && dims[0] == l2->n_lines && dims[1] == l2->n_pixels;
}

// Any product of the file's own list that backs the pixel count.
bool a_product_backs_pixels(const l2prod_struct *l2, ds_handle c) {
    char *list = nullptr;
    int32_t flags_type_unused = 0;
    getProdlist(l2->file_name, &list, &flags_type_unused);
    const std::string names = list != nullptr ? list : "";
    std::free(list);
    for (size_t at = 0; at <= names.size();) {
        const size_t end = std::min(names.find(',', at), names.size());
        const std::string name = names.substr(at, end - at);
        if (!name.empty() && backs_pixels(l2, c, name.c_str())) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

bool shape_is(ds_handle h, const char *name, int32_t rank, const int32_t *want) {
    int32_t dims[3] = {0, 0, 0};
    if (getDimsDS(h, name, dims, 3) != rank) return false;
    for (int32_t k = 0; k < rank; ++k)
        if (dims[k] != want[k]) return false;
    return true;
}

void require_shape(const l2prod_struct *l2, ds_handle h, const char *name, int32_t rank, const int32_t *want,
                   const char *meaning) {
    if (shape_is(h, name, rank, want)) return;
    char shape[48] = "";
    int used = 0;
    for (int32_t k = 0; k < rank && used >= 0 && size_t(used) < sizeof shape; ++k)
        used += std::snprintf(shape + used, sizeof shape - size_t(used), k ? " x %d" : "%d", want[k]);
    fatal(stdout, 1, "-E- %s:%d - openL2 - %s in %s is not %s (%s).\n", L2_SRC_FILE, __LINE__, name,
          l2->file_name, shape, meaning);
}

void check_line_data(const l2prod_struct *l2, int32_t f) {
    const file_slot &s = slot(f);
    const int32_t lines = l2->n_lines;
    if (get_l2_flag_use() >= 1 && s.ds_id_l2_flags.sid != -1) {
        const int32_t want[2] = {lines, l2->n_pixels};
        require_shape(l2, s.ds_id_l2_flags, "l2_flags", 2, want, "lines x pixels");
    }
    struct per_line {
        const char *name;
        const ds_handle &handle;
        int32_t width;
        const char *meaning;
    };
    const per_line items[] = {{"eng_qual", s.ds_id_eng_qual, kEngQualWidth, "lines x 4"},
                              {"s_flags", s.ds_id_s_flags, kSFlagsWidth, "lines x 4"},
                              {"nflag", s.ds_id_nflag, kNflagWidth, "lines x 8"},
                              {"pixnum", s.ds_id_pixnum, l2->n_pixels, "lines x pixels"}};
    for (const per_line &d : items) {
        if (d.handle.sid == -1) continue;
        const int32_t want[2] = {lines, d.width};
        require_shape(l2, d.handle, d.name, 2, want, d.meaning);
    }
}

void check_pixels_backed(l2prod_struct *l2, int32_t f) {
    // Full arrays were checked as lines x pixels; in the other schemes the
    // geolocation data sets back the lines only.
    if (l2->geoloc_mode == L2_GEOLOC_FULL) return;
    const ds_handle geo = container(f, GRP_GEOPHYSICAL);
    for (int32_t i = 0; i < l2->n_products; ++i) {
        char *name = nullptr;
        l3_l2_conversion(&l2->product_names[i], &name);
        if (backs_pixels(l2, geo, name)) return;
    }
    if (backs_pixels(l2, geo, "l2_flags") || backs_pixels(l2, geo, "pixnum")) return;
    if (a_product_backs_pixels(l2, geo)) return;
    fatal(stdout, 1, "-E- %s:%d - openL2 - no data set of %s backs its %d pixels per line.\n", L2_SRC_FILE,
          __LINE__, l2->file_name, l2->n_pixels);
}

void changed_since_open(const l2prod_struct *l2, const char *name) {
    fatal(stdout, 1, "-E- %s:%d - reopenL2 - %s in %s is not stored as it was at open.\n", L2_SRC_FILE,
          __LINE__, name, l2->file_name);
}

void read_failed(const char *src, int line, const l2prod_struct *l2, const char *name, int32_t r) {
    fatal(stdout, -1, "-E- %s:%d - readL2 - could not read \"%s\" of line %d in %s.\n", src, line, name, r,
          l2->file_name);
}

}  // namespace l2
