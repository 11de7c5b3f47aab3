// The seam between the format-neutral access functions (access.cpp) and the
// two format backends. Neither mfhdf.h nor netcdf.h appears here.
#ifndef L2SWATH_PLATFORM_ACCESS_INTERNAL_H
#define L2SWATH_PLATFORM_ACCESS_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dataset_access.h"

namespace l2::chunks {
class reader;
}

namespace l2::access {

// Highest rank readDS and readDSTyped accept.
constexpr int32_t MAX_READ_RANK = 3;

// dest_type of backend::read that asks for the stored type.
constexpr int32_t STORED_TYPE = -1;

// Whose attributes an attribute call addresses: the container's own (var -1)
// or those of data set var in the container.
struct att_owner {
    int32_t cont;
    int32_t var;
};

// One format. Data set calls name a data set by sid when it is not -1, else
// by name. Every call returns -1 for an absent data set or attribute.
struct backend {
    const char *format_name;  // for messages: "HDF4", "netCDF4"

    // Opens read-only; on failure returns non-zero and the library's text in *err.
    int32_t (*start)(const char *path, int32_t *fid, std::string *err);
    int32_t (*select)(int32_t fid, const char *name);
    int32_t (*check)(int32_t fid, const char *name);
    int32_t (*dims)(int32_t fid, int32_t sid, const char *name, int32_t *dims, int32_t max_dims);
    int32_t (*type)(int32_t fid, int32_t sid, const char *name, int32_t *type);
    // A hyperslab in the stored type (dest_type STORED_TYPE) or converted to a DS_* type.
    int32_t (*read)(int32_t fid, int32_t sid, const char *name, const int32_t *start, const int32_t *count,
                    int32_t dest_type, void *data);
    int32_t (*endaccess)(int32_t sid);
    int32_t (*end)(int32_t fid);

    int32_t (*att_find)(att_owner o, const char *name);
    // Type as a DS_* code (0 for a type outside them) and value count.
    int32_t (*att_info)(att_owner o, const char *name, int32_t *ds_type, int32_t *count);
    // Raw values into dest (sized by the caller).
    int32_t (*att_read)(att_owner o, const char *name, void *dest);
    // Raw values into a buffer of our own, with their DS_* type and count.
    int32_t (*att_values)(att_owner o, const char *name, std::vector<unsigned char> *buf, int32_t *ds_type,
                          int32_t *count);
    // Text attributes only; NULL otherwise.
    char *(*att_str)(att_owner o, const char *name);

    // ---- What the reader asks of a file's format ----
    // Whether the file at path is of this format (the last backend takes every file).
    bool (*recognizes)(const char *path);
    // Group `name` directly below container fid; -1 when absent or the format has none.
    int32_t (*group)(int32_t fid, const char *name);
    // Length of dimension `name` of container fid: 0, -1 absent, -2 unreadable.
    int32_t (*dim_len)(int32_t fid, const char *name, int64_t *len);
    // Element size of stored type `type`: 0, or the format library's status.
    int32_t (*type_size)(int32_t fid, int32_t type, int64_t *size);
    // The DS_* code of stored type `type`, 0 outside them.
    int32_t (*ds_type)(int32_t type);
    // The format's default fill of integer DS_* type ds_type: 0, or -1 when it has none.
    int32_t (*default_fill)(int32_t ds_type, int64_t *fill);
    // Chunk shape and compression of data set sid of container fid: 0, or -1.
    int32_t (*storage)(int32_t fid, int32_t sid, ds_storage *st);
};

extern const backend hdf4_backend;
extern const backend netcdf_backend;

// Element size of a numeric DS_* type (DS_CHAR included), 0 for any other.
size_t ds_type_size(int32_t ds_type);

// Converts n values of src_type into dest_type (DS_* codes). Integers
// saturate at the destination's range, NaN becomes 0 in integers, doubles
// beyond float range become infinities. Text converts only to text. Returns
// false for a pair it does not convert (nothing written then).
bool convert_values(int32_t src_type, const void *src, size_t n, int32_t dest_type, void *dest);

// malloc'd copy of text up to its first NUL or len bytes, whichever comes first.
char *dup_text(const char *text, size_t len);

// Our chunk decoder of a data set of each format, for gatherDS and heldDS,
// with the request in its terms (st, ct: MAX_READ_RANK entries); nullptr when
// it does not serve the data set or the request has a negative entry.
chunks::reader *netcdf_request(int32_t fid, int32_t sid, const int32_t *start, const int32_t *count,
                               size_t *st, size_t *ct);
chunks::reader *hdf4_request(int32_t fid, int32_t sid, const int32_t *start, const int32_t *count, size_t *st,
                             size_t *ct);
// The request of a data set of `rank` dimensions in size_t; false for a
// negative entry.
bool request_in(int32_t rank, const int32_t *start, const int32_t *count, size_t *st, size_t *ct);
// The one of the handle's format.
chunks::reader *decoder_of(ds_handle ds, const int32_t *start, const int32_t *count, size_t *st, size_t *ct);

// Product list of a file of each format (comma-separated names in file order)
// and the stored type of "l2_flags" (left unchanged when absent). Non-zero
// when the file cannot be opened.
int32_t hdf4_product_list(const char *path, std::string *list, int32_t *flags_type);
int32_t netcdf_product_list(const char *path, std::string *list, int32_t *flags_type);

}  // namespace l2::access

#endif
