/*
 * Turns one granule description into a netCDF4 or HDF4 file. The overload that takes a path picks
 * the format, opens the builder and closes it; tests that want to add pieces call a builder
 * overload themselves. Names in the skip set leave pieces out, and shape or type overrides replace
 * the defaults. Small helpers work out shapes, positions and packed values for both formats, so
 * the two files carry matching data where the formats allow. Dimensions are defined before the
 * variables that name them, and a caller's hook runs last.
 */
#include "granule.h"

#include <cstdio>
#include <cstring>

namespace l2test {

// Converts each value to the given type and appends its bytes in host order, with no padding: two
// NC_SHORT values give four bytes. HDF4 type codes are first mapped to their netCDF counterparts
// so that one switch serves both formats. A type without a case of its own is written as a 32-bit
// unsigned integer.
std::vector<unsigned char> pack(bool nc, int32_t type, const std::vector<double> &vals) {
    std::vector<unsigned char> out;
    auto put = [&out](auto v) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(&v);
        out.insert(out.end(), p, p + sizeof v);
    };
    for (double d : vals) {
        switch (nc ? type
                   : (type == HDF_FLOAT32   ? NC_FLOAT
                      : type == HDF_FLOAT64 ? NC_DOUBLE
                      : type == HDF_INT8    ? NC_BYTE
                      : type == HDF_UINT8   ? NC_UBYTE
                      : type == HDF_INT16   ? NC_SHORT
                      : type == HDF_UINT16  ? NC_USHORT
                      : type == HDF_INT32   ? NC_INT
                                            : NC_UINT)) {
            case NC_FLOAT:
                put(float(d));
                break;
            case NC_DOUBLE:
                put(d);
                break;
            case NC_BYTE:
                put(int8_t(d));
                break;
            case NC_UBYTE:
                put(uint8_t(d));
                break;
            case NC_SHORT:
                put(int16_t(d));
                break;
            case NC_USHORT:
                put(uint16_t(d));
                break;
            case NC_INT:
                put(int32_t(d));
                break;
            default:
                put(uint32_t(d));
                break;
        }
    }
    return out;
}

// Joins n names with single blanks: n = 3 gives "FLAG0 FLAG1 FLAG2", and n = 0 gives an empty
// string.
std::string flag_meanings(int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += (k ? " " : "") + std::string("FLAG") + std::to_string(k);
    return s;
}

namespace {

std::vector<size_t> dims_or(const std::vector<size_t> &d, std::vector<size_t> def) {
    return d.empty() ? def : d;
}

// An empty shape counts as one element, as for a scalar; a zero in any dimension makes the whole
// count zero.
size_t product(const std::vector<size_t> &d) {
    size_t n = 1;
    for (size_t x : d) n *= x;
    return n;
}

// Dimension names for a shape, made unique per variable where the size is not a standard one.
std::vector<std::string> nc_dims(nc_builder &b, const granule &g, const std::string &var,
                                 const std::vector<size_t> &shape) {
    std::vector<std::string> names;
    for (size_t k = 0; k < shape.size(); ++k) {
        // A shared name is used only where both position and size fit. With 4 lines and 5 pixels,
        // shape {4, 5} reuses both names, while {5, 4} of "ll" defines ll_d0 and ll_d1. Since
        // those names derive from var, a second call with the same var and an odd shape would
        // define them twice.
        if (k == 0 && shape[k] == g.lines)
            names.push_back(g.lines_dim);
        else if (k == 1 && shape[k] == g.pixels)
            names.push_back(g.pixels_dim);
        else {
            const std::string name = var + "_d" + std::to_string(k);
            b.dim(name, shape[k]);
            names.push_back(name);
        }
    }
    return names;
}

// Positions that vary along the data set, for any shape.
void positions(const std::vector<size_t> &shape, std::vector<float> *lat, std::vector<float> *lon) {
    lat->resize(product(shape));
    lon->resize(lat->size());
    // The two periods share no factor, so a latitude and longitude pair first repeats after 97 *
    // 89 = 8633 cells. Latitude stays within -10 to 14 and longitude within 20 to 64, whatever the
    // shape.
    for (size_t k = 0; k < lat->size(); ++k) {
        (*lat)[k] = -10.0f + 0.25f * float(k % 97);
        (*lon)[k] = 20.0f + 0.5f * float(k % 89);
    }
}

// Positions of the granule's geolocation of `shape`: the granule's own
// position function where it has one and the shape is lines x columns.
void positions(const granule &g, const std::vector<size_t> &shape, std::vector<float> *lat,
               std::vector<float> *lon) {
    if (!g.position || shape.size() != 2) return positions(shape, lat, lon);
    lat->clear();
    lon->clear();
    for (size_t r = 0; r < shape[0]; ++r)
        for (size_t k = 0; k < shape[1]; ++k) {
            // The position function takes 1-based pixel columns. For control points, the k-th
            // stored value belongs to the column listed in cntl_cols: with columns {1, 5}, k = 1
            // asks for column 5, not 2. Past the end of that list the plain k + 1 is used, so a
            // shape wider than the list still gets values.
            const bool at_cols = g.scheme == geoloc::control_points && k < g.cntl_cols.size();
            float a = 0, o = 0;
            g.position(r, at_cols ? g.cntl_cols[k] : int32_t(k + 1), &a, &o);
            lat->push_back(a);
            lon->push_back(o);
        }
}

// An explicit ll_dims wins over the scheme. Otherwise 4 lines, 5 pixels and 3 control points give
// {4, 5} for full geolocation and {4, 3} for control points.
std::vector<size_t> lat_lon_dims(const granule &g) {
    return dims_or(g.ll_dims, g.scheme == geoloc::full ? std::vector<size_t>{g.lines, g.pixels}
                                                       : std::vector<size_t>{g.lines, g.cntl});
}

// The navigation data sets and their shapes (att_ang is netCDF's only).
struct nav_item {
    const char *name;
    std::vector<size_t> per_line;  // the dimensions after the lines
};
const nav_item kNavigation[] = {
    {"orb_vec", {3}}, {"sen_mat", {3, 3}}, {"scan_ell", {6}}, {"sun_ref", {3}}, {"att_ang", {3}},
};

// An override replaces the whole shape, line dimension included, so a test can also give a wrong
// line count or rank. By default sen_mat, for example, becomes {lines, 3, 3}.
std::vector<size_t> nav_shape(const granule &g, const nav_item &n) {
    const auto it = g.nav_dims.find(n.name);
    if (it != g.nav_dims.end()) return it->second;
    std::vector<size_t> shape = {g.lines};
    shape.insert(shape.end(), n.per_line.begin(), n.per_line.end());
    return shape;
}

// An override must use the type codes of the format being written, as does the default passed in
// by the caller.
int nav_type(const granule &g, const nav_item &n, int otherwise) {
    const auto it = g.nav_types.find(n.name);
    return it == g.nav_types.end() ? otherwise : it->second;
}

// Zero values of any type up to 8 bytes, for a data set of `shape`.
std::vector<double> zeros(const std::vector<size_t> &shape) { return std::vector<double>(product(shape)); }

// The values of a navigation data set: the granule's own for a float one, else zeros.
const void *nav_data(const granule &g, const nav_item &n, bool is_float, const std::vector<double> &zero) {
    // Only a bare pointer is returned, so the granule's own values must fill the shape from
    // nav_shape; no length is compared here. Values given for a set whose type was overridden to a
    // non-float one are ignored in favour of zeros, because their bytes would not match that type.
    const auto it = g.nav_values.find(n.name);
    return is_float && it != g.nav_values.end() ? static_cast<const void *>(it->second.data()) : zero.data();
}

void write_navigation_nc(nc_builder &b, int nav, const granule &g) {
    for (const nav_item &n : kNavigation) {
        if (g.skip.count(n.name)) continue;
        const std::vector<size_t> shape = nav_shape(g, n);
        const int type = nav_type(g, n, NC_FLOAT);
        // The temporary from zeros lives until this whole statement ends, so the pointer that
        // nav_data takes from it stays valid during the call. Keep both in one expression, or give
        // the vector a name.
        b.var(nav, n.name, type, nc_dims(b, g, n.name, shape),
              nav_data(g, n, type == NC_FLOAT, zeros(shape)));
    }
    b.att(b.root(), NC_GLOBAL, "LAC Pixel Start Number", NC_INT, 1, &g.pixel_start);
    b.att(b.root(), NC_GLOBAL, "LAC Pixel Subsampling", NC_INT, 1, &g.pixel_step);
}

void write_navigation_hdf4(hdf4_builder &b, const granule &g) {
    for (const nav_item &n : kNavigation) {
        // The table is shared with the netCDF writer, so the one set that HDF4 granules do not
        // carry is filtered out here rather than in the table.
        if (g.skip.count(n.name) || std::strcmp(n.name, "att_ang") == 0) continue;
        const std::vector<size_t> shape = nav_shape(g, n);
        const int type = nav_type(g, n, HDF_FLOAT32);
        b.sds(n.name, type, std::vector<int32_t>(shape.begin(), shape.end()),
              nav_data(g, n, type == HDF_FLOAT32, zeros(shape)));
    }
    b.global_att("LAC Pixel Start Number", HDF_INT32, 1, &g.pixel_start);
    b.global_att("LAC Pixel Subsampling", HDF_INT32, 1, &g.pixel_step);
}

// Repeats the variable's values over all lines x pixels cells: {1, 2} over five cells gives 1, 2,
// 1, 2, 1. An empty list leaves every cell zero, and values beyond the cell count are dropped.
std::vector<double> cycled(const granule &g, const typed_var &v) {
    std::vector<double> out(g.lines * g.pixels);
    for (size_t k = 0; k < out.size() && !v.values.empty(); ++k) out[k] = v.values[k % v.values.size()];
    return out;
}

void write_vars_nc(nc_builder &b, int geo, const granule &g) {
    for (const typed_var &v : g.vars) {
        // Created without data, because netCDF-4 refuses a _FillValue once values have been
        // written; the data follows after the attributes.
        const int id = b.var(geo, v.name, v.type, {g.lines_dim, g.pixels_dim});
        if (v.scaled) {
            b.att(geo, id, "scale_factor", NC_FLOAT, 1, &v.slope);
            b.att(geo, id, "add_offset", NC_FLOAT, 1, &v.intercept);
        }
        // The fill value is packed in the variable's own type, since netCDF requires _FillValue to
        // have the type of its variable.
        if (v.has_bad) b.att(geo, id, "_FillValue", v.type, 1, pack(true, v.type, {v.bad}).data());
        if (!v.flag_meanings.empty()) b.att_text(geo, id, "flag_meanings", v.flag_meanings);
        b.put(geo, id, pack(true, v.type, cycled(g, v)).data());
    }
}

void write_vars_hdf4(hdf4_builder &b, const granule &g) {
    for (const typed_var &v : g.vars) {
        // Here v.type holds an HDF4 code, so pack is told to translate it. The same description
        // cannot serve both formats unless its variable types are changed too.
        const std::vector<unsigned char> data = pack(false, v.type, cycled(g, v));
        const int32_t s = b.sds(v.name, v.type, {int32_t(g.lines), int32_t(g.pixels)}, data.data());
        if (v.scaled) {
            // HDF4 granules carry the scaling under these names, where the netCDF writer uses
            // scale_factor and add_offset.
            b.att(s, "slope", HDF_FLOAT32, 1, &v.slope);
            b.att(s, "intercept", HDF_FLOAT32, 1, &v.intercept);
        }
        if (v.has_bad) {
            const int16_t bad = int16_t(v.bad);
            b.att(s, "bad_value_scaled", HDF_INT16, 1, &bad);
        }
    }
}

}  // namespace

nc_groups write_granule(nc_builder &b, const granule &g) {
    const int root = b.root();
    // An empty dimension name leaves that dimension out of the file.
    if (!g.lines_dim.empty()) b.dim(g.lines_dim, g.lines);
    if (!g.pixels_dim.empty()) b.dim(g.pixels_dim, g.pixels);
    if (!g.skip.count("bands_per_pixel")) b.dim("bands_per_pixel", g.bands);
    // The dimension and the variable in sensor_band_parameters are both called wavelength_3d, so
    // the dimension has a skip key of its own and either can be left out alone.
    if (!g.skip.count("wavelength_3d_dim")) b.dim("wavelength_3d", g.wave3d);
    if (g.scheme == geoloc::control_points && !g.skip.count("pixel_control_points"))
        b.dim("pixel_control_points", g.cntl);
    // The groups are created whatever the skip set says, so leaving out every variable of a group
    // still leaves an empty group, and the ids returned at the end are there for a test to add to.
    const int sbp = b.group("sensor_band_parameters"), stl = b.group("sensor_tilt"),
              sla = b.group("scan_line_attributes"), geo = b.group("geophysical_data"),
              nav = b.group("navigation_data");
    const int proc = b.group("processing_control");
    b.att_text(root, NC_GLOBAL, "time_coverage_start", g.time_start);
    b.att_text(root, NC_GLOBAL, "time_coverage_end", g.time_end);
    if (!g.skip.count("title")) b.att_text(root, NC_GLOBAL, "title", "hostile granule");
    if (!g.skip.count("orbit_number")) {
        const int32_t orbit = 4321;
        b.att(root, NC_GLOBAL, "orbit_number", NC_INT, 1, &orbit);
    }

    // Geolocation.
    if (g.scheme == geoloc::navigation) {
        write_navigation_nc(b, nav, g);
    } else {
        const std::vector<size_t> ll = lat_lon_dims(g);
        std::vector<float> lat, lon;
        positions(g, ll, &lat, &lon);
        std::vector<std::string> ll_names;
        // The control point dimension is named directly rather than through nc_dims, which would
        // choose the pixel dimension if the two sizes were equal and a made-up name otherwise.
        if (g.scheme == geoloc::control_points && g.ll_dims.empty())
            ll_names = {g.lines_dim, "pixel_control_points"};
        else
            ll_names = nc_dims(b, g, "ll", ll);
        if (!g.skip.count("longitude")) b.var(nav, "longitude", NC_FLOAT, ll_names, lon.data());
        // Latitude shares longitude's shape, values and dimensions unless lat_dims is given. The
        // buffers and names are reused for it, so longitude has to be written before this point.
        if (!g.lat_dims.empty()) {
            positions(g, g.lat_dims, &lat, &lon);
            ll_names = nc_dims(b, g, "lat", g.lat_dims);
        }
        if (!g.skip.count("latitude")) b.var(nav, "latitude", NC_FLOAT, ll_names, lat.data());
    }
    if (g.scheme == geoloc::control_points && !g.skip.count("cntl_pt_cols")) {
        // The column list has its own dimension, sized from the list itself, so its length can
        // disagree with the control point count g.cntl.
        b.dim("cntl_cols_len", g.cntl_cols.size());
        b.var(g.cntl_cols_at_root ? root : nav, "cntl_pt_cols", NC_INT, {"cntl_cols_len"},
              g.cntl_cols.data());
    }

    // Wavelengths, tilts, per-line tables.
    std::vector<int32_t> wave(g.n_wave), wave3d(g.n_wave3d_var);
    // The two tables start at 1000 and 2000, so values taken from the wrong one stand out. Their
    // lengths come from fields of their own and need not equal the bands_per_pixel and
    // wavelength_3d dimensions.
    for (size_t k = 0; k < wave.size(); ++k) wave[k] = int32_t(1000 + k);
    for (size_t k = 0; k < wave3d.size(); ++k) wave3d[k] = int32_t(2000 + k);
    if (!g.skip.count("wavelength")) {
        b.dim("wave_len", g.n_wave);
        b.var(sbp, "wavelength", NC_INT, {"wave_len"}, wave.data());
    }
    if (!g.skip.count("wavelength_3d")) {
        b.dim("wave3d_len", g.n_wave3d_var);
        b.var(sbp, "wavelength_3d", NC_INT, {"wave3d_len"}, wave3d.data());
    }
    if (!g.skip.count("tilts")) {
        b.dim("one", 1);
        b.dim("tilts", 20);
        b.dim("two", 2);
        b.var(stl, "ntilts", NC_INT, {"one"}, &g.ntilts);
        std::vector<int16_t> tflags(20, 0), tranges(40);
        // Each entry is different, running from 0x7700 to 0x7727, which still fits a signed 16-bit
        // value. The tables always have 20 rows, while ntilts is written as the granule gives it
        // and may disagree.
        for (size_t k = 0; k < tranges.size(); ++k) tranges[k] = int16_t(0x7700 + k);
        b.var(stl, "tilt_flags", NC_SHORT, {"tilts"}, tflags.data());
        b.var(stl, "tilt_ranges", NC_SHORT, {"tilts", "two"}, tranges.data());
    }
    // A time_len of zero means one entry per line; any other value sets the length of year, day
    // and msec apart from the line count. Milliseconds rise by 148 per entry, so entry 3 holds
    // 37230444.
    const size_t tl = g.time_len ? g.time_len : g.lines;
    std::vector<int32_t> year(tl, 2024), day(tl, 65), msec(tl);
    for (size_t k = 0; k < tl; ++k) msec[k] = int32_t(37230000 + 148 * k);
    std::vector<std::string> tdims = {g.lines_dim};
    // A dimension is added only when the length really differs; otherwise the tables stay on the
    // line dimension like the other per-line data.
    if (tl != g.lines) {
        b.dim("time_len", tl);
        tdims = {"time_len"};
    }
    if (!g.skip.count("year")) b.var(sla, "year", NC_INT, tdims, year.data());
    if (!g.skip.count("day")) b.var(sla, "day", NC_INT, tdims, day.data());
    if (!g.skip.count("msec")) b.var(sla, "msec", NC_INT, tdims, msec.data());
    if (!g.skip.count("mside")) {
        std::vector<int64_t> ms(g.lines);
        for (size_t k = 0; k < g.lines; ++k) ms[k] = int64_t(k % 2);
        std::vector<unsigned char> raw;
        // Element size for the chosen type; any type other than NC_INT and NC_SHORT is laid out as
        // one byte per line. The values alternate 0, 1, 0, 1 from line to line.
        const size_t es = g.mside_type == NC_INT ? 4 : g.mside_type == NC_SHORT ? 2 : 1;
        raw.resize(g.lines * es);
        for (size_t k = 0; k < g.lines; ++k) {
            if (es == 4) {
                const int32_t v = int32_t(ms[k]);
                std::memcpy(&raw[k * 4], &v, 4);
            } else if (es == 2) {
                const int16_t v = int16_t(ms[k]);
                std::memcpy(&raw[k * 2], &v, 2);
            } else {
                raw[k] = static_cast<unsigned char>(ms[k]);
            }
        }
        b.var(sla, "mside", g.mside_type, {g.lines_dim}, raw.data());
    }

    // No count goes with the pointer, so a detnum list that is not empty needs an entry for every
    // line.
    if (!g.detnum.empty()) b.var(sla, "detnum", NC_BYTE, {g.lines_dim}, g.detnum.data());

    // Quality flags.
    if (!g.skip.count("l2_flags")) {
        const size_t n = g.lines * g.pixels;
        // Eight bytes per cell is room for the widest case below. Narrower types are packed at
        // their own width from the start, leaving the rest of the buffer unused. Types without a
        // case are laid out as 32-bit integers, and the values cycle through 0, 1 and 2.
        std::vector<unsigned char> raw(n * 8);
        for (size_t k = 0; k < n; ++k) {
            const int64_t v = int64_t(k % 3);
            switch (g.flags_type) {
                case NC_INT64:
                    std::memcpy(&raw[k * 8], &v, 8);
                    break;
                case NC_FLOAT: {
                    const float f = float(v);
                    std::memcpy(&raw[k * 4], &f, 4);
                    break;
                }
                case NC_SHORT: {
                    const int16_t s = int16_t(v);
                    std::memcpy(&raw[k * 2], &s, 2);
                    break;
                }
                default: {
                    const int32_t i = int32_t(v);
                    std::memcpy(&raw[k * 4], &i, 4);
                    break;
                }
            }
        }
        const int f = b.var(geo, "l2_flags", g.flags_type, {g.lines_dim, g.pixels_dim}, raw.data());
        b.att_text(geo, f, "flag_meanings", flag_meanings(g.n_flag_names));
    }

    // One 16-bit scaled product.
    if (!g.skip.count("chlor_a")) {
        const std::vector<size_t> pd = dims_or(g.prod_dims, {g.lines, g.pixels});
        std::vector<int16_t> v(product(pd));
        // Stored values run from 0 to 49, so none equals the fill value. With scale 0.5 and offset
        // 1, a stored 49 stands for 25.5.
        for (size_t k = 0; k < v.size(); ++k) v[k] = int16_t(k % 50);
        const int p = b.var(geo, "chlor_a", NC_SHORT, nc_dims(b, g, "chlor_a", pd));
        const float scale = 0.5f, offset = 1.0f;
        const int16_t fill = -32767;
        b.att(geo, p, "scale_factor", NC_FLOAT, 1, &scale);
        b.att(geo, p, "add_offset", NC_FLOAT, 1, &offset);
        b.att(geo, p, "_FillValue", NC_SHORT, 1, &fill);
        b.att_text(geo, p, "units", "mg m^-3");
        // A shape with a zero dimension has nothing to write; the variable and its attributes are
        // still in the file.
        if (!v.empty() && pd[0] > 0) b.put(geo, p, v.data());
    }
    write_vars_nc(b, geo, g);
    // The hook comes after everything else, so it can refer to any dimension, group or variable
    // written above, and its additions go in before the caller closes the builder.
    if (g.nc_hook) g.nc_hook(b, root, geo);
    return {sbp, stl, sla, geo, nav, proc};
}

void write_granule(hdf4_builder &b, const granule &g) {
    const int32_t lines = int32_t(g.lines), pixels = int32_t(g.pixels);
    if (!g.skip.count("Number of Scan Lines")) b.global_att("Number of Scan Lines", HDF_INT32, 1, &lines);
    b.global_att("Pixels per Scan Line", HDF_INT32, 1, &pixels);
    // The start and end times are written as the same fixed year, day and millisecond; the
    // time_start and time_end strings of the description play no part in an HDF4 granule. One skip
    // key covers these six attributes, the orbit number and the title.
    if (!g.skip.count("header")) {
        const int16_t year = 2024, day = 65;
        const int32_t msec = 37230000, orbit = 4321;
        b.global_att("Start Year", HDF_INT16, 1, &year);
        b.global_att("Start Day", HDF_INT16, 1, &day);
        b.global_att("Start Millisec", HDF_INT32, 1, &msec);
        b.global_att("End Year", HDF_INT16, 1, &year);
        b.global_att("End Day", HDF_INT16, 1, &day);
        b.global_att("End Millisec", HDF_INT32, 1, &msec);
        b.global_att("Orbit Number", HDF_INT32, 1, &orbit);
        b.global_att_text("Title", "hostile granule");
    }
    if (!g.skip.count("Data Type")) b.global_att_text("Data Type", "LAC");
    if (g.scheme == geoloc::control_points) {
        // Start and subsampling are fixed at 1 for control points, whereas the navigation scheme
        // writes the granule's pixel_start and pixel_step under the same two names.
        const int32_t one = 1, n = int32_t(g.cntl);
        b.global_att("LAC Pixel Start Number", HDF_INT32, 1, &one);
        b.global_att("LAC Pixel Subsampling", HDF_INT32, 1, &one);
        if (!g.skip.count("Number of Pixel Control Points"))
            b.global_att("Number of Pixel Control Points", HDF_INT32, 1, &n);
    }
    if (g.scheme == geoloc::navigation) {
        write_navigation_hdf4(b, g);
    } else {
        const std::vector<size_t> ll = lat_lon_dims(g);
        std::vector<float> lat, lon;
        positions(g, ll, &lat, &lon);
        std::vector<int32_t> ll32(ll.begin(), ll.end());
        if (!g.skip.count("longitude")) b.sds("longitude", HDF_FLOAT32, ll32, lon.data());
        // As in the netCDF writer, latitude gets its own shape and values only after longitude has
        // been written from the shared buffers.
        if (!g.lat_dims.empty()) {
            positions(g, g.lat_dims, &lat, &lon);
            ll32.assign(g.lat_dims.begin(), g.lat_dims.end());
        }
        if (!g.skip.count("latitude")) b.sds("latitude", HDF_FLOAT32, ll32, lat.data());
    }
    if (g.scheme == geoloc::control_points && !g.skip.count("cntl_pt_cols"))
        b.sds("cntl_pt_cols", HDF_INT32, {int32_t(g.cntl_cols.size())},
              g.cntl_cols.empty() ? nullptr : g.cntl_cols.data());
    const size_t tl = g.time_len ? g.time_len : g.lines;
    std::vector<int32_t> years(tl, 2024), days(tl, 65), msecs(tl);
    for (size_t k = 0; k < tl; ++k) msecs[k] = int32_t(37230000 + 148 * k);
    if (!g.skip.count("year")) b.sds("year", HDF_INT32, {int32_t(tl)}, years.data());
    if (!g.skip.count("day")) b.sds("day", HDF_INT32, {int32_t(tl)}, days.data());
    if (!g.skip.count("msec")) b.sds("msec", HDF_INT32, {int32_t(tl)}, msecs.data());
    if (!g.skip.count("tilts")) {
        std::vector<int16_t> tflags(20, 0), tranges(40);
        for (size_t k = 0; k < tranges.size(); ++k) tranges[k] = int16_t(0x7700 + k);
        b.sds("ntilts", HDF_INT32, {1}, &g.ntilts);
        b.sds("tilt_flags", HDF_INT16, {20}, tflags.data());
        b.sds("tilt_ranges", HDF_INT16, {20, 2}, tranges.data());
    }
    if (!g.skip.count("l2_flags")) {
        // The flags are 32-bit here whatever flags_type says; that field affects only netCDF
        // granules.
        std::vector<int32_t> flags(g.lines * g.pixels);
        for (size_t k = 0; k < flags.size(); ++k) flags[k] = int32_t(k % 3);
        const int32_t f = b.sds("l2_flags", HDF_INT32, {lines, pixels}, flags.data());
        for (int k = 0; k < g.n_flag_names; ++k) {
            char name[32];
            // Flag names go into one attribute each, numbered from 1 with two digits, unlike the
            // single flag_meanings string in netCDF: k = 0 gives f01_name the text FLAG0.
            std::snprintf(name, sizeof name, "f%02d_name", k + 1);
            b.att_text(f, name, "FLAG" + std::to_string(k));
        }
    }
    // Stays -1 when chlor_a is skipped, and the hook is then handed that value instead of a data
    // set id.
    int32_t p = -1;
    if (!g.skip.count("chlor_a")) {
        const std::vector<size_t> pd = dims_or(g.prod_dims, {g.lines, g.pixels});
        std::vector<int16_t> v(product(pd));
        for (size_t k = 0; k < v.size(); ++k) v[k] = int16_t(k % 50);
        p = b.sds("chlor_a", HDF_INT16, std::vector<int32_t>(pd.begin(), pd.end()), v.data());
        const float intercept = 1.0f;
        const int16_t bad = -32767;
        // The slope can be left out by itself, which leaves a product with an intercept but no
        // slope.
        if (!g.skip.count("slope")) {
            const float slope = 0.5f;
            b.att(p, "slope", HDF_FLOAT32, 1, &slope);
        }
        b.att(p, "intercept", HDF_FLOAT32, 1, &intercept);
        b.att(p, "bad_value_scaled", HDF_INT16, 1, &bad);
        b.att_text(p, "units", "mg m^-3");
    }
    write_vars_hdf4(b, g);
    if (g.hdf_hook) g.hdf_hook(b, p);
}

void write_granule(const std::string &path, const granule &g) {
    // Each branch closes its builder before returning, so a test can open the finished file by its
    // path straight away.
    if (g.hdf4) {
        hdf4_builder b(path);
        write_granule(b, g);
        b.close();
    } else {
        nc_builder b(path);
        write_granule(b, g);
        b.close();
    }
}

}  // namespace l2test
