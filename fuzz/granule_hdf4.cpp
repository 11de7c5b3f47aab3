// HDF4 (SD API) writer of the fuzz granule model: every variable is a data set of
// the file, groups are ignored. The only fuzz translation unit that includes mfhdf.h.
#include <mfhdf.h>

#include "granule_model.h"

namespace fuzzgran {

// A type not listed, T_UINT64 among them, becomes DFNT_UINT64; type_size likewise answers 8 bytes
// for what it does not list, so buffer width and HDF4 type agree.
static int32 hdf_of(int type) {
    switch (type) {
        case T_INT8:
            return DFNT_INT8;
        case T_CHAR:
            return DFNT_CHAR8;
        case T_INT16:
            return DFNT_INT16;
        case T_INT32:
            return DFNT_INT32;
        case T_FLOAT32:
            return DFNT_FLOAT32;
        case T_FLOAT64:
            return DFNT_FLOAT64;
        case T_UINT8:
            return DFNT_UINT8;
        case T_UINT16:
            return DFNT_UINT16;
        case T_UINT32:
            return DFNT_UINT32;
        case T_INT64:
            return DFNT_INT64;
        default:
            return DFNT_UINT64;
    }
}

// Serves the file and its data sets alike, whichever id names. A numeric attribute without values
// is left out, and a failed SDsetattr goes unreported, so the file may hold fewer attributes than
// the model.
static void put_attr(int32 id, const attr &a) {
    if (a.type == T_CHAR) {
        // HDF4 refuses empty attributes; one blank stands for an empty text.
        const std::string text = a.text.empty() ? std::string(" ") : a.text;
        SDsetattr(id, a.name.c_str(), DFNT_CHAR8, int32(text.size()), text.data());
        return;
    }
    if (a.values.empty()) return;
    const size_t es = type_size(a.type);
    std::vector<unsigned char> buf(a.values.size() * es);
    for (size_t k = 0; k < a.values.size(); ++k) store_value(a.type, a.values[k], &buf[k * es]);
    SDsetattr(id, a.name.c_str(), hdf_of(a.type), int32(a.values.size()), buf.data());
}

// False means the file could not be created or closed; a variable that HDF4 cannot take is skipped
// and the rest are still written.
bool write_hdf4(const granule &g, const std::string &path) {
    int32 sd = SDstart(path.c_str(), DFACC_CREATE);
    if (sd == FAIL) return false;
    for (const attr &a : g.globals) put_attr(sd, a);
    for (const var &v : g.vars) {
        if (v.dims.empty() || v.dims.size() > 3) continue;
        int32 sizes[3] = {0, 0, 0};
        bool fits = true;
        for (size_t k = 0; k < v.dims.size(); ++k) {
            // Sizes must fit int32, and 0 is accepted only in the first dimension, where SDcreate
            // takes it as unlimited.
            if (v.dims[k].size > 0x7fffffffu || (k > 0 && v.dims[k].size == 0)) fits = false;
            sizes[k] = int32(v.dims[k].size);
        }
        if (!fits) continue;
        int32 sds = SDcreate(sd, v.name.c_str(), hdf_of(v.type), int32(v.dims.size()), sizes);
        if (sds == FAIL) continue;
        for (size_t k = 0; k < v.dims.size(); ++k)
            SDsetdimname(SDgetdimid(sds, int32(k)), v.dims[k].name.c_str());
        for (const attr &a : v.attrs) put_attr(sds, a);
        const uint64_t n = element_count(v);
        // The count is 0 for an unlimited first dimension and UINT64_MAX on overflow; both skip
        // the write. The cap of 4194304 elements holds the buffer to 32 MiB at 8 bytes each.
        if (v.write_data && n > 0 && n <= (1u << 22)) {
            std::vector<unsigned char> data;
            make_values(g, v, data);
            int32 start[3] = {0, 0, 0};
            SDwritedata(sds, start, nullptr, sizes, data.data());
        }
        SDendaccess(sds);
    }
    return SDend(sd) != FAIL;
}

}  // namespace fuzzgran
