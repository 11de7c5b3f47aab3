// Product set-up at open: for every requested product, the file variable, its
// type, scale, offset and bad value, the values held per pixel and the plan by
// which readL2 converts it; then the product buffers, caches and scratch buffer.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "common/fatal.h"
#include "dataset_access.h"
#include "readL2scan.h"
#include "reader/conversion.h"
#include "reader/open_steps.h"
#include "reader/reader_state.h"

namespace l2 {

namespace {

bool is_integer_code(int32_t t) {
    return t == DS_INT8 || t == DS_UINT8 || t == DS_INT16 || t == DS_UINT16 || t == DS_INT32 ||
           t == DS_UINT32 || t == DS_INT64 || t == DS_UINT64;
}

// Each returns the product's whole bad value; the record keeps 16 bits of it.
int64_t hdf4_attributes(l2prod_struct *l2, file_product &p, int32_t i, ds_handle attrs) {
    readAttrTyped(attrs, "slope", DS_FLOAT32, 1, &p.slope);
    readAttrTyped(attrs, "intercept", DS_FLOAT32, 1, &p.intercept);
    if (p.slope == 0.0f) p.slope = 1.0f;
    l2->bad_value_unscaled[i] = kDefaultBadUnscaled;
    readAttrTyped(attrs, "bad_value_unscaled", DS_FLOAT32, 1, &l2->bad_value_unscaled[i]);
    l2->bad_value_scaled[i] = kDefaultBadScaled;
    readAttrTyped(attrs, "bad_value_scaled", DS_INT16, 1, &l2->bad_value_scaled[i]);
    // A 32-bit product may store a bad value beyond 16 bits.
    int64_t full = l2->bad_value_scaled[i];
    if (p.ds_type == DS_INT32) readAttrTyped(attrs, "bad_value_scaled", DS_INT64, 1, &full);
    return full;
}

int64_t netcdf_attributes(l2prod_struct *l2, file_product &p, int32_t i, ds_handle attrs) {
    const int32_t type = p.ds_type;
    if (type != DS_FLOAT32 && type != DS_FLOAT64) {
        if (readAttrTyped(attrs, "scale_factor", DS_FLOAT32, 1, &p.slope) > 0)
            readAttrTyped(attrs, "add_offset", DS_FLOAT32, 1, &p.intercept);
        // Without a scale, an offset alone is not applied.
    }
    l2->bad_value_scaled[i] = default_bad_scaled(attrs.fftype, type);
    int64_t full = default_bad(attrs.fftype, type);
    int32_t fill_type = 0, fill_count = 0;
    if (infoAttr(attrs, "_FillValue", &fill_type, &fill_count) == 0 && is_integer_code(fill_type)) {
        // The low 16 bits of the stored value: a 16-bit value as it is, an
        // 8-bit one widened with the sign of its type, a wider one cut.
        int64_t fill = 0;
        if (readAttrTyped(attrs, "_FillValue", DS_INT64, 1, &fill) > 0) {
            l2->bad_value_scaled[i] = static_cast<int16_t>(static_cast<uint16_t>(fill & 0xFFFF));
            full = fill;
        }
    }
    return full;
}

void product_caches(int32_t n_products) {
    reader_context &c = reader();
    if (c.cache_l2_data != nullptr && c.cache_nprod >= n_products) return;
    // The new caches are made before the old ones go: files already open read
    // through them, and a failed allocation must leave those in place.
    reader_context fresh;
    struct release_unused {
        reader_context &made;
        ~release_unused() { drop_product_caches(made); }
    } unused{fresh};
    fresh.cache_l2_data = static_cast<rowgroup_cache **>(
        allocateMemory(sizeof(rowgroup_cache *) * static_cast<size_t>(n_products), "cache_l2_data"));
    for (int32_t i = 0; i < n_products; ++i) {
        fresh.cache_l2_data[i] =
            static_cast<rowgroup_cache *>(allocateMemory(sizeof(rowgroup_cache), "cache_l2_data"));
        *fresh.cache_l2_data[i] = rowgroup_cache{-1, -1, 0, nullptr};
        fresh.cache_nprod = i + 1;
    }
    std::swap(c.cache_l2_data, fresh.cache_l2_data);
    std::swap(c.cache_nprod, fresh.cache_nprod);
}

}  // namespace

int32_t product_shape(const l2prod_struct *l2, ds_handle h, const char *name, int32_t dims[3]) {
    const int32_t rank = getDimsDS(h, name, dims, 3);
    if (rank < 2 || rank > 3 || dims[0] != l2->n_lines || dims[1] != l2->n_pixels)
        fatal(stdout, 1, "-E- %s:%d - openL2 - product \"%s\" is not %d lines by %d pixels.\n", L2_SRC_FILE,
              __LINE__, name, l2->n_lines, l2->n_pixels);
    return rank;
}

char *file_variable(const l2prod_struct *l2, int32_t i, const char *caller, int32_t *slice) {
    char *requested = l2->product_names[i];
    char *name = nullptr;
    try {
        l3_l2_conversion(&requested, &name);
        if (slice != nullptr) {
            int32_t count = 1;
            l3_l2_index(&requested, slice, &count);
        }
    } catch (const std::out_of_range &) {
        fatal(stdout, 1, "-E- %s:%d - %s - product \"%s\" of %s is not a name of the mapper set-up.\n",
              L2_SRC_FILE, __LINE__, caller, requested, l2->file_name);
    }
    return name;
}

void product_setup(l2prod_struct *l2, int32_t f) {
    const reader_context &c = reader();
    file_slot &s = slot(f);
    reserve_products(&s, l2->n_products);
    const ds_handle products = container(f, GRP_GEOPHYSICAL);
    const int32_t fmt = products.fftype;
    const bool mapped = get_set_flag() != 0;
    int32_t widest = 1;
    for (int32_t i = 0; i < l2->n_products; ++i) {
        file_product &p = s.prod[i];
        // The file variable of the requested name; every requested product must exist.
        int32_t slice = 0;
        char *name = file_variable(l2, i, "openL2", mapped ? &slice : nullptr);
        const ds_handle h = select_in(products, name);
        if (h.sid == -1) fatal(stdout, 1, "Data Product: \"%s\" not found.\n", name);

        // The stored type in both code sets, and its size for the row reads.
        getTypeDS(h, name, &p.prodtype);
        p.ds_type = normTypeDS(fmt, p.prodtype);
        p.elem_size = static_cast<int32_t>(element_size(h, p.prodtype));

        // Scale, offset and bad values, by each format's attributes; without
        // them rows decode unscaled.
        p.slope = 1.0f;
        p.intercept = 0.0f;
        const int64_t bad = (fmt == DS_FMT_NETCDF4) ? netcdf_attributes(l2, p, i, attr_handle(h))
                                                    : hdf4_attributes(l2, p, i, attr_handle(h));

        p.ds_id = h;

        // Values per pixel. A row of the product is read as n_pixels values
        // (times the band count) into buffers sized from the record, so its
        // shape must be lines x pixels (x bands).
        int32_t dims[3] = {0, 0, 0};
        const int32_t rank = product_shape(l2, h, name, dims);
        const int32_t d = dims[2];
        int32_t vpp = 1;
        if (rank == 3 && d == c.bandsPerPixel)
            vpp = mapped ? 1 : c.bandsPerPixel;
        else if (rank == 3 && d == c.wavelength_3d)
            vpp = mapped ? 1 : c.wavelength_3d;
        l2->values_per_pixel[i] = vpp;
        if (vpp > widest) widest = vpp;

        // What readL2 needs, decided once: no look-up or type test per line.
        prod_plan &plan = p.plan;
        plan.varname = name;
        plan.slice_start = slice;
        plan.conversion = conversion_of(fmt, p.ds_type);
        const bool fits = bad >= INT32_MIN && bad <= INT32_MAX;
        plan.bad_int32 = fits ? static_cast<int32_t>(bad) : 0;
        if (plan.conversion == CONV_INT32 && !fits) plan.conversion = CONV_INT32_NOBAD;
    }

    // Product caches: product i of every file uses record i.
    product_caches(l2->n_products);

    // The record's product buffers, one line each.
    l2->product_data = static_cast<float **>(
        allocateMemory(sizeof(float *) * static_cast<size_t>(l2->n_products), "product_data"));
    for (int32_t i = 0; i < l2->n_products; ++i)
        l2->product_data[i] = static_cast<float *>(allocateMemory(
            sizeof(float) * static_cast<size_t>(l2->n_pixels) * static_cast<size_t>(l2->values_per_pixel[i]),
            "product_data"));

    // Scratch buffer: one row of 64-bit values of the widest product.
    grow_databuf(int64_t{l2->n_pixels} * widest * 8);
}

}  // namespace l2
