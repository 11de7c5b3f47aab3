// The layout of a sample granule (dimensions, groups, variables, attributes) and the
// driver that fills it block by block through a format backend.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "sample_internal.h"

namespace l2sample {

// An attr carries either text or numbers: this helper leaves the number list empty, num_attr
// leaves the text empty, and the type tells the two apart.
attr text_attr(const std::string &name, const std::string &text) { return {name, vtype::text, {}, text}; }
attr num_attr(const std::string &name, vtype type, std::vector<double> values) {
    return {name, type, std::move(values), {}};
}

// Buffers are sized with this and then filled by put(), so the sizes here must agree with the
// pointer types put() casts to. A new vtype has to be added to both.
size_t vtype_size(vtype t) {
    switch (t) {
        case vtype::int8:
        case vtype::uint8:
        case vtype::text:
            return 1;
        case vtype::int16:
            return 2;
        case vtype::int32:
        case vtype::float32:
            return 4;
    }
    return 1;
}

namespace {

// Products have no text type, so every stored type maps to a numeric vtype of the same width.
vtype vtype_of(stored_type t) {
    switch (t) {
        case stored_type::float32:
            return vtype::float32;
        case stored_type::int32:
            return vtype::int32;
        case stored_type::int16:
            return vtype::int16;
        case stored_type::uint8:
            return vtype::uint8;
        case stored_type::int8:
            return vtype::int8;
    }
    return vtype::float32;
}

// Stores value number i of a buffer of type t.
inline void put(vtype t, void *out, size_t i, double v) {
    // The index counts values, not bytes. The integer casts drop the fraction and are only defined
    // for values that fit the target type, so callers must pass values already rounded and scaled
    // into range.
    switch (t) {
        case vtype::int8:
            static_cast<int8_t *>(out)[i] = static_cast<int8_t>(v);
            break;
        case vtype::uint8:
        case vtype::text:
            static_cast<uint8_t *>(out)[i] = static_cast<uint8_t>(v);
            break;
        case vtype::int16:
            static_cast<int16_t *>(out)[i] = static_cast<int16_t>(v);
            break;
        case vtype::int32:
            static_cast<int32_t *>(out)[i] = static_cast<int32_t>(v);
            break;
        case vtype::float32:
            static_cast<float *>(out)[i] = static_cast<float>(v);
            break;
    }
}

// Per-line values of a block: out[(l - line0) * width + j] = f(l, j).
template <class F>
std::function<void(const block *, void *)> per_line(vtype t, int width, F f) {
    // The returned function keeps its own copy of f, but whatever f captured by reference must
    // still exist when a block is filled. With line0 = 100 and width = 8, row i = 2 and j = 3
    // store f(102, 3) as element 19.
    return [t, width, f](const block *b, void *out) {
        for (int i = 0; i < b->nlines; ++i)
            for (int j = 0; j < width; ++j)
                put(t, out, static_cast<size_t>(i) * width + j, f(b->line0 + i, j));
    };
}

// The dims are indexes into layout::dims, slowest-varying first. The caller still has to supply
// the attributes and the fill function, and to set by_line when the first dimension is the scan
// line.
var make_var(const std::string &name, const char *group, vtype type, std::vector<int> dims) {
    var v;
    v.name = name;
    v.group = group;
    v.type = type;
    v.dims = std::move(dims);
    return v;
}

}  // namespace

// Collects dimensions first, because variables refer to them by index, then variables, then global
// attributes. A variable's position in lay.vars is its identity later: it indexes prepared::bufs
// and is the number handed to the sink. Many fill functions hold references to sc and m, so the
// layout must not be used after the scene is gone.
layout build_layout(const scene &sc, const scene::impl &m) {
    const options &o = m.opt;
    const bool nc = o.fmt == format::netcdf;
    const int L = m.L, P = m.P;
    layout lay;
    // Appends a dimension under the name for the chosen format and returns its index for use in
    // var::dims.
    auto add_dim = [&lay](const char *nc_name, const char *hdf_name, bool netcdf, size_t len) {
        lay.dims.push_back({netcdf ? nc_name : hdf_name, len});
        return static_cast<int>(lay.dims.size() - 1);
    };
    const int d_lines = add_dim("number_of_lines", "Number of Scan Lines", nc, L);
    const int d_pixels = add_dim("pixels_per_line", "Pixels per Scan Line", nc, P);
    // An index of -1 means the dimension does not exist in this granule, so it must not end up in
    // a variable's dims. The same convention holds for the other optional dimensions below.
    const int d_bands = o.n_bands > 0 ? add_dim("bands_per_pixel", "Number of Bands", nc, o.n_bands) : -1;
    const int d_wave3d =
        o.n_wave3d > 0 ? add_dim("wavelength_3d", "Number of 3D Wavelengths", nc, o.n_wave3d) : -1;
    const int ncp = static_cast<int>(m.cntl.size());
    const int d_cntl = o.geo == geolocation::control
                           ? add_dim("pixel_control_points", "Number of Pixel Control Points", nc, ncp)
                           : -1;
    // The length 20 is repeated in the loops that fill tilt_flags and tilt_ranges; the three have
    // to change together.
    const int d_tilts = add_dim("number_of_tilts", "Number of Tilts", nc, 20);
    const int d_ends = add_dim("tilt_range_ends", "Tilt Range Ends", nc, 2);
    const int d_qual = add_dim("quality_bytes", "Quality Bytes", nc, 4);
    const int d_nflag = add_dim("navigation_flags", "Navigation Flags", nc, 8);
    const int d_vec =
        o.geo == geolocation::navigation ? add_dim("vector_elements", "Vector Elements", nc, 3) : -1;
    const int d_ell = o.geo == geolocation::navigation
                          ? add_dim("scan_ellipse_coefficients", "Scan Ellipse Coefficients", nc, 6)
                          : -1;
    const int d_one = nc ? -1 : add_dim("", "Tilt Count", false, 1);  // HDF4 has no scalars

    // Each variable below names one of these groups. "processing_control" holds no variables, only
    // the group attributes set for netCDF.
    lay.groups = {"sensor_band_parameters", "sensor_tilt",     "scan_line_attributes",
                  "geophysical_data",       "navigation_data", "processing_control"};
    const granule_metadata &g = m.meta;

    auto add_var = [&lay](var v) { lay.vars.push_back(std::move(v)); };
    auto units_attr = [](std::vector<attr> &a, const std::string &u) {
        if (!u.empty()) a.push_back(text_attr("units", u));
    };

    // Wavelengths.
    auto wave_var = [&](const char *name, int d, const std::vector<int32_t> &w, const char *long_name) {
        var v = make_var(name, "sensor_band_parameters", vtype::int32, {d});
        v.attrs = {text_attr("long_name", long_name), text_attr("units", "nm")};
        // The copy is as long as the vector, while the buffer is sized from the dimension, so
        // m.bands and m.wave3d must hold exactly n_bands and n_wave3d entries. The vector is held
        // by reference and belongs to the scene.
        v.fill = [&w](const block *, void *out) { std::memcpy(out, w.data(), w.size() * sizeof(int32_t)); };
        add_var(std::move(v));
    };
    if (d_bands >= 0) wave_var("wavelength", d_bands, m.bands, "wavelengths");
    if (d_wave3d >= 0) wave_var("wavelength_3d", d_wave3d, m.wave3d, "wavelengths of 3D products");

    // Tilts.
    {
        // In netCDF the empty dims make this a scalar: the size product in write_sample then has
        // no factors beyond the type, giving a 4-byte buffer. HDF4 uses a dimension of length 1
        // and the same fill function.
        var v = make_var("ntilts", "sensor_tilt", vtype::int32,
                         nc ? std::vector<int>{} : std::vector<int>{d_one});
        v.attrs = {text_attr("long_name", "Number of scene tilts")};
        const int n = o.n_tilts;
        // Variables without by_line are filled with a null block pointer, so their fill functions
        // must not look at it.
        v.fill = [n](const block *, void *out) { static_cast<int32_t *>(out)[0] = n; };
        add_var(std::move(v));
        var f = make_var("tilt_flags", "sensor_tilt", vtype::int16, {d_tilts});
        f.attrs = {text_attr("long_name", "Tilt indicator")};
        f.fill = [&sc](const block *, void *out) {
            for (int k = 0; k < 20; ++k) static_cast<int16_t *>(out)[k] = sc.tilt_flag(k);
        };
        add_var(std::move(f));
        var r = make_var("tilt_ranges", "sensor_tilt", vtype::int16, {d_tilts, d_ends});
        r.attrs = {text_attr("long_name", "Scan-line number ranges of scene tilt states")};
        r.fill = [&sc](const block *, void *out) {
            // Both ends of a tilt lie next to each other, matching dims {d_tilts, d_ends}: tilt 3
            // occupies elements 6 and 7.
            for (int k = 0; k < 20; ++k)
                for (int e = 0; e < 2; ++e) static_cast<int16_t *>(out)[2 * k + e] = sc.tilt_range(k, e);
        };
        add_var(std::move(r));
    }

    // Per-line times, mirror side, detector.
    {
        // Wraps a function of the absolute line number into a one-column per-line variable.
        // Passing through double loses nothing, since a double holds every int32 exactly. A null
        // units pointer leaves the attribute out.
        auto line_var = [&](const char *name, vtype t, const char *long_name, const char *units, auto f) {
            var v = make_var(name, "scan_line_attributes", t, {d_lines});
            v.by_line = true;
            v.attrs = {text_attr("long_name", long_name)};
            if (units) v.attrs.push_back(text_attr("units", units));
            v.fill = per_line(t, 1, [f](int l, int) { return static_cast<double>(f(l)); });
            add_var(std::move(v));
        };
        line_var("year", vtype::int32, "Scan year", "years", [&sc](int l) { return sc.time(l).year; });
        line_var("day", vtype::int32, "Scan day of year", "days", [&sc](int l) { return sc.time(l).day; });
        line_var("msec", vtype::int32, "Scan time, milliseconds of day", "milliseconds",
                 [&sc](int l) { return sc.time(l).msec; });
        line_var("mside", vtype::int8, "Mirror side", nullptr, [&sc](int l) { return sc.mside(l); });
        line_var("detnum", vtype::int8, "Detector number", nullptr, [&sc](int l) { return sc.detnum(l); });
    }

    // Products.
    const int ntypes = static_cast<int>(m.prods.size());
    for (int i = 0; i < ntypes; ++i) {
        const product &pr = m.prods[i];
        var v = make_var(pr.name, "geophysical_data", vtype_of(pr.type), {d_lines, d_pixels});
        // The extra dimension comes last, so the values of one pixel are contiguous. Its length
        // has to equal m.depth[i], because the buffer is sized from dims while the fill function
        // writes depth values per pixel.
        if (pr.extent == third_dim::wavelength_3d) v.dims.push_back(d_wave3d);
        if (pr.extent == third_dim::bands) v.dims.push_back(d_bands);
        v.by_line = v.chunk = true;
        v.attrs.push_back(text_attr("long_name", pr.long_name));
        units_attr(v.attrs, pr.units);
        const bool integer = pr.type != stored_type::float32;
        // The formats differ in more than names: netCDF gets scaling attributes only for integer
        // products, while HDF4 gets slope and intercept for float products too.
        if (nc) {
            if (pr.has_fill) v.attrs.push_back(num_attr("_FillValue", v.type, {pr.fill}));
            if (integer) {
                v.attrs.push_back(num_attr("scale_factor", vtype::float32, {pr.scale}));
                v.attrs.push_back(num_attr("add_offset", vtype::float32, {pr.offset}));
            }
        } else {
            v.attrs.push_back(num_attr("slope", vtype::float32, {pr.scale}));
            v.attrs.push_back(num_attr("intercept", vtype::float32, {pr.offset}));
            if (integer && pr.has_fill) {
                v.attrs.push_back(num_attr("bad_value_scaled", vtype::int16, {pr.fill}));
                // The fill value as it looks after a reader applies the scaling. A fill of -32767
                // with scale 0.01 and offset 1 gives -327.67 + 1 = -326.67.
                v.attrs.push_back(num_attr("bad_value_unscaled", vtype::float32,
                                           {static_cast<float>(pr.fill) * pr.scale + pr.offset}));
            }
        }
        const int depth = m.depth[i];
        const vtype t = v.type;
        // i, depth and t are copied because they are locals of this loop pass; m is a reference
        // and outlives the layout's use. The pixel states were computed once by prepare, so all
        // products of a block share them. Fill functions of different variables run at the same
        // time, so they may write only to their own output.
        v.fill = [&m, i, depth, t](const block *b, void *out) {
            size_t n = 0;
            for (int r = 0; r < b->nlines; ++r) {
                const int l = b->line0 + r;
                for (int p = 0; p < m.P; ++p) {
                    const pixel_state &s = b->st[static_cast<size_t>(r) * m.P + p];
                    // n advances by depth, then pixel, then line, which is the order of dims. With
                    // P = 1000 and depth 5, row 2, pixel 3, k = 4 is element (2 * 1000 + 3) * 5 +
                    // 4 = 10019.
                    for (int k = 0; k < depth; ++k) put(t, out, n++, m.stored(i, s, l, p, k));
                }
            }
        };
        add_var(std::move(v));
    }

    // Quality flags.
    {
        var v = make_var("l2_flags", "geophysical_data", vtype::int32, {d_lines, d_pixels});
        v.by_line = v.chunk = true;
        v.attrs.push_back(text_attr("long_name", "Level-2 Processing Flags"));
        if (nc) {
            std::vector<double> masks;
            std::string meanings;
            for (int b = 0; b < flag_count; ++b) {
                // The detour through int32_t matters for bit 31 only: its mask becomes
                // -2147483648, which an int32 attribute can hold, whereas 2147483648 would not
                // fit.
                masks.push_back(static_cast<double>(static_cast<int32_t>(1u << b)));
                // Names are joined by single spaces and matched to flag_masks by position, so a
                // flag name must not contain a space.
                meanings += (b ? " " : "") + std::string(flag_names[b]);
            }
            v.attrs.push_back(num_attr("flag_masks", vtype::int32, masks));
            v.attrs.push_back(text_attr("flag_meanings", meanings));
        } else {
            for (int b = 0; b < flag_count; ++b) {
                char name[16];
                // HDF4 gets one attribute per flag, numbered from 1: bit 0 is "f01_name" and bit 9
                // is "f10_name".
                std::snprintf(name, sizeof name, "f%02d_name", b + 1);
                v.attrs.push_back(text_attr(name, flag_names[b]));
            }
        }
        v.fill = [](const block *b, void *out) {
            // The variable is declared int32 but the flags are uint32_t; the bits are copied
            // unchanged, so a set bit 31 reads as a negative number.
            std::memcpy(out, b->flags.data(), b->flags.size() * sizeof(uint32_t));
        };
        add_var(std::move(v));
    }

    // Auxiliary line data.
    {
        // width is the number of values written per line and must equal the length of dimension d,
        // from which the buffer is sized.
        auto aux = [&](const char *name, vtype t, int d, int width, const char *long_name, auto f) {
            var v = make_var(name, "geophysical_data", t, {d_lines, d});
            v.by_line = v.chunk = true;
            v.attrs = {text_attr("long_name", long_name)};
            v.fill = per_line(t, width, [f](int l, int j) { return static_cast<double>(f(l, j)); });
            add_var(std::move(v));
        };
        aux("eng_qual", vtype::int8, d_qual, 4, "Engineering data-out-of-range flags",
            [&sc](int l, int j) { return sc.eng_qual(l, j); });
        aux("s_flags", vtype::int8, d_qual, 4, "Scan-line flags",
            [&sc](int l, int j) { return sc.s_flags(l, j); });
        aux("nflag", vtype::int32, d_nflag, 8, "Navigation flags",
            [&sc](int l, int j) { return sc.nflag(l, j); });
        aux("pixnum", vtype::int32, d_pixels, P, "Pixel number",
            [&sc](int l, int p) { return sc.pixnum(l, p); });
    }

    // Geolocation.
    if (o.geo != geolocation::navigation) {
        // The column count chosen here must agree with ncols in prepare, which sizes the lat and
        // lon arrays that are copied out whole below.
        const int d_cols = o.geo == geolocation::full ? d_pixels : d_cntl;
        auto ll = [&](const char *name, const char *long_name, const char *units, double lo, double hi,
                      bool lat) {
            var v = make_var(name, "navigation_data", vtype::float32, {d_lines, d_cols});
            v.by_line = v.chunk = true;
            v.attrs = {text_attr("long_name", long_name), text_attr("units", units),
                       num_attr("valid_min", vtype::float32, {lo}),
                       num_attr("valid_max", vtype::float32, {hi})};
            v.fill = [lat](const block *b, void *out) {
                const std::vector<float> &src = lat ? b->lat : b->lon;
                std::memcpy(out, src.data(), src.size() * sizeof(float));
            };
            add_var(std::move(v));
        };
        ll("longitude", "Longitude", "degrees_east", -180, 180, false);
        ll("latitude", "Latitude", "degrees_north", -90, 90, true);
        if (o.geo == geolocation::control) {
            // The stored pixel numbers start at 1; prepare subtracts 1 before locating them.
            var v = make_var("cntl_pt_cols", "navigation_data", vtype::int32, {d_cntl});
            v.attrs = {text_attr("long_name", "Pixel numbers of the control points")};
            v.fill = [&m](const block *, void *out) {
                std::memcpy(out, m.cntl.data(), m.cntl.size() * sizeof(int32_t));
            };
            add_var(std::move(v));
        }
    } else {
        // In navigation mode no per-pixel positions are written, only the per-line records from
        // m.nav, indexed by absolute line. member selects the array within the record, and width
        // must be the product of the dimensions after the first, so the 3 by 3 sen_mat uses 9.
        auto nv = [&](const char *name, const char *long_name, const char *units, std::vector<int> dims,
                      int width, auto member) {
            var v = make_var(name, "navigation_data", vtype::float32, std::move(dims));
            v.by_line = true;
            v.chunk = v.dims.size() > 2;  // "sen_mat"
            v.attrs = {text_attr("long_name", long_name)};
            if (units) v.attrs.push_back(text_attr("units", units));
            v.fill = per_line(vtype::float32, width, [&m, member](int l, int j) {
                return static_cast<double>((m.nav[l].*member)[j]);
            });
            add_var(std::move(v));
        };
        nv("orb_vec", "Orbit position vector at scan-line time", "km", {d_lines, d_vec}, 3,
           &nav_record::orb_vec);
        nv("sen_mat", "Sensor orientation matrix", nullptr, {d_lines, d_vec, d_vec}, 9, &nav_record::sen_mat);
        nv("scan_ell", "Scan-track coefficients: centre pixel number, degrees per pixel", nullptr,
           {d_lines, d_ell}, 6, &nav_record::scan_ell);
        nv("sun_ref", "Sun unit vector in Earth-fixed coordinates", nullptr, {d_lines, d_vec}, 3,
           &nav_record::sun_ref);
        nv("att_ang", "Attitude angles: roll, pitch, yaw", "degrees", {d_lines, d_vec}, 3,
           &nav_record::att_ang);
    }
    // Enforces one rule whatever the sections above asked for: only per-line variables with two or
    // more dimensions are chunked. One-dimensional ones such as year are not.
    for (var &v : lay.vars) v.chunk = v.chunk && v.by_line && v.dims.size() >= 2;

    // Granule metadata.
    const line_time t0 = sc.time(0), t1 = sc.time(L - 1);
    auto f32 = [](const std::string &n, double v) { return num_attr(n, vtype::float32, {v}); };
    auto i32 = [](const std::string &n, double v) { return num_attr(n, vtype::int32, {v}); };
    std::vector<attr> &ga = lay.globals;
    if (nc) {
        ga = {text_attr("title", g.title),
              text_attr("instrument", g.instrument),
              text_attr("platform", g.mission),
              text_attr("project", g.data_center),
              text_attr("processing_level", "L2"),
              text_attr("cdm_data_type", "swath"),
              i32("orbit_number", g.orbit),
              text_attr("time_coverage_start", sc.iso_time(0)),
              text_attr("time_coverage_end", sc.iso_time(L - 1)),
              text_attr("equatorCrossingDateTime", g.node_crossing_iso),
              text_attr("startDirection", g.start_node),
              text_attr("endDirection", g.end_node),
              f32("equatorCrossingLongitude", g.node_lon),
              f32("northernmost_latitude", g.north),
              f32("southernmost_latitude", g.south),
              f32("westernmost_longitude", g.west),
              f32("easternmost_longitude", g.east),
              f32("start_center_latitude", g.start_centre_lat),
              f32("start_center_longitude", g.start_centre_lon),
              f32("end_center_latitude", g.end_centre_lat),
              f32("end_center_longitude", g.end_centre_lon)};
        // The input file list goes into a group attribute here, whereas HDF4 keeps it among the
        // globals as "Input Files".
        lay.group_attrs = {{"processing_control", text_attr("software_name", "l2swath sample")},
                           {"processing_control", text_attr("software_version", "1")},
                           {"processing_control", text_attr("input_sources", g.input_files)}};
    } else {
        auto i16 = [](const std::string &n, double v) { return num_attr(n, vtype::int16, {v}); };
        ga = {text_attr("Title", g.title),
              text_attr("Sensor Name", g.sensor_name),
              text_attr("Mission", g.mission),
              text_attr("Data Center", g.data_center),
              text_attr("Data Type", g.data_type),
              text_attr("Input Files", g.input_files),
              i32("Orbit Number", g.orbit),
              i32("Number of Scan Lines", L),
              i32("Pixels per Scan Line", P),
              i16("Start Year", t0.year),
              i16("Start Day", t0.day),
              i32("Start Millisec", t0.msec),
              i16("End Year", t1.year),
              i16("End Day", t1.day),
              i32("End Millisec", t1.msec),
              text_attr("Node Crossing Time", g.node_crossing_compact),
              text_attr("Start Node", g.start_node),
              text_attr("End Node", g.end_node),
              f32("Orbit Node Longitude", g.node_lon),
              f32("Northernmost Latitude", g.north),
              f32("Southernmost Latitude", g.south),
              f32("Westernmost Longitude", g.west),
              f32("Easternmost Longitude", g.east),
              f32("Start Center Latitude", g.start_centre_lat),
              f32("Start Center Longitude", g.start_centre_lon),
              f32("End Center Latitude", g.end_centre_lat),
              f32("End Center Longitude", g.end_centre_lon)};
        if (o.geo == geolocation::control) ga.push_back(i32("Number of Pixel Control Points", ncp));
    }
    // From here on the names are the same in both formats, so these are appended after either
    // list. "Flag Percentages" joins them only at the end of write_sample.
    ga.push_back(text_attr("Mission Characteristics", g.mission_characteristics));
    ga.push_back(text_attr("Sensor Characteristics", g.sensor_characteristics));
    ga.push_back(i32("LAC Pixel Start Number", g.pixel_start));
    ga.push_back(i32("LAC Pixel Subsampling", g.pixel_subsampling));
    ga.push_back(i32("Filled Scan Lines", g.filled_scan_lines));
    return lay;
}

namespace {

// Runs f(i) for every i below n on the machine's cores; the first exception is rethrown.
template <class F>
void parallel_for(int n, F f) {
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1. The
    // calling thread counts as one of the workers: with n = 5 on 8 cores, 4 threads are started
    // besides it.
    const int threads = std::min<int>(n, std::max(1u, std::thread::hardware_concurrency()));
    std::atomic<int> next{0};
    std::exception_ptr error;
    std::mutex error_lock;
    auto worker = [&] {
        try {
            // The atomic increment hands each index to exactly one worker, and a worker that
            // finishes early simply takes the next one, so uneven items balance out. Once the
            // counter reaches n, each worker leaves the loop.
            for (int i; (i = next++) < n;) f(i);
        } catch (...) {
            std::lock_guard<std::mutex> g(error_lock);
            if (!error) error = std::current_exception();
            // Pushes the counter to the end so that the other workers stop after their current
            // item instead of working through the rest.
            next = n;
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    // Every thread must be joined before the function returns or throws, because the workers use
    // next, error and f from this stack frame. After the joins, error can be read without the
    // lock.
    for (std::thread &t : pool) t.join();
    if (error) std::rethrow_exception(error);
}

// One block of lines, computed and with every per-line variable's values ready to write.
struct prepared {
    block b;
    // One slot per layout variable, whether used or not, so that the same index works here, in
    // lay.vars and in the sink.
    std::vector<std::vector<unsigned char>> bufs;  // by variable; empty for whole variables
    std::vector<int64_t> flag_count;               // pixels of the block with each bit set
};

// Works in two parallel stages. The first computes pixel states, flags and positions line by line;
// the second runs the fill functions, one variable per work item. The second reads what the first
// wrote, so it can start only after the first has finished completely.
prepared prepare(const layout &lay, const scene::impl &m, int line0, int nlines) {
    prepared out;
    block &b = out.b;
    b.line0 = line0;
    b.nlines = nlines;
    const int P = m.P;
    const bool full = m.opt.geo == geolocation::full, control = m.opt.geo == geolocation::control;
    // In navigation mode this is 0, so lat and lon stay empty and the location loop does nothing.
    const size_t ncols = full ? P : control ? m.cntl.size() : 0;
    // All arrays get their final size before the threads start. Each line then writes only its own
    // range of elements, so no locking is needed and nothing is reallocated underneath another
    // thread.
    b.st.resize(static_cast<size_t>(nlines) * P);
    b.flags.resize(b.st.size());
    b.lat.resize(nlines * ncols);
    b.lon.resize(nlines * ncols);
    parallel_for(nlines, [&](int r) {
        const int l = line0 + r;
        for (int p = 0; p < P; ++p) {
            const size_t k = static_cast<size_t>(r) * P + p;
            b.st[k] = m.state(l, p);
            // The flags are derived from the state just stored, so the two statements cannot be
            // swapped.
            b.flags[k] = m.flags(b.st[k], l, p);
        }
        for (size_t c = 0; c < ncols; ++c) {
            // locate takes a pixel index from 0, control points count from 1: a control point of 1
            // becomes pixel 0.
            const geodetic g = m.locate(l, full ? static_cast<int>(c) : m.cntl[c] - 1);
            b.lat[r * ncols + c] = static_cast<float>(g.lat);
            b.lon[r * ncols + c] = static_cast<float>(g.lon);
        }
    });
    out.flag_count.assign(flag_count, 0);
    // The inner loop visits only the set bits: bits &= bits - 1 clears the lowest one. For f = 10
    // (binary 1010) it counts bit 1, leaves 8, counts bit 3 and stops. No bit at or above
    // flag_count may be set, since the bit number indexes the array.
    for (uint32_t f : b.flags)
        for (uint32_t bits = f; bits; bits &= bits - 1) ++out.flag_count[__builtin_ctz(bits)];

    std::vector<int> line_vars;
    for (size_t i = 0; i < lay.vars.size(); ++i)
        if (lay.vars[i].by_line) line_vars.push_back(static_cast<int>(i));
    out.bufs.resize(lay.vars.size());
    parallel_for(static_cast<int>(line_vars.size()), [&](int j) {
        const var &v = lay.vars[line_vars[j]];
        size_t n = static_cast<size_t>(nlines) * vtype_size(v.type);
        // Starts at 1 because the first dimension is the full line count, for which nlines stands
        // in here. An int16 product with 1000 pixels per line needs 16 * 2 * 1000 = 32000 bytes
        // for a block of 16 lines.
        for (size_t d = 1; d < v.dims.size(); ++d) n *= lay.dims[v.dims[d]].len;
        std::vector<unsigned char> &buf = out.bufs[line_vars[j]];
        buf.resize(n);
        v.fill(&b, buf.data());
    });
    return out;
}

}  // namespace

// The order of the sink calls matters: define first, then the whole variables, then the blocks
// from the first line to the last, then the flag statistics, and close at the end. Every sink call
// is made from this thread; only the computing is spread over others.
void write_sample(const std::string &path, const options &opt) {
    const scene sc(opt);
    const scene::impl &m = sc.model();
    const layout lay = build_layout(sc, m);
    std::unique_ptr<sink> out =
        opt.fmt == format::netcdf ? make_netcdf_sink(path, opt) : make_hdf4_sink(path, opt);
    out->define(lay);

    std::vector<unsigned char> buf;
    for (size_t i = 0; i < lay.vars.size(); ++i) {
        const var &v = lay.vars[i];
        if (v.by_line) continue;
        size_t n = vtype_size(v.type);
        for (int d : v.dims) n *= lay.dims[d].len;
        // The buffer is reused between variables, so it is resized and cleared each time; bytes a
        // fill function does not set come out as zero.
        buf.assign(n, 0);
        v.fill(nullptr, buf.data());
        out->write_whole(i, buf.data());
    }

    // Blocks of whole chunks, so that every chunk is compressed once. The next block is
    // computed while the library compresses and writes the current one.
    const int L = m.L;
    // Must be positive, or the block loop would never advance. With L = 100 and 32 lines per chunk
    // the blocks start at 0, 32, 64 and 96, and the last one has only 4 lines.
    const int step = std::min(L, opt.chunk_lines);
    std::vector<int64_t> count(flag_count, 0);
    auto start = [&](int l0) {
        // std::launch::async forces a separate thread; a deferred task would run only inside get()
        // and nothing would overlap. std::async copies its arguments, so std::cref is needed to
        // pass the layout and the scene model by reference.
        return std::async(std::launch::async, prepare, std::cref(lay), std::cref(m), l0,
                          std::min(step, L - l0));
    };
    // Declared after sc and lay, so it is destroyed before them. If a write throws, the destructor
    // of a std::async future waits for the running task, which still uses both.
    std::future<prepared> next = start(0);
    for (int l0 = 0; l0 < L; l0 += step) {
        // Waits for the block and rethrows here any exception raised while it was computed.
        prepared cur = next.get();
        // Started before the current block is written, which is what makes the two overlap. Only
        // one block is computed ahead, so no more than two are held at a time. After the last
        // block nothing is started, and get() is not called again.
        if (l0 + step < L) next = start(l0 + step);
        for (int k = 0; k < flag_count; ++k) count[k] += cur.flag_count[k];
        for (size_t i = 0; i < lay.vars.size(); ++i)
            if (lay.vars[i].by_line) out->write_lines(i, l0, cur.b.nlines, cur.bufs[i].data());
    }

    std::vector<double> pct(flag_count);
    const double total = static_cast<double>(L) * m.P;
    // The share of all pixels with the flag set: 250 out of 1000 gives 25. The percentages can
    // exceed 100 in sum because a pixel may carry several flags. Rounding to float first makes the
    // value match the float32 attribute.
    for (int k = 0; k < flag_count; ++k) pct[k] = static_cast<float>(100.0 * count[k] / total);
    // This attribute depends on every block, so it cannot be part of the layout passed to define
    // and has to be added before close.
    out->put_global(num_attr("Flag Percentages", vtype::float32, pct));
    out->close();
}

}  // namespace l2sample
