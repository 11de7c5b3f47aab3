// AFL++ harness for the swath reader. The input bytes choose a structurally valid
// granule (format, dimensions, geolocation scheme, products and their types,
// attributes and values) and then a run of edits to it (drop, retype, reshape,
// re-count, overwrite). The granule is written to a private temporary directory
// and run through open, every line read without and with row marks, pixel area,
// metadata, units, flag masks, close, reopen and free. An edit can hand the rest
// of the input to a second variant of the granule that replaces the file
// between close and reopen.
//
// The library's fatal conditions end the process through exit(): for the fuzzer
// those are normal outcomes. Only signals (and sanitizer aborts) are crashes.
//
// Usage: afl_reader FILE [COPY]   (AFL: afl_reader @@), or the input on standard
// input. With COPY, the granule is also written there (its replacement to COPY.2),
// to look at what an input makes.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "expand3D.h"
#include "granule_model.h"
#include "readL2scan.h"

using namespace fuzzgran;

namespace {

// Consumes the input; past its end every read gives zero.
struct bytes_in {
    const std::vector<uint8_t> &b;
    size_t pos = 0;
    explicit bytes_in(const std::vector<uint8_t> &v) : b(v) {}
    bool more() const { return pos < b.size(); }
    uint8_t u8() { return pos < b.size() ? b[pos++] : 0; }
    uint16_t u16() { return uint16_t(u8() | (u8() << 8)); }
    uint32_t u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }
};

const char *const product_pool[] = {"chlor_a", "Rrs", "sst", "aot_869", "Kd_490", "par", "nflh", "angstrom"};
const int numeric_types[] = {T_INT8,    T_UINT8,   T_INT16, T_UINT16, T_INT32, T_UINT32,
                             T_FLOAT32, T_FLOAT64, T_INT64, T_UINT64, T_CHAR};

int pick_type(uint8_t v) { return numeric_types[v % (sizeof numeric_types / sizeof numeric_types[0])]; }

attr num_attr(const std::string &name, int type, std::vector<double> values) {
    attr a;
    a.name = name;
    a.type = type;
    a.values = std::move(values);
    return a;
}

attr text_attr(const std::string &name, const std::string &text) {
    attr a;
    a.name = name;
    a.type = T_CHAR;
    a.text = text;
    return a;
}

// Names the edits may give to new attributes: the ones the reader looks for.
const char *const attr_pool[] = {"scale_factor",
                                 "add_offset",
                                 "_FillValue",
                                 "slope",
                                 "intercept",
                                 "bad_value_scaled",
                                 "bad_value_unscaled",
                                 "units",
                                 "flag_meanings",
                                 "f01_name",
                                 "f33_name",
                                 "f34_name",
                                 "orbit_number",
                                 "Orbit Number",
                                 "Number of Scan Lines",
                                 "Pixels per Scan Line",
                                 "Start Year",
                                 "Start Day",
                                 "Start Millisec",
                                 "End Year",
                                 "End Day",
                                 "End Millisec",
                                 "Data Type",
                                 "LAC Pixel Start Number",
                                 "LAC Pixel Subsampling",
                                 "Number of Pixel Control Points",
                                 "time_coverage_start",
                                 "time_coverage_end",
                                 "title",
                                 "Title",
                                 "Flag Percentages",
                                 "Filled Scan Lines",
                                 "instrument",
                                 "platform",
                                 "Sensor Name",
                                 "Mission",
                                 "northernmost_latitude",
                                 "Northernmost Latitude",
                                 "equatorCrossingLongitude",
                                 "startDirection",
                                 "Start Node",
                                 "input_sources",
                                 "source",
                                 "Input Files",
                                 "project",
                                 "Data Center"};

struct plan {
    bool hdf4 = false;
    int scheme = 0;  // 0 full arrays, 1 control points, 2 navigation, 3 none
    int area_mode = 0;
    bool flags_off = false;
    bool with_plist = false;
    bool reopen = false;
    bool replace = false;  // the rest of the input edits the file that replaces this one before reopen
    uint64_t pixels = 0;
    std::string plist;
    std::string flag_use;
};

void add_var(granule &g, const std::string &group, const std::string &name, int type, std::vector<dim> dims,
             int fill, double constant = 0) {
    var v;
    v.group = group;
    v.name = name;
    v.type = type;
    v.dims = std::move(dims);
    v.fill = fill;
    v.constant = constant;
    g.vars.push_back(std::move(v));
}

// The starting granule: a valid one of the chosen format and scheme.
granule baseline(bytes_in &in, plan &p) {
    granule g;
    const uint8_t b0 = in.u8();
    p.hdf4 = b0 & 1;
    p.scheme = (b0 >> 1) & 3;
    p.area_mode = ((b0 >> 3) & 3) % 3;
    p.flags_off = (b0 >> 5) & 1;
    p.with_plist = (b0 >> 6) & 1;
    p.reopen = (b0 >> 7) & 1;
    const uint64_t lines = in.u8() % 13;
    const uint8_t pb = in.u8();
    const uint64_t pixels = pb == 0xff ? 0 : pb % 40 + 1;
    const uint64_t bands = in.u8() % 12 + 1;
    const uint64_t wave3d = in.u8() % 12 + 1;
    // Control points are columns of the line: at most one per pixel, so that
    // the base granule opens and the edits decide what is damaged.
    uint64_t cntl = in.u8() % 12 + 1;
    if (pixels > 0 && cntl > pixels) cntl = pixels;
    const int nprod = in.u8() % 6;
    p.pixels = pixels;

    const std::string geo = p.hdf4 ? "" : "geophysical_data";
    const std::string nav = p.hdf4 ? "" : "navigation_data";
    const std::string sla = p.hdf4 ? "" : "scan_line_attributes";
    const std::string sbp = p.hdf4 ? "" : "sensor_band_parameters";
    const std::string stl = p.hdf4 ? "" : "sensor_tilt";
    const dim L{"number_of_lines", lines}, P{"pixels_per_line", pixels}, B{"bands_per_pixel", bands},
        W{"wavelength_3d", wave3d}, C{"pixel_control_points", cntl};

    if (p.hdf4) {
        g.globals = {num_attr("Number of Scan Lines", T_INT32, {double(lines)}),
                     num_attr("Pixels per Scan Line", T_INT32, {double(pixels)}),
                     num_attr("Start Year", T_INT16, {2020}),
                     num_attr("Start Day", T_INT16, {100}),
                     num_attr("Start Millisec", T_INT32, {3600000}),
                     num_attr("End Year", T_INT16, {2020}),
                     num_attr("End Day", T_INT16, {100}),
                     num_attr("End Millisec", T_INT32, {3700000}),
                     num_attr("Orbit Number", T_INT32, {1234}),
                     text_attr("Data Type", "LAC"),
                     text_attr("Title", "fuzz granule"),
                     text_attr("Sensor Name", "MODISA"),
                     text_attr("Mission", "Aqua"),
                     num_attr("Northernmost Latitude", T_FLOAT32, {10}),
                     num_attr("Flag Percentages", T_FLOAT32, {1, 2, 3})};
        if (p.scheme != 0) {
            g.globals.push_back(num_attr("LAC Pixel Start Number", T_INT32, {1}));
            g.globals.push_back(num_attr("LAC Pixel Subsampling", T_INT32, {1}));
            g.globals.push_back(num_attr("Number of Pixel Control Points", T_INT32, {double(cntl)}));
        }
    } else {
        g.dims = {L, P, B, W};
        if (p.scheme == 1) g.dims.push_back(C);
        g.globals = {text_attr("time_coverage_start", "2020-04-09T01:00:00.000Z"),
                     text_attr("time_coverage_end", "2020-04-09T01:05:00.000Z"),
                     num_attr("orbit_number", T_INT32, {1234}),
                     text_attr("title", "fuzz granule"),
                     text_attr("instrument", "MODIS"),
                     text_attr("platform", "Aqua"),
                     num_attr("northernmost_latitude", T_FLOAT32, {10}),
                     num_attr("Flag Percentages", T_FLOAT32, {1, 2, 3})};
        if (p.scheme == 2) {
            g.globals.push_back(num_attr("LAC Pixel Start Number", T_INT32, {1}));
            g.globals.push_back(num_attr("LAC Pixel Subsampling", T_INT32, {1}));
        }
    }

    // Geolocation.
    if (p.scheme == 0) {
        add_var(g, nav, "longitude", T_FLOAT32, {L, P}, R_LON);
        add_var(g, nav, "latitude", T_FLOAT32, {L, P}, R_LAT);
    } else if (p.scheme == 1) {
        add_var(g, nav, "longitude", T_FLOAT32, {L, C}, R_LON);
        add_var(g, nav, "latitude", T_FLOAT32, {L, C}, R_LAT);
        add_var(g, nav, "cntl_pt_cols", T_INT32, {C}, R_COLUMNS,
                double(pixels > 1 && cntl > 1 ? (pixels - 1) / (cntl - 1) : 1));
    } else if (p.scheme == 2) {
        add_var(g, nav, "orb_vec", T_FLOAT32, {L, {"three", 3}}, R_CONST, 7000);
        add_var(g, nav, "sen_mat", T_FLOAT32, {L, {"three", 3}, {"three", 3}}, R_CONST, 0.5);
        add_var(g, nav, "scan_ell", T_FLOAT32, {L, {"six", 6}}, R_CONST, 1);
        add_var(g, nav, "sun_ref", T_FLOAT32, {L, {"three", 3}}, R_CONST, 0.3);
        add_var(g, nav, "att_ang", T_FLOAT32, {L, {"three", 3}}, R_CONST, 0);
    }

    // Per-line and per-file tables.
    add_var(g, sla, "year", T_INT32, {L}, R_YEAR);
    add_var(g, sla, "day", T_INT32, {L}, R_DAY);
    add_var(g, sla, "msec", T_INT32, {L}, R_MSEC);
    add_var(g, sla, "mside", p.hdf4 ? T_UINT8 : T_INT8, {L}, R_SMALL);
    add_var(g, sla, "detnum", p.hdf4 ? T_UINT8 : T_INT8, {L}, R_CONST, 0);
    add_var(g, sbp, "wavelength", T_INT32, {B}, R_WAVE);
    add_var(g, sbp, "wavelength_3d", T_INT32, {W}, R_WAVE);
    add_var(g, stl, "ntilts", T_INT32, {{"one", 1}}, R_CONST, 1);
    add_var(g, stl, "tilt_flags", T_INT16, {{"tilts", 20}}, R_CONST, 0);
    add_var(g, stl, "tilt_ranges", T_INT16, {{"tilts", 20}, {"two", 2}}, R_SMALL);
    add_var(g, geo, "l2_flags", T_INT32, {L, P}, R_FLAGS);
    var &flags = g.vars.back();
    if (p.hdf4) {
        flags.attrs = {text_attr("f01_name", "ATMFAIL"), text_attr("f02_name", "LAND"),
                       text_attr("f03_name", "CLDICE")};
    } else {
        flags.attrs = {text_attr("flag_meanings", "ATMFAIL LAND CLDICE")};
    }
    add_var(g, geo, "pixnum", T_INT32, {L, P}, R_SMALL);
    add_var(g, geo, "eng_qual", T_INT8, {L, {"four", 4}}, R_SMALL);
    add_var(g, geo, "s_flags", T_INT8, {L, {"four", 4}}, R_SMALL);
    add_var(g, geo, "nflag", T_INT32, {L, {"eight", 8}}, R_SMALL);

    // Products.
    for (int i = 0; i < nprod; ++i) {
        const uint8_t t = in.u8(), shape = in.u8();
        const std::string name = product_pool[(t >> 4) % 8];
        const int type = pick_type(t & 15);
        std::vector<dim> dims = {L, P};
        if (shape & 1) dims.push_back((shape & 2) ? W : B);
        add_var(g, geo, name, type == T_CHAR ? T_INT16 : type, dims, (shape & 4) ? R_BYTES : R_SMALL);
        var &v = g.vars.back();
        if (p.hdf4) {
            v.attrs = {num_attr("slope", T_FLOAT32, {0.5}), num_attr("intercept", T_FLOAT32, {1}),
                       num_attr("bad_value_scaled", T_INT16, {-32767})};
        } else {
            v.attrs = {num_attr("scale_factor", T_FLOAT32, {0.5}), num_attr("add_offset", T_FLOAT32, {1}),
                       num_attr("_FillValue", v.type, {-1})};
        }
        v.attrs.push_back(text_attr("units", (shape & 8) ? "mg m^-3" : "dimensionless"));
        if (!p.plist.empty()) p.plist += ',';
        p.plist += name;
    }
    return g;
}

#ifdef L2_FUZZ_KEEP_TABLE_RANKS
// The small per-file tables that the open reads whole.
bool is_table(const std::string &name) {
    static const char *const tables[] = {"wavelength", "wavelength_3d", "year",        "day",
                                         "msec",       "mside",         "detnum",      "ntilts",
                                         "tilt_flags", "tilt_ranges",   "cntl_pt_cols"};
    for (const char *t : tables)
        if (name == t) return true;
    return false;
}
#endif

var *find_var(granule &g, const std::string &name) {
    for (var &v : g.vars)
        if (v.name == name) return &v;
    return nullptr;
}

bool is_product(const std::string &name) {
    for (const char *n : product_pool)
        if (name == n) return true;
    return false;
}

// A global attribute replaces any of its name.
void set_global(granule &g, const attr &at) {
    for (size_t k = 0; k < g.globals.size(); ++k)
        if (g.globals[k].name == at.name) g.globals.erase(g.globals.begin() + long(k));
    g.globals.push_back(at);
}

void erase_attrs(var &v, const char *name) {
    for (size_t k = v.attrs.size(); k-- > 0;)
        if (v.attrs[k].name == name) v.attrs.erase(v.attrs.begin() + long(k));
}

// A dimension of another size gets a name of its own: the writers share
// dimensions by name, and HDF4 refuses one name with two sizes.
void resize_dim(dim &d, uint64_t size) {
    if (d.size == size) return;
    d.name += "_" + std::to_string(size);
    d.size = size;
}

// A data set of the wrong shape: fewer lines, narrower, wider, or another rank.
void misshape(var &v, uint8_t mode, uint8_t amount) {
    if (v.dims.empty()) {
        v.dims.push_back({"x" + std::to_string(amount % 9), uint64_t(amount % 9)});
        return;
    }
    dim &across = v.dims[v.dims.size() > 1 ? 1 : 0];
    switch (mode % 4) {
        case 0:
            resize_dim(v.dims[0], v.dims[0].size ? amount % v.dims[0].size : 0);
            break;
        case 1:
            resize_dim(across, across.size ? amount % across.size : 0);
            break;
        case 2:
            resize_dim(across, across.size + 1 + amount % 8);
            break;
        default:
            if ((amount & 1) && v.dims.size() < 3)
                v.dims.push_back({"x" + std::to_string(amount % 4 + 1), uint64_t(amount % 4 + 1)});
            else if (v.dims.size() > 1)
                v.dims.pop_back();
            else
                v.dims.push_back({"x1", 1});
            break;
    }
}

const char *const per_line_sets[] = {"l2_flags", "eng_qual", "s_flags", "nflag", "pixnum"};
const char *const navigation_sets[] = {"orb_vec", "sen_mat", "scan_ell", "sun_ref", "att_ang"};
// "" stands for the first product.
const char *const duplicate_names[] = {"l2_flags",     "latitude", "longitude", "",
                                       "cntl_pt_cols", "eng_qual", "pixnum",    "orb_vec"};
const char *const nc_groups[] = {"", "geophysical_data", "navigation_data"};
const int geo_types[] = {T_FLOAT64, T_INT16, T_INT32, T_INT8, T_UINT16, T_INT64};

// A second data set of a name that the reader selects, maybe of another type,
// shape or content: before or after the first in HDF4, in another group in netCDF.
void duplicate(granule &g, const plan &p, bytes_in &in, uint8_t a, uint8_t b) {
    const std::string name = duplicate_names[a % 8];
    size_t at = 0;
    while (at < g.vars.size() && !(name.empty() ? is_product(g.vars[at].name) : g.vars[at].name == name))
        ++at;
    if (at == g.vars.size()) return;
    var copy = g.vars[at];
    if (b & 1) {
        copy.type = pick_type(in.u8());
        if (copy.type == T_CHAR) copy.type = T_INT64;
        // HDF4 stores no 64-bit integers; a double keeps the duplicate 8 bytes wide.
        if (p.hdf4 && (copy.type == T_INT64 || copy.type == T_UINT64)) copy.type = T_FLOAT64;
    }
    if (b & 2) {
        const uint8_t mode = in.u8();
        misshape(copy, mode, in.u8());
    }
    if (b & 4) copy.fill = R_BYTES;
    if (!p.hdf4) {
        int k = (b >> 4) % 3;
        if (copy.group == nc_groups[k]) k = (k + 1) % 3;
        copy.group = nc_groups[k];
    }
    g.vars.insert(g.vars.begin() + long((b & 8) ? at : at + 1), copy);
}

// Control-point columns that no spline can use: absent, one repeated, out of
// order, 0, beyond the line or negative, of another length than the count; at
// the netCDF root; an HDF4 granule without its count.
void bad_columns(granule &g, const plan &p, uint8_t a, uint8_t b) {
    var *c = find_var(g, "cntl_pt_cols");
    const int mode = a % 8;
    if (mode == 6) {
        if (p.hdf4) {
            for (size_t k = g.globals.size(); k-- > 0;)
                if (g.globals[k].name == "Number of Pixel Control Points")
                    g.globals.erase(g.globals.begin() + long(k));
        } else if (c) {
            c->group = "";
        }
        return;
    }
    if (!c) return;
    if (mode == 0) {
        g.vars.erase(g.vars.begin() + (c - g.vars.data()));
        return;
    }
    if (c->dims.empty()) return;
    const uint64_t n = c->dims[0].size;
    if (mode == 5) {
        resize_dim(c->dims[0], (b & 1) ? n + 1 + (b >> 1) % 4 : (n ? b % n : 0));
        return;
    }
    if (n == 0) return;
    // Strictly increasing columns from 1 to the line's end, then one wrong.
    const double span = p.pixels > 1 ? double(p.pixels - 1) : 0.0;
    std::vector<double> cols(n, 1.0);
    for (uint64_t k = 1; k < n; ++k) cols[k] = 1.0 + std::floor(double(k) * span / double(n - 1));
    const size_t j = b % n;
    switch (mode) {
        case 1:
            cols[j] = cols[j ? j - 1 : n - 1];
            break;
        case 2:
            if (j)
                std::swap(cols[j - 1], cols[j]);
            else
                std::reverse(cols.begin(), cols.end());
            break;
        case 3:
            cols[j] = 0;
            break;
        case 4:
            cols[j] = double(p.pixels + 1 + b);
            break;
        default:
            cols[j] = (b & 1) ? -double(b) : 2147483647.0;
            break;
    }
    c->fill = R_LIST;
    c->list = cols;
}

// A 32-bit integer product whose fill value does not fit 16 bits, or without
// one (netCDF's default fill then marks its bad pixels), with stored values at
// the fill, at its low 16 bits and around it.
void wide_fill(granule &g, const plan &p, bytes_in &in, uint8_t a, uint8_t b) {
    std::vector<var *> products;
    for (var &v : g.vars)
        if (is_product(v.name)) products.push_back(&v);
    if (products.empty()) return;
    var &v = *products[a % products.size()];
    v.type = T_INT32;
    static const double fills[] = {70000, -2147483647.0, 2147483647.0, -70000, 65535, 65536, 1 << 20};
    const int k = b % 9;
    double fill = k < 7 ? fills[k] : double(int32_t(in.u32()));
    erase_attrs(v, "_FillValue");
    erase_attrs(v, "bad_value_scaled");
    if (k == 8)
        fill = -2147483647.0;
    else
        v.attrs.push_back(num_attr(p.hdf4 ? "bad_value_scaled" : "_FillValue", T_INT32, {fill}));
    const int64_t whole = int64_t(fill);
    v.fill = R_LIST;
    v.list = {fill,  double(whole & 0xffff), double(int16_t(uint16_t(whole & 0xffff))), 1, 4464, fill - 1, 0,
              -32768};
}

const char *const bad_times[] = {"",
                                 "garbage",
                                 "2020-13-45T99:99:99.000Z",
                                 "2020",
                                 "T01:00:00Z",
                                 "99999-04-09T01:00:00.000Z",
                                 "2020-04-09",
                                 "2020-04-09T01:00:00.000Zjunk",
                                 "-001-01-01T00:00:00Z",
                                 "2020-02-30T25:61:61.999Z"};

// A start or end time that cannot be read: netCDF text (or a number), HDF4
// numbers out of range.
void bad_time(granule &g, const plan &p, bytes_in &in, uint8_t a, uint8_t b) {
    if (p.hdf4) {
        static const char *const names[] = {"Start Year", "Start Day", "Start Millisec", "End Day"};
        static const double values[] = {-1, 0, 400, 99999, 2147483647.0, -2147483648.0, 1e9, 366};
        set_global(g, num_attr(names[a % 4], (b & 0x80) ? T_FLOAT64 : T_INT32, {values[b % 8]}));
        return;
    }
    const char *name = (a & 1) ? "time_coverage_end" : "time_coverage_start";
    if (b & 0x80) {
        set_global(g, num_attr(name, T_INT32, {2020}));
        return;
    }
    const size_t pick = b % 11;
    std::string text;
    if (pick < 10) {
        text = bad_times[pick];
    } else {
        const size_t len = in.u8() % 40;
        for (size_t k = 0; k < len; ++k) text += char(in.u8());
    }
    set_global(g, text_attr(name, text));
}

// One edit of the granule, four bytes: op, target, two arguments. False after
// the edit that hands the rest of the input to the replacement file.
bool edit(granule &g, plan &p, bytes_in &in) {
    const uint8_t op = in.u8(), target = in.u8(), a = in.u8(), b = in.u8();
    if (g.vars.empty() && op % 24 < 9) return true;
    var &v = g.vars[target % (g.vars.empty() ? 1 : g.vars.size())];
    switch (op % 24) {
        case 0:
            g.vars.erase(g.vars.begin() + long(target % g.vars.size()));
            break;
        case 1:
            v.type = pick_type(a);
            if (v.type == T_CHAR) v.type = T_INT64;
            break;
        case 2:  // one dimension gets another size (a dimension of its own)
            if (!v.dims.empty()) {
                dim &d = v.dims[a % v.dims.size()];
                d.size = b % 2 ? b : b % 64;
                d.name = "d" + std::to_string(int(target)) + "_" + std::to_string(int(a));
            }
            break;
        case 3:  // rank change
#ifdef L2_FUZZ_KEEP_TABLE_RANKS
                 // Campaign past a known fault: per-file tables keep their rank.
            if (is_table(v.name)) break;
#endif
            if (a % 2 && v.dims.size() < 3)
                v.dims.push_back({"x" + std::to_string(int(b)), uint64_t(b % 9)});
            else if (!v.dims.empty())
                v.dims.pop_back();
            break;
        case 4:
            v.fill = a % N_RECIPES;
            v.constant = double(int8_t(b)) * (a & 0x80 ? 1000.0 : 1.0);
            break;
        case 5:
            v.write_data = !v.write_data;
            break;
        case 6:
            if (!v.attrs.empty()) v.attrs.erase(v.attrs.begin() + long(a % v.attrs.size()));
            break;
        case 7: {  // an attribute of the variable: new type, count and values
            attr at = num_attr(attr_pool[a % (sizeof attr_pool / sizeof attr_pool[0])], pick_type(b), {});
            const int count = in.u8() % 12 + 1;
            for (int k = 0; k < count; ++k)
                at.values.push_back(double(int32_t(in.u32())) / (b & 0x80 ? 7.0 : 1.0));
            if (at.type == T_CHAR) at.text = std::string(size_t(count) * 9, 'A' + a % 26);
            v.attrs.push_back(at);
            break;
        }
        case 8:  // the flag names: a count of names, or HDF4 names f01..fNN
            if (v.name == "l2_flags" || (a & 1)) {
                const int n = b % 110;
                std::string meanings;
                v.attrs.clear();
                for (int k = 0; k < n; ++k) {
                    char nm[16];
                    std::snprintf(nm, sizeof nm, "f%02d_name", k + 1);
                    const std::string flag = "FLAG" + std::to_string(k);
                    if (p.hdf4) v.attrs.push_back(text_attr(nm, flag));
                    meanings += (k ? " " : "") + flag;
                }
                if (!p.hdf4) v.attrs.push_back(text_attr("flag_meanings", meanings));
            }
            break;
        case 9: {  // a global attribute: new type, count and values (or text)
            attr at = num_attr(attr_pool[a % (sizeof attr_pool / sizeof attr_pool[0])], pick_type(b), {});
            const int count = in.u8() % 12 + 1;
            for (int k = 0; k < count; ++k) at.values.push_back(double(int32_t(in.u32())));
            if (at.type == T_CHAR) {
                const size_t len = in.u8() * size_t(3);
                for (size_t k = 0; k < len; ++k) at.text += char(' ' + (in.u8() % 95));
            }
            set_global(g, at);
            break;
        }
        case 10:
            if (!g.globals.empty()) g.globals.erase(g.globals.begin() + long(a % g.globals.size()));
            break;
        case 11:  // a root dimension of another length (netCDF)
            if (!g.dims.empty())
                g.dims[a % g.dims.size()].size = b % 2 ? b + (uint64_t(a & 0x0f) << 8) : b % 16;
            break;
        case 12: {  // the product list: add a name, an empty name, or drop the list
            const int k = a % 4;
            if (k == 0)
                p.plist += std::string(",") + product_pool[b % 8];
            else if (k == 1)
                p.plist += ",";
            else if (k == 2)
                p.plist = product_pool[b % 8];
            else
                p.with_plist = !p.with_plist;
            break;
        }
        case 13:
            p.flag_use += std::string(b & 1 ? "~" : "") + (b & 2 ? "LAND," : "CLDICE,") + char('A' + a % 26);
            break;
        case 14:
            v.group = (a % 3 == 0) ? "" : (a % 3 == 1 ? "geophysical_data" : "navigation_data");
            break;
        case 15: {  // a value of "ntilts"
            var n;
            n.group = p.hdf4 ? "" : "sensor_tilt";
            n.name = "ntilts";
            n.type = T_INT32;
            n.dims = {{"one", 1}};
            n.fill = R_CONST;
            n.constant = double(int16_t(a | (b << 8)));
            for (size_t k = 0; k < g.vars.size(); ++k)
                if (g.vars[k].name == "ntilts") g.vars.erase(g.vars.begin() + long(k));
            g.vars.push_back(n);
            break;
        }
        case 16:
            duplicate(g, p, in, a, b);
            break;
        case 17:
            if (var *w = find_var(g, per_line_sets[a % 5])) misshape(*w, b, in.u8());
            break;
        case 18:  // latitude unlike longitude, or the other way round
            if (var *w = find_var(g, (a & 1) ? "longitude" : "latitude")) {
                if (a & 2)
                    w->type = geo_types[b % 6];
                else
                    misshape(*w, b, in.u8());
            }
            break;
        case 19:
            bad_columns(g, p, a, b);
            break;
        case 20:  // navigation rows of another shape or type
            if (var *w = find_var(g, navigation_sets[a % 5])) {
                if (a & 0x80)
                    w->type = (b & 1) ? T_FLOAT64 : T_INT16;
                else
                    misshape(*w, b, in.u8());
            }
            break;
        case 21:
            wide_fill(g, p, in, a, b);
            break;
        case 22:
            bad_time(g, p, in, a, b);
            break;
        default:
            p.reopen = true;
            p.replace = true;
            return false;
    }
    return true;
}

std::string tmp_dir;
std::string granule_path;

void cleanup() {
    if (!granule_path.empty()) unlink(granule_path.c_str());
    if (!tmp_dir.empty()) rmdir(tmp_dir.c_str());
}

// A first open before the fork server starts: it creates the reader's
// registries (hundreds of megabytes, slow under ASan) once instead of once per
// input. Plain runs do the same, so a finding replays exactly.
void warm_up() {
    granule g;
    g.globals = {num_attr("Number of Scan Lines", T_INT32, {1}),
                 num_attr("Pixels per Scan Line", T_INT32, {2}), text_attr("Title", "warm-up")};
    add_var(g, "", "longitude", T_FLOAT32, {{"l", 1}, {"p", 2}}, R_LON);
    add_var(g, "", "latitude", T_FLOAT32, {{"l", 1}, {"p", 2}}, R_LAT);
    add_var(g, "", "chlor_a", T_FLOAT32, {{"l", 1}, {"p", 2}}, R_SMALL);
    const std::string path = tmp_dir + "/warm.hdf";
    if (!write_hdf4(g, path)) return;
    static l2prod_struct rec;
    std::memset(&rec, 0, sizeof rec);
    openL2(path.c_str(), "chlor_a", &rec);
    closeL2(&rec, rec.file_index);
    freeL2(&rec);
    freeL2(nullptr);
    unlink(path.c_str());
}

void read_all_lines(l2prod_struct &rec, unsigned char *marks) {
    init_rowgroup_cache();
    for (int32_t r = 0; r < rec.n_lines; ++r) readL2(&rec, rec.file_index, r, -1, marks);
    free_rowgroup_cache();
}

void read_record(l2prod_struct &rec) {
    read_all_lines(rec, nullptr);
    std::vector<unsigned char> marks(size_t(rec.n_lines > 0 ? rec.n_lines : 0) + 1, 1);
    marks.back() = 0;
    read_all_lines(rec, marks.data());
    if (rec.n_products > 0 && rec.n_lines > 0)
        readL2(&rec, rec.file_index, rec.n_lines - 1, rec.n_products - 1, nullptr);
}

bool write_granule_to(const granule &g, const plan &p, const std::string &path) {
    return p.hdf4 ? write_hdf4(g, path) : write_netcdf(g, path);
}

bool write_granule(const granule &g, const plan &p) { return write_granule_to(g, p, granule_path); }

}  // namespace

int main(int argc, char **argv) {
    char templ[] = "/tmp/l2fuzzXXXXXX";
    if (!mkdtemp(templ)) return 0;
    tmp_dir = templ;
    std::atexit(cleanup);
    warm_up();
#ifdef __AFL_HAVE_MANUAL_CONTROL
    __AFL_INIT();
    // Each input runs in a child of the fork server: a directory of its own.
    char child_templ[] = "/tmp/l2fuzzXXXXXX";
    if (!mkdtemp(child_templ)) return 0;
    tmp_dir = child_templ;
#endif
    std::vector<uint8_t> input;
    {
        FILE *f = argc > 1 ? std::fopen(argv[1], "rb") : stdin;
        if (!f) return 0;
        unsigned char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && input.size() < (1u << 16))
            input.insert(input.end(), buf, buf + n);
        if (f != stdin) std::fclose(f);
    }
    bytes_in in(input);
    plan p;
    granule g = baseline(in, p);
    for (int k = 0; k < 64 && in.more() && edit(g, p, in); ++k) {
    }
    g.bytes.assign(input.begin(), input.end());

    granule_path = tmp_dir + (p.hdf4 ? "/g.hdf" : "/g.nc");
    if (!write_granule(g, p)) return 0;
    const std::string copy = argc > 2 ? argv[2] : "";
    if (!copy.empty()) write_granule_to(g, p, copy);

    if (p.flags_off) set_l2_flags_use("");
    enableL2PixelArea(p.area_mode);
    // Indexed by file index: the warm-up took index 0.
    static l2prod_struct recs[2];
    l2prod_struct &rec = recs[1];
    std::memset(&rec, 0, sizeof rec);
    openL2(granule_path.c_str(), p.with_plist ? p.plist.c_str() : nullptr, &rec);

    read_record(rec);

    granule_meta_struct meta;
    std::memset(&meta, 0, sizeof meta);
    readL2meta(&meta, rec.file_index);
    freeL2meta(&meta);

    char units[258];
    for (int32_t i = 0; i < rec.n_products; ++i) {
        std::string name = rec.product_names[i];
        if (i + 1 < rec.n_products) name += std::string("/") + rec.product_names[i + 1];
        std::vector<char> buf(name.begin(), name.end());
        buf.push_back('\0');
        getL3units(recs, rec.file_index, buf.data(), units);
    }
    uint32_t want = 0, req = 0;
    int32_t status = 0;
    if (rec.flag_names) setupflags(rec.flag_names, p.flag_use.c_str(), &want, &req, &status);

    closeL2(&rec, rec.file_index);
    if (p.reopen) {
        if (p.replace) {
            // Another file at the same path between close and reopen: the rest
            // of the input edits a copy of this granule.
            granule next = g;
            plan next_plan = p;
            for (int k = 0; k < 64 && in.more() && edit(next, next_plan, in); ++k) {
            }
            unlink(granule_path.c_str());
            if (!copy.empty()) write_granule_to(next, p, copy + ".2");
            if (!write_granule(next, p)) return 0;
        }
        reopenL2(rec.file_index, &rec);
        read_record(rec);
        closeL2(&rec, rec.file_index);
    }
    freeL2(&rec);
    freeL2(nullptr);
    return 0;
}
