// Steps of openL2 and reopenL2 that live in files of their own, and the small
// handle helpers they share.
#ifndef L2SWATH_READER_OPEN_STEPS_H
#define L2SWATH_READER_OPEN_STEPS_H

#include <cstdint>

#include "reader/reader_state.h"

namespace l2 {

// The container of group g of file f: the group in netCDF files (fid -1 when
// the file lacks it), the file itself in HDF4 files. Its sid is -1.
ds_handle container(int32_t f, int g);

// Selects `name` in container c. A missing container selects nothing.
ds_handle select_in(ds_handle c, const char *name);

// The handle that addresses the attributes of a selected data set.
inline ds_handle attr_handle(ds_handle h) {
    h.fid = -h.fid;
    return h;
}

// Stored types that a data set read into a fixed-size field may have.
enum stored_kind : int {
    KIND_BYTES,    // 8-bit values: "eng_qual", "s_flags"
    KIND_INT32,    // 32-bit integers: "nflag", "pixnum"
    KIND_FLOAT32,  // 32-bit floats: navigation rows, geolocation arrays
};

// True when the selected data set's stored type is of `kind`.
bool has_kind(ds_handle h, const char *name, stored_kind kind);

// Keeps the selection of *h only when its stored type is of `kind`; otherwise
// ends the access and marks it absent. The line reads copy such data sets into
// fixed-size fields in the stored type, which another type would overrun.
void keep_if_kind(ds_handle *h, const char *name, stored_kind kind);

// Geolocation set-up: the handle selection (with the dimensions of
// "longitude" into lon_dims) and the scheme choice.
void geoloc_select(l2prod_struct *l2, int32_t f, int32_t lon_dims[2]);
void geoloc_choose(l2prod_struct *l2, int32_t f, const int32_t lon_dims[2]);

// Navigation data sets of a mode-2 file into the ds_id_geonav of its slot.
void select_navigation(int32_t f);

// Product set-up: handles, types, scales, bad values, values per pixel, the
// conversion plan, the product buffers and caches, the scratch buffer.
void product_setup(l2prod_struct *l2, int32_t f);

// The file variable of product i of the record, and with a mapper set-up its
// slice start (into *slice when given). A name that the set-up did not map
// is a fatal condition of `caller` that names it and the file: the
// expansion's out-of-range error must not reach a C caller.
char *file_variable(const l2prod_struct *l2, int32_t i, const char *caller, int32_t *slice = nullptr);

// The netCDF groups of the slot's file, -1 for each one it lacks.
void look_up_groups(file_slot &s);

// Ends the process unless f names a file that an open has handed out.
void check_file_index(int32_t f, const char *caller);

// As check_file_index, and ends the process unless file f is open: its
// handles may now belong to another file.
void check_open(const l2prod_struct *l2, int32_t f, const char *caller);

// The first `count` values of a per-file table along its first dimension,
// converted to `type` (a DS_* code), whatever the table's rank.
int32_t read_table(ds_handle h, const char *name, int32_t count, int32_t type, void *dest);

// ---- Checks of the data sets that the line reads use --------------------------
// The open and the reopen both make them, so that a file replaced between a
// close and a reopen meets the rules of the open, with the open's messages.

// True when the data set has exactly `rank` dimensions, of the sizes in `want`.
bool shape_is(ds_handle h, const char *name, int32_t rank, const int32_t *want);

// Ends the process unless shape_is; `meaning` names the dimensions in the
// message ("lines x pixels").
void require_shape(const l2prod_struct *l2, ds_handle h, const char *name, int32_t rank, const int32_t *want,
                   const char *meaning);

// The geolocation data sets of the record's scheme: present, stored as 32-bit
// floats, lines x pixels (full arrays), lines x control points, or the
// navigation rows' shapes.
void check_geolocation_shapes(const l2prod_struct *l2, int32_t f);

// Selected "l2_flags", "eng_qual", "s_flags", "nflag", "pixnum": lines x the
// width that the line read copies.
void check_line_data(const l2prod_struct *l2, int32_t f);

// Ends the open unless a data set of the file holds lines x pixels: nothing
// sized by a count that no data set backs may be allocated before it.
void check_pixels_backed(l2prod_struct *l2, int32_t f);

// Rank of product `name` (2 or 3), its dimensions in dims; ends the process
// unless it is lines x pixels (x values per pixel).
int32_t product_shape(const l2prod_struct *l2, ds_handle h, const char *name, int32_t dims[3]);

// A reopened data set whose type (or presence) the open's decisions no longer fit.
[[noreturn]] void changed_since_open(const l2prod_struct *l2, const char *name);

// A failed read of a data set that the record uses: reported at src:line.
[[noreturn]] void read_failed(const char *src, int line, const l2prod_struct *l2, const char *name,
                              int32_t r);

}  // namespace l2

#endif
