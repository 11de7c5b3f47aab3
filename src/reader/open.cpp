// openL2: makes one granule ready for line reads. It gives the record its file
// index and product names, reads the dimensions, times and small per-file
// tables, selects every data set that the line reads need and keeps their
// handles in the file's slot, and sizes the record's line buffers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "dataset_access.h"
#include "readL2scan.h"
#include "reader/open_steps.h"
#include "reader/reader_state.h"

namespace l2 {

ds_handle container(int32_t f, int g) {
    const file_slot &s = slot(f);
    ds_handle c = s.ds_id_file;
    c.sid = -1;
    if (c.fftype == DS_FMT_NETCDF4) c.fid = s.grp_id[g];
    return c;
}

ds_handle select_in(ds_handle c, const char *name) {
    c.sid = (c.fid == -1) ? -1 : selectDS(c, name);
    return c;
}

bool has_kind(ds_handle h, const char *name, stored_kind kind) {
    int32_t type = -1;
    if (h.sid == -1 || getTypeDS(h, name, &type) != 0) return false;
    const int32_t t = normTypeDS(h.fftype, type);
    switch (kind) {
        case KIND_BYTES:  // text too: one byte per value like the 8-bit integers
            return t == DS_INT8 || t == DS_CHAR || t == DS_UINT8;
        case KIND_INT32:
            return t == DS_INT32 || t == DS_UINT32;
        case KIND_FLOAT32:
            return t == DS_FLOAT32;
    }
    return false;
}

void look_up_groups(file_slot &s) {
    // A missing group is kept as -1: its data sets are then absent.
    for (int g = 0; g < N_GROUPS; ++g) s.grp_id[g] = groupDS(s.ds_id_file, group_names[g]);
}

void keep_if_kind(ds_handle *h, const char *name, stored_kind kind) {
    if (h->sid == -1 || has_kind(*h, name, kind)) return;
    endaccessDS(*h);
    h->sid = -1;
}

void check_file_index(int32_t f, const char *caller) {
    const reader_context &c = reader();
    if (c.first || f < 0 || f >= c.n_files_open || c.slots[f] == nullptr)
        fatal(stdout, 1, "-E- %s:%d - %s - file index %d was never opened.\n", L2_SRC_FILE, __LINE__, caller,
              f);
}

void check_open(const l2prod_struct *l2, int32_t f, const char *caller) {
    check_file_index(f, caller);
    if (!slot(f).open)
        fatal(stdout, 1, "-E- %s:%d - %s - file %d (%s) is not open.\n", L2_SRC_FILE, __LINE__, caller, f,
              l2->file_name);
}

}  // namespace l2

namespace {

using namespace l2;

// A text of the access layer, released with free also when a fatal
// condition leaves the open early (host error mode).
struct free_text {
    void operator()(char *p) const { std::free(p); }
};
using text_ptr = std::unique_ptr<char, free_text>;

char *copy_text(const char *text, const char *label) {
    const size_t n = std::strlen(text) + 1;
    char *copy = static_cast<char *>(allocateMemory(n, label));
    std::memcpy(copy, text, n);
    return copy;
}

template <typename T>
T *zeroed(int64_t count, const char *label) {
    return static_cast<T *>(allocateMemory(static_cast<size_t>(count) * sizeof(T), label));
}

// Splits the product-list text in place at every comma into the record's names.
void split_products(l2prod_struct *l2, char *text) {
    int64_t names = 1;
    for (const char *p = text; *p; ++p)
        if (*p == ',') ++names;
    if (text[0] == '\0' || text[0] == ',') {  // empty, or a leading comma: no products
        l2->n_products = 0;
        return;
    }
    if (names > L2_MAX_PRODUCTS) {
        l2->n_products = 0;  // the names of an earlier open pointed into a released text
        fatal(stdout, 1, "-E- %s:%d - openL2 - the product list has %lld names; at most %d are supported.\n",
              L2_SRC_FILE, __LINE__, static_cast<long long>(names), L2_MAX_PRODUCTS);
    }
    int32_t n = 0;
    l2->product_names[n++] = text;
    for (char *p = text; *p; ++p)
        if (*p == ',') {
            *p = '\0';
            l2->product_names[n++] = p + 1;  // empty names between commas stay
        }
    l2->n_products = n;
}

// Length of root dimension `name` into *len; false when the file lacks it.
bool root_dim(ds_handle file, const char *name, int64_t *len) { return dimDS(file, name, len) == 0; }

int32_t dim_value(int64_t len, const char *name) {
    if (len > INT32_MAX)
        fatal(stdout, 1, "-E- %s:%d - openL2 - dimension %s is too long (%lld).\n", L2_SRC_FILE, __LINE__,
              name, static_cast<long long>(len));
    return static_cast<int32_t>(len);
}

void read_time(ds_handle file, const char *attr, const char *file_name, int16_t *year, int16_t *day,
               int32_t *msec) {
    const text_ptr text(readAttrStr(file, attr));
    if (text == nullptr)
        fatal(stdout, 1, "-E- %s:%d - openL2 - could not find %s.\n", L2_SRC_FILE, __LINE__, attr);
    int32_t y = 0, d = 0, ms = 0;
    if (isodate2ydmsec(text.get(), &y, &d, &ms) != 0)
        fatal(stdout, 1, "-E- %s:%d - openL2 - could not read %s \"%s\" of %s.\n", L2_SRC_FILE, __LINE__,
              attr, text.get(), file_name);
    *year = static_cast<int16_t>(y);
    *day = static_cast<int16_t>(d);
    *msec = ms;
}

void netcdf_dimensions(l2prod_struct *l2, int32_t f) {
    reader_context &c = reader();
    file_slot &s = slot(f);
    const ds_handle file = s.ds_id_file;
    look_up_groups(s);
    int64_t len = 0;
    if (root_dim(file, "number_of_lines", &len) || root_dim(file, "Number_of_Scan_Lines", &len))
        l2->n_lines = dim_value(len, "number_of_lines");
    else
        fatal(stdout, 1, "-E- %s:%d - openL2 - could not find number_of_lines.\n", L2_SRC_FILE, __LINE__);
    if (root_dim(file, "pixels_per_line", &len) || root_dim(file, "Pixels_per_Scan_Line", &len))
        l2->n_pixels = dim_value(len, "pixels_per_line");
    else
        fatal(stdout, 1, "-E- %s:%d - openL2 - could not find pixels_per_line.\n", L2_SRC_FILE, __LINE__);
    if (root_dim(file, "bands_per_pixel", &len)) c.bandsPerPixel = dim_value(len, "bands_per_pixel");
    c.wavelength_3d = c.bandsPerPixel;
    l2->n_bands = c.bandsPerPixel;
    if (root_dim(file, "wavelength_3d", &len)) c.wavelength_3d = dim_value(len, "wavelength_3d");
    l2->n_wave3d = c.wavelength_3d;
    readAttrTyped(file, "orbit_number", DS_INT32, 1, &l2->orbit);
    read_time(file, "time_coverage_start", l2->file_name, &l2->start_year, &l2->start_day, &l2->start_msec);
    read_time(file, "time_coverage_end", l2->file_name, &l2->end_year, &l2->end_day, &l2->end_msec);
}

void hdf4_header(l2prod_struct *l2, int32_t f) {
    const ds_handle file = slot(f).ds_id_file;
    // Converted reads: a header stored in another type (a double "Number of
    // Scan Lines", say) still lands in the field's own type.
    readAttrTyped(file, "Number of Scan Lines", DS_INT32, 1, &l2->n_lines);
    readAttrTyped(file, "Pixels per Scan Line", DS_INT32, 1, &l2->n_pixels);
    readAttrTyped(file, "Start Year", DS_INT16, 1, &l2->start_year);
    readAttrTyped(file, "Start Day", DS_INT16, 1, &l2->start_day);
    readAttrTyped(file, "Start Millisec", DS_INT32, 1, &l2->start_msec);
    readAttrTyped(file, "End Year", DS_INT16, 1, &l2->end_year);
    readAttrTyped(file, "End Day", DS_INT16, 1, &l2->end_day);
    readAttrTyped(file, "End Millisec", DS_INT32, 1, &l2->end_msec);
    readAttrTyped(file, "Orbit Number", DS_INT32, 1, &l2->orbit);
    if (char *text = readAttrStr(file, "Data Type")) {
        // At most the field's 8 bytes; a shorter text is zero-padded.
        const size_t n = std::strlen(text);
        std::memset(l2->data_type, 0, L2_DATA_TYPE_LEN);
        std::memcpy(l2->data_type, text, n < L2_DATA_TYPE_LEN ? n : L2_DATA_TYPE_LEN);
        std::free(text);
    }
}

void line_buffers(l2prod_struct *l2) {
    l2->latitude = zeroed<float>(l2->n_pixels, "latitude");
    l2->longitude = zeroed<float>(l2->n_pixels, "longitude");
    const int32_t mode = reader().pixelAreaInfo.mode;
    if (mode != 0) {
        const int64_t n = int64_t{l2->n_pixels} + 1;
        l2->area_lat1 = zeroed<float>(n, "area_lat1");
        l2->area_lon1 = zeroed<float>(n, "area_lon1");
        if (mode == 1) {
            l2->area_lat2 = zeroed<float>(n, "area_lat2");
            l2->area_lon2 = zeroed<float>(n, "area_lon2");
        }
    }
}

}  // namespace

namespace l2 {

// The first `count` values along the first dimension of a per-file table,
// converted to `type`. The access layer takes one start and count entry per
// dimension of the data set (at most three), so full-size arrays keep a table
// of an unexpected rank from reading past them: its first column is read.
int32_t read_table(ds_handle h, const char *name, int32_t count, int32_t type, void *dest) {
    const int32_t start[3] = {0, 0, 0};
    const int32_t counts[3] = {count, 1, 1};
    return readDSTyped(h, name, start, counts, type, dest);
}

}  // namespace l2

namespace {

// Number of values of a one-dimensional data set, at most `cap`.
int32_t values_in(ds_handle h, const char *name, int32_t wanted, int32_t cap) {
    int32_t dims[1] = {0};
    if (getDimsDS(h, name, dims, 1) < 1) return 0;
    int32_t n = wanted < dims[0] ? wanted : dims[0];
    return n < cap ? n : cap;
}

void wavelengths(l2prod_struct *l2, int32_t f) {
    const reader_context &c = reader();
    file_slot &s = slot(f);
    const ds_handle band = container(f, GRP_SENSOR_BAND);
    s.ds_id_wave = select_in(band, "wavelength");
    if (s.ds_id_wave.sid != -1) {
        int32_t count = values_in(s.ds_id_wave, "wavelength", c.bandsPerPixel, L2_MAX_WAVELENGTHS);
        if (count > 0) read_table(s.ds_id_wave, "wavelength", count, DS_INT32, l2->band_wavelengths);
        endaccessDS(s.ds_id_wave);
    }
    s.ds_id_wave3d = select_in(band, "wavelength_3d");
    if (s.ds_id_wave3d.sid != -1) {
        int32_t count = values_in(s.ds_id_wave3d, "wavelength_3d", c.wavelength_3d, L2_MAX_WAVELENGTHS);
        if (count > 0) read_table(s.ds_id_wave3d, "wavelength_3d", count, DS_INT32, l2->wave3d_wavelengths);
        endaccessDS(s.ds_id_wave3d);
    } else if (c.wavelength_3d >= 1) {
        const int32_t n = c.wavelength_3d < L2_MAX_WAVELENGTHS ? c.wavelength_3d : L2_MAX_WAVELENGTHS;
        std::memcpy(l2->wave3d_wavelengths, l2->band_wavelengths, sizeof(int32_t) * n);
    }
}

void pixel_numbers(l2prod_struct *l2, int32_t f) {
    ds_handle &pixnum = slot(f).ds_id_pixnum;
    pixnum = select_in(container(f, GRP_GEOPHYSICAL), "pixnum");
    keep_if_kind(&pixnum, "pixnum", KIND_INT32);
    l2->pixnum = (pixnum.sid != -1) ? zeroed<int32_t>(l2->n_pixels, "pixnum") : nullptr;
}

// "mside" or "detnum": one byte per line, the handle not kept.
uint8_t *line_bytes(l2prod_struct *l2, int32_t f, const char *name) {
    const ds_handle h = select_in(container(f, GRP_SCAN_LINE), name);
    if (h.sid == -1) return nullptr;
    uint8_t *bytes = zeroed<uint8_t>(l2->n_lines, name);
    int32_t count = values_in(h, name, l2->n_lines, l2->n_lines);
    int32_t type = -1;
    getTypeDS(h, name, &type);
    const int32_t t = normTypeDS(h.fftype, type);
    if (count <= 0) {
        // nothing stored
    } else if (h.fftype == DS_FMT_NETCDF4 || t == DS_INT8 || t == DS_UINT8) {
        read_table(h, name, count, DS_UINT8, bytes);
    } else {
        // Other types of HDF4 files are read as 32-bit integers, each narrowed to its low byte.
        std::vector<int32_t> wide(static_cast<size_t>(count));
        read_table(h, name, count, DS_INT32, wide.data());
        for (int32_t k = 0; k < count; ++k) bytes[k] = static_cast<uint8_t>(wide[k] & 0xFF);
    }
    endaccessDS(h);
    return bytes;
}

void tilts(l2prod_struct *l2, int32_t f) {
    const ds_handle tilt = container(f, GRP_SENSOR_TILT);
    const ds_handle ntilts = select_in(tilt, "ntilts");
    if (ntilts.sid == -1) return;
    int32_t start[3] = {0, 0, 0};
    int32_t count[3] = {1, 1, 1};
    readDSTyped(ntilts, "ntilts", start, count, DS_INT32, &l2->n_tilts);
    endaccessDS(ntilts);
    if (l2->n_tilts > L2_MAX_TILTS) l2->n_tilts = L2_MAX_TILTS;  // the record holds 20 tilt states

    const ds_handle flags = select_in(tilt, "tilt_flags");
    if (flags.sid != -1) {
        count[0] = values_in(flags, "tilt_flags", L2_MAX_TILTS, L2_MAX_TILTS);
        if (count[0] > 0) readDSTyped(flags, "tilt_flags", start, count, DS_INT16, l2->tilt_flags);
        endaccessDS(flags);
    }
    const ds_handle ranges = select_in(tilt, "tilt_ranges");
    if (ranges.sid != -1) {
        int16_t pairs[L2_MAX_TILTS][2] = {};
        int32_t dims[2] = {0, 0};
        // Only a table of pairs fits the record's two rows.
        if (getDimsDS(ranges, "tilt_ranges", dims, 2) == 2 && dims[1] == 2) {
            count[0] = dims[0] < L2_MAX_TILTS ? dims[0] : L2_MAX_TILTS;
            count[1] = 2;
            if (count[0] > 0) readDSTyped(ranges, "tilt_ranges", start, count, DS_INT16, pairs);
            for (int32_t k = 0; k < l2->n_tilts; ++k) {
                l2->tilt_ranges[0][k] = pairs[k][0];
                l2->tilt_ranges[1][k] = pairs[k][1];
            }
        }
        endaccessDS(ranges);
    }
}

char *netcdf_flag_names(ds_handle flags) {
    char *names = readAttrStr(attr_handle(flags), "flag_meanings");
    if (names == nullptr)
        fatal(stdout, 1, "-E- %s:%d - openL2 - could not find flag_meanings.\n", L2_SRC_FILE, __LINE__);
    for (char *p = names; *p; ++p)
        if (*p == ' ') *p = ',';
    return names;
}

char *hdf4_flag_names(ds_handle flags) {
    const ds_handle attrs = attr_handle(flags);
    std::vector<text_ptr> found;
    size_t total = 0;
    for (int k = 1; k <= L2_MAX_HDF4_FLAGS; ++k) {
        char attr[16];
        std::snprintf(attr, sizeof attr, "f%02d_name", k);
        text_ptr text((findAttr(attrs, attr) != -1) ? readAttrStr(attrs, attr) : nullptr);
        if (text == nullptr) break;
        total += std::strlen(text.get()) + 1;
        found.push_back(std::move(text));
    }
    // One byte per name for its comma or the terminator; at least the terminator.
    char *names = static_cast<char *>(allocateMemory(total > 0 ? total : 1, "flag_names"));
    char *p = names;
    for (size_t k = 0; k < found.size(); ++k) {
        if (k > 0) *p++ = ',';
        const size_t n = std::strlen(found[k].get());
        std::memcpy(p, found[k].get(), n);
        p += n;
    }
    *p = '\0';
    return names;
}

bool flag_type_fits(int32_t ds_type) {
    return ds_type == DS_INT16 || ds_type == DS_UINT16 || ds_type == DS_INT32 || ds_type == DS_UINT32;
}

void quality_flags(l2prod_struct *l2, int32_t f) {
    // Flags are handled only when they were at the first open.
    reader_context &c = reader();
    if (get_l2_flag_use() < 1 || !c.flags_handled) return;
    file_slot &s = slot(f);
    s.ds_id_l2_flags = select_in(container(f, GRP_GEOPHYSICAL), "l2_flags");
    const ds_handle flags = s.ds_id_l2_flags;
    if (flags.sid == -1) {
        l2->l2_flags = nullptr;
        return;
    }
    // The type of the data set selected, not of another one of the same name:
    // a row of flags is read into n_pixels 32-bit words, widened there from 16 bits.
    int32_t type = -1;
    getTypeDS(flags, "l2_flags", &type);
    c.l2_flags_type = type;
    const int32_t ds_type = normTypeDS(flags.fftype, type);
    if (!flag_type_fits(ds_type))
        fatal(stdout, 1,
              "-E- %s:%d - openL2 - l2_flags has number type %d; 16- or 32-bit integers are required.\n",
              L2_SRC_FILE, __LINE__, type);
    s.flags_type = type;
    s.flags_ds_type = ds_type;
    s.flags_size = static_cast<int32_t>(element_size(flags, type));
    l2->l2_flags = zeroed<int32_t>(l2->n_pixels, "l2_flags");
    l2->flag_names = (flags.fftype == DS_FMT_NETCDF4) ? netcdf_flag_names(flags) : hdf4_flag_names(flags);
}

void auxiliary(int32_t f) {
    struct aux {
        const char *name;
        ds_handle file_slot::*handle;
        stored_kind kind;
    };
    const aux items[] = {{"eng_qual", &file_slot::ds_id_eng_qual, KIND_BYTES},
                         {"s_flags", &file_slot::ds_id_s_flags, KIND_BYTES},
                         {"nflag", &file_slot::ds_id_nflag, KIND_INT32}};
    file_slot &s = slot(f);
    const ds_handle geo = container(f, GRP_GEOPHYSICAL);
    for (const aux &a : items) {
        ds_handle &h = s.*a.handle;
        if (checkDS(s.ds_id_file, a.name) == -1) {
            h = geo;  // sid -1: absent
            continue;
        }
        h = select_in(geo, a.name);
        keep_if_kind(&h, a.name, a.kind);
    }
}

void line_times(l2prod_struct *l2, int32_t f) {
    int32_t **dest[3] = {&l2->line_years, &l2->line_days, &l2->line_msecs};
    const char *names[3] = {"year", "day", "msec"};
    for (int k = 0; k < 3; ++k) {
        const ds_handle h = slot(f).ds_id_date[k];
        if (h.sid == -1) continue;
        *dest[k] = zeroed<int32_t>(l2->n_lines, names[k]);
        int32_t count = values_in(h, names[k], l2->n_lines, l2->n_lines);
        if (count > 0) read_table(h, names[k], count, DS_INT32, *dest[k]);
        endaccessDS(h);
    }
}

// Marks what an open that fails in the host error mode leaves: the slot
// keeps what was started for closeL2 to end, and a fresh record that got no
// index names none, so that its close cannot reach another file.
class open_attempt {
   public:
    explicit open_attempt(l2prod_struct *l2) : l2_(l2), fresh_(l2->n_lines == 0) {}
    open_attempt(const open_attempt &) = delete;
    open_attempt &operator=(const open_attempt &) = delete;
    void has_slot(int32_t f) { f_ = f; }
    void done() { done_ = true; }
    ~open_attempt() {
        if (done_) return;
        if (f_ >= 0) {
            file_slot &s = slot(f_);
            s.failed = true;
            s.open = false;
        } else if (fresh_) {
            l2_->file_index = -1;
        }
    }

   private:
    l2prod_struct *l2_;
    bool fresh_;
    int32_t f_ = -1;
    bool done_ = false;
};

int32_t open_granule(const char *fname, const char *plist, l2prod_struct *l2_str) {
    open_attempt attempt(l2_str);
    // A cut path would name another file: refuse it instead.
    const size_t name_len = std::strlen(fname);
    if (name_len > L2_MAX_FILENAME)
        fatal(stdout, 1, "-E- %s:%d - openL2 - file name of %zu characters is longer than %d: %s\n",
              L2_SRC_FILE, __LINE__, name_len, L2_MAX_FILENAME, fname);

    const int32_t fmt = formatDS(fname);

    // A fresh record gets the next file index and its slot; a record opened
    // before keeps its index and its stored name.
    reader_context &c = reader();
    if (l2_str->n_lines == 0) {
        if (c.n_files_open >= L2_MAX_FILES)
            fatal(stdout, 1, "-E- %s:%d - openL2 - more than %d files opened in this process.\n", L2_SRC_FILE,
                  __LINE__, L2_MAX_FILES);
        new_slot(c.n_files_open);
        std::memcpy(l2_str->file_name, fname, name_len + 1);
        l2_str->file_index = c.n_files_open++;
    } else {
        check_file_index(l2_str->file_index, "openL2");
        // What an earlier open attached to this record is released first.
        release_record_memory(l2_str);
    }
    const int32_t f = l2_str->file_index;
    file_slot &s = slot(f);
    // What a failed attempt before this one started ends now; everything
    // else was ended by its close, and the file may be another one now.
    if (s.failed) end_failed(s);
    forget_handles(s);
    attempt.has_slot(f);

    // Whether flags are handled at all is settled once, by the first open.
    if (c.first) c.flags_handled = get_l2_flag_use() >= 1;

    // The product list: a copy of the caller's, or the file's own. The
    // record's product names point into it, so the slot keeps it.
    char *old_list = s.prodlist;
    if (plist != nullptr) {
        s.prodlist = copy_text(plist, "prodlist");
        char *file_list = nullptr;
        getProdlist(fname, &file_list, &c.l2_flags_type);  // only for the flag type
        std::free(file_list);
    } else {
        s.prodlist = nullptr;
        getProdlist(fname, &s.prodlist, &c.l2_flags_type);
        if (s.prodlist == nullptr) s.prodlist = copy_text("", "prodlist");
    }
    std::free(old_list);

    split_products(l2_str, s.prodlist);

    startDS(l2_str->file_name, fmt, 0, 0, &s.ds_id_file);
    file_started(f);

    // Dimensions, time span and orbit: root dimensions and attributes in
    // netCDF4, global attributes in HDF4.
    if (fmt == DS_FMT_NETCDF4)
        netcdf_dimensions(l2_str, f);
    else
        hdf4_header(l2_str, f);
    if (l2_str->n_lines <= 0 || l2_str->n_pixels <= 0)
        fatal(stdout, 1, "-E- %s:%d - openL2 - %s has %d scan lines of %d pixels; both must be positive.\n",
              L2_SRC_FILE, __LINE__, l2_str->file_name, l2_str->n_lines, l2_str->n_pixels);

    int32_t lon_dims[2] = {0, 0};
    geoloc_select(l2_str, f, lon_dims);
    wavelengths(l2_str, f);  // read whole here, so that no line read touches them

    // The geolocation scheme; its data sets back the line count.
    geoloc_choose(l2_str, f, lon_dims);

    // Line buffers, once a data set backs the pixel count: a header alone must
    // not size them (nor anything below).
    check_pixels_backed(l2_str, f);
    line_buffers(l2_str);

    product_setup(l2_str, f);

    // What the line reads use besides the products is selected and checked
    // here; the small per-file tables (mirror side, detector number, tilts,
    // per-line times) are read whole.
    pixel_numbers(l2_str, f);
    l2_str->line_mside = line_bytes(l2_str, f, "mside");
    l2_str->line_detnum = line_bytes(l2_str, f, "detnum");
    tilts(l2_str, f);
    quality_flags(l2_str, f);
    auxiliary(f);
    check_line_data(l2_str, f);
    line_times(l2_str, f);

    c.first = 0;
    attempt.done();
    return 0;
}

}  // namespace

extern "C" int32_t openL2(const char *fname, const char *plist, l2prod_struct *l2_str) {
    return guarded(L2_ENTRY("openL2"), int32_t{L2_ERROR}, [&] { return open_granule(fname, plist, l2_str); });
}
