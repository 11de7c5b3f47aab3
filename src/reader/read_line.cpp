// readL2: one scan line of an open file into the caller's record. This is the
// hot path of every caller: every decision that the open could make (variable
// name, slice, conversion) was made there, and nothing here allocates.
#include <cstdio>
#include <cstring>

#include "common/fatal.h"
#include "reader/convert_rows.h"
#include "reader/open_steps.h"
#include "reader/reader_state.h"

namespace l2 {
namespace {

// Geolocation check bound, for latitudes as well as longitudes.
constexpr float kCheckBound = 180.0f;

const float kBadValue = from_bits(kBadValueBits);

// Bytes per stored value of the auxiliary data sets: the open keeps them
// only when they are stored as 8-bit ("eng_qual", "s_flags") or 32-bit
// values ("nflag", "pixnum").
constexpr int64_t kByteSize = 1;
constexpr int64_t kWordSize = 4;

constexpr int32_t kEngQualCount = 4;
constexpr int32_t kSFlagsCount = 4;
constexpr int32_t kNflagCount = 8;

// 16-bit flag words widened in place to 32 bits, from the last pixel down so
// that no value is overwritten before it is read.
template <typename T>
void widen_flags(int32_t *flags, int32_t n) {
    unsigned char *bytes = reinterpret_cast<unsigned char *>(flags);
    for (int32_t p = n - 1; p >= 0; --p) {
        T v;
        std::memcpy(&v, bytes + size_t(p) * sizeof(T), sizeof v);
        int32_t w = v;
        std::memcpy(bytes + size_t(p) * sizeof(int32_t), &w, sizeof w);
    }
}

void read_flags(reader_context &c, const file_slot &s, l2prod_struct *l2, int32_t *start, int32_t *edges,
                unsigned char *row_marks) {
    if (get_l2_flag_use() <= 0 || s.ds_id_l2_flags.sid == -1 || l2->l2_flags == nullptr) return;
    if (read_row(s.ds_id_l2_flags, "l2_flags", start, edges, l2->l2_flags, row_marks, &c.cache_l2_flags,
                 s.flags_size) != 0)
        read_failed(L2_SRC_FILE, __LINE__, l2, "l2_flags", start[0]);
    if (s.flags_ds_type == DS_INT16)
        widen_flags<int16_t>(l2->l2_flags, l2->n_pixels);
    else if (s.flags_ds_type == DS_UINT16)
        widen_flags<uint16_t>(l2->l2_flags, l2->n_pixels);
}

void read_aux(reader_context &c, const file_slot &s, l2prod_struct *l2, int32_t r, unsigned char *row_marks) {
    int32_t start[3] = {r, 0, 0};
    if (s.ds_id_eng_qual.sid != -1) {
        int32_t edges[3] = {1, kEngQualCount, 1};
        if (read_row(s.ds_id_eng_qual, "eng_qual", start, edges, l2->eng_qual, row_marks, &c.cache_eng_qual,
                     kByteSize) != 0)
            read_failed(L2_SRC_FILE, __LINE__, l2, "eng_qual", r);
    }
    if (s.ds_id_s_flags.sid != -1) {
        int32_t edges[3] = {1, kSFlagsCount, 1};
        if (read_row(s.ds_id_s_flags, "s_flags", start, edges, l2->s_flags, row_marks, &c.cache_s_flags,
                     kByteSize) != 0)
            read_failed(L2_SRC_FILE, __LINE__, l2, "s_flags", r);
    }
    if (s.ds_id_nflag.sid != -1) {
        int32_t edges[3] = {1, kNflagCount, 1};
        if (read_row(s.ds_id_nflag, "nflag", start, edges, l2->nflag, row_marks, &c.cache_nflag, kWordSize) !=
            0)
            read_failed(L2_SRC_FILE, __LINE__, l2, "nflag", r);
    }
    if (s.ds_id_pixnum.sid != -1 && l2->pixnum != nullptr) {
        int32_t edges[3] = {1, l2->n_pixels, 1};
        if (read_row(s.ds_id_pixnum, "pixnum", start, edges, l2->pixnum, row_marks, &c.cache_pixnum,
                     kWordSize) != 0)
            read_failed(L2_SRC_FILE, __LINE__, l2, "pixnum", r);
    }
}

// ---- Conversion (the loops: convert_rows.cpp) ------------------------------

void fill_bad(float *out, size_t n) {
    for (size_t k = 0; k < n; ++k) out[k] = kBadValue;
}

void read_product(const reader_context &c, const file_slot &fs, l2prod_struct *l2, int32_t f, int32_t r,
                  int32_t i, unsigned char *row_marks) {
    const file_product &p = fs.prod[i];
    const prod_plan &plan = p.plan;
    int32_t start[3] = {r, 0, plan.slice_start};
    int32_t edges[3] = {1, l2->n_pixels, l2->values_per_pixel[i]};
    // A row that the row-group cache, or the decoder's kept chunks, hold is
    // converted where it is, not copied first.
    const unsigned char *databuf = row_marks != nullptr
                                       ? held_row(c.cache_l2_data[i], start, edges, p.elem_size)
                                       : static_cast<const unsigned char *>(heldDS(p.ds_id, start, edges));
    if (databuf == nullptr) {
        if (read_row(p.ds_id, plan.varname, start, edges, c.databuf, row_marks, c.cache_l2_data[i],
                     p.elem_size) != 0)
            fatal(stdout, -1, "Read Error: %d (%s) %d\n", f, l2->file_name, i);
        databuf = c.databuf;
    }

    const size_t n = size_t(l2->values_per_pixel[i]) * size_t(l2->n_pixels);
    float *out = l2->product_data[i];
    const int16_t bad = l2->bad_value_scaled[i];
    const float s = p.slope;
    const float o = p.intercept;
    switch (plan.conversion) {
        case CONV_FLOAT32:
            std::memcpy(out, databuf, n * sizeof(float));
            break;
        case CONV_INT32:
            row_conversion.int32(databuf, out, n, plan.bad_int32, s, o);
            break;
        case CONV_INT32_NOBAD:
            row_conversion.int32_nobad(databuf, out, n, plan.bad_int32, s, o);
            break;
        case CONV_INT16:
            row_conversion.int16(databuf, out, n, bad, s, o);
            break;
        case CONV_UINT8:
            row_conversion.uint8(databuf, out, n, bad, s, o);
            break;
        case CONV_INT8:
            row_conversion.int8(databuf, out, n, bad, s, o);
            break;
        case CONV_NAN:
            // Types not decoded: never hand back what the buffer held before.
            fill_bad(out, n);
            break;
        default:
            fatal(stdout, 1, "-E- %s:%d - readL2 - unknown data type.\n", L2_SRC_FILE, __LINE__);
    }
}

// With decode threads, the chunks that the line's flag, geolocation and
// product reads need are decoded together first, several data sets at a time; the reads
// below then copy them. What is not delivered so is read as before.
void gather_line(reader_context &c, const file_slot &s, const l2prod_struct *l2, int32_t r, int32_t iprod,
                 unsigned char *row_marks) {
    constexpr int32_t kBlock = 64;
    gathered_row g[kBlock];
    int32_t n = 0, tickets = 0;
    auto add = [&](ds_handle ds, const int32_t *start, const int32_t *edges, rowgroup_cache *cache,
                   int64_t elem_size) {
        gather_row(ds, start, edges, row_marks, cache, elem_size, &g[n]);
        tickets += g[n++].ticket >= 0;
        if (n < kBlock) return;
        if (tickets) runGatheredDS();
        for (int32_t k = 0; k < n; ++k) settle_row(g[k]);
        n = tickets = 0;
    };
    if (get_l2_flag_use() > 0 && s.ds_id_l2_flags.sid != -1 && l2->l2_flags != nullptr) {
        const int32_t start[3] = {r, 0, 0}, edges[3] = {1, l2->n_pixels, 1};
        add(s.ds_id_l2_flags, start, edges, &c.cache_l2_flags, s.flags_size);
    }
    if (l2->geoloc_mode == L2_GEOLOC_FULL) {
        const int32_t start[3] = {r, 0, 0}, edges[3] = {1, l2->n_pixels, 1};
        add(s.ds_id_ll[LL_LON], start, edges, &c.cache_longitude, kWordSize);
        add(s.ds_id_ll[LL_LAT], start, edges, &c.cache_latitude, kWordSize);
    }
    const int32_t n_products = l2->n_products < s.n_prod ? l2->n_products : s.n_prod;
    for (int32_t i = 0; i < n_products; ++i) {
        if (iprod != -1 && iprod != i) continue;
        const file_product &p = s.prod[i];
        const int32_t start[3] = {r, 0, p.plan.slice_start};
        const int32_t edges[3] = {1, l2->n_pixels, l2->values_per_pixel[i]};
        add(p.ds_id, start, edges, c.cache_l2_data[i], p.elem_size);
    }
    if (tickets) runGatheredDS();
    for (int32_t k = 0; k < n; ++k) settle_row(g[k]);
}

[[noreturn]] void out_of_range(const l2prod_struct *l2, const char *what, int32_t p, float v, int32_t r) {
    fatal_note(stdout, "Scheme: %d\n", l2->geoloc_mode);
    fatal(stdout, -1, "Pixel %s %d out of range (%f) for scan %d in %s.\n", what, p, double(v), r,
          l2->file_name);
}

// Pixels whose navigation failed (flag bit set) are not checked. A record
// without flag words checks every pixel.
void check_geolocation(const l2prod_struct *l2, int32_t r) {
    const int32_t *flags = l2->l2_flags;
    for (int32_t p = 0; p < l2->n_pixels; ++p) {
        if (flags != nullptr && (uint32_t(flags[p]) & L2_NAVFAIL_BIT) != 0) continue;
        float lon = l2->longitude[p];
        float lat = l2->latitude[p];
        if (lon > kCheckBound || lon < -kCheckBound)
            out_of_range(l2, "Longitude", p, lon, r);
        else if (lat > kCheckBound || lat < -kCheckBound)
            out_of_range(l2, "Latitude", p, lat, r);
    }
}

}  // namespace
}  // namespace l2

namespace {

int32_t read_line(l2prod_struct *l2, int32_t f, int32_t r, int32_t iprod, unsigned char *row_marks) {
    using namespace l2;
    check_open(l2, f, "readL2");
    if (r < 0 || r >= l2->n_lines)
        fatal(stdout, 1, "-E- %s:%d - readL2 - line %d is outside 0..%d of %s.\n", L2_SRC_FILE, __LINE__, r,
              l2->n_lines - 1, l2->file_name);
    if (row_marks != nullptr) caches_for_file(f);
    reader_context &c = reader();
    const file_slot &s = *c.slots[f];
    if (gatherPaysDS()) gather_line(c, s, l2, r, iprod, row_marks);

    int32_t start[3] = {r, 0, 0};
    int32_t edges[3] = {1, l2->n_pixels, 1};
    read_flags(c, s, l2, start, edges, row_marks);
    read_aux(c, s, l2, r, row_marks);

    // Files without a per-line time table leave the line's time as it was.
    if (l2->line_years != nullptr) l2->year = l2->line_years[r];
    if (l2->line_days != nullptr) l2->day = l2->line_days[r];
    if (l2->line_msecs != nullptr) l2->msec = l2->line_msecs[r];

    // A record handed in with another file's index reads no product that the slot lacks.
    const int32_t n_products = l2->n_products < s.n_prod ? l2->n_products : s.n_prod;
    if (iprod == -1) {
        for (int32_t i = 0; i < n_products; ++i) read_product(c, s, l2, f, r, i, row_marks);
    } else if (iprod >= 0 && iprod < n_products) {
        read_product(c, s, l2, f, r, iprod, row_marks);
    }

    if (pixel_area_prepare(l2, f, r, row_marks) == L2_GEOLOC_FAILED) return L2_GEOLOC_FAILED;
    if (readlonlat(l2, f, start, edges, row_marks) == 1) return L2_GEOLOC_FAILED;
    if (get_l2_flag_use() > 0) check_geolocation(l2, r);
    pixel_area_complete(l2, f, r, row_marks);
    return 0;
}

}  // namespace

extern "C" int32_t readL2(l2prod_struct *l2, int32_t f, int32_t r, int32_t iprod, unsigned char *row_marks) {
    return l2::guarded(L2_ENTRY("readL2"), int32_t{L2_ERROR},
                       [&] { return read_line(l2, f, r, iprod, row_marks); });
}
