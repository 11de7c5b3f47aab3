// l2swath info: what a granule holds, as text or JSON.

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "cli.h"
#include "readL2scan.h"
#include "supervisor.h"

namespace cli {

namespace {

const char *scheme_name(int32_t mode) {
    switch (mode) {
        case L2_GEOLOC_FULL:
            return "full";
        case L2_GEOLOC_CONTROL:
            return "control";
        case L2_GEOLOC_NAVIGATION:
            return "navigation";
    }
    return "unknown";
}

const char *scheme_text(int32_t mode) {
    switch (mode) {
        case L2_GEOLOC_FULL:
            return "full latitude/longitude arrays";
        case L2_GEOLOC_CONTROL:
            return "control points, interpolated";
        case L2_GEOLOC_NAVIGATION:
            return "orbit navigation";
    }
    return "unknown";
}

// Everything info reports of one granule.
struct granule_info {
    granule_desc desc;
    int32_t lines = 0, pixels = 0;
    std::string start, end;
    int32_t orbit = 0;
    int32_t geoloc_mode = 0;
    std::string data_type;
    std::vector<int32_t> values_per_pixel;  // per desc.products
    std::vector<std::string> flag_names;
    struct tilt {
        int16_t flag, first, last;
    };
    std::vector<tilt> tilts;
    bool has_meta = false;
    std::string title, mission, sensor, instrument, data_center, node_time, start_node, end_node;
    float north = NAN, south = NAN, west = NAN, east = NAN;
    float start_lat = NAN, start_lon = NAN, end_lat = NAN, end_lon = NAN, node_lon = NAN;
};

std::string owned(char *text) { return text ? std::string(text) : std::string(); }

// What the reader's open tells of the granule, into gi; false (message kept
// for reader_error) when the reader refuses it.
bool gather(granule_info &gi) {
    claim_process(gi.desc);
    l2prod_struct rec;
    if (!open_checked(gi.desc.path, nullptr, &rec)) {
        check_refusal_fits(gi.desc.path);
        return false;
    }
    gi.lines = rec.n_lines;
    gi.pixels = rec.n_pixels;
    gi.start = iso_time(rec.start_year, rec.start_day, rec.start_msec);
    gi.end = iso_time(rec.end_year, rec.end_day, rec.end_msec);
    gi.orbit = rec.orbit;
    gi.geoloc_mode = rec.geoloc_mode;
    gi.data_type.assign(rec.data_type, strnlen(rec.data_type, L2_DATA_TYPE_LEN));
    for (const auto &p : gi.desc.products) {
        int32_t i = findprod(&rec, p.name.c_str());
        gi.values_per_pixel.push_back(i >= 0 ? rec.values_per_pixel[i] : 0);
    }
    if (rec.flag_names) gi.flag_names = split_names(rec.flag_names);
    for (int32_t k = 0; k < rec.n_tilts && k < L2_MAX_TILTS; ++k)
        gi.tilts.push_back({rec.tilt_flags[k], rec.tilt_ranges[0][k], rec.tilt_ranges[1][k]});
    if (gi.desc.has_title) {
        granule_meta_struct meta;
        std::memset(&meta, 0, sizeof meta);
        meta.north_latitude = meta.south_latitude = meta.west_longitude = meta.east_longitude = NAN;
        meta.start_center_latitude = meta.start_center_longitude = NAN;
        meta.end_center_latitude = meta.end_center_longitude = meta.node_longitude = NAN;
        const int32_t before = l2_set_error_mode(L2_ERRORS_RETURN);
        const bool read = readL2meta(&meta, rec.file_index) == 0;
        l2_set_error_mode(before);
        if (!read) {
            freeL2meta(&meta);
            closeL2(&rec, rec.file_index);
            freeL2(&rec);
            return false;
        }
        gi.has_meta = true;
        gi.title = owned(meta.title);
        gi.mission = owned(meta.mission);
        gi.sensor = owned(meta.sensor_name);
        gi.instrument = owned(meta.instrument_name);
        gi.data_center = owned(meta.data_center);
        gi.node_time = owned(meta.node_crossing_time);
        gi.start_node = owned(meta.start_node);
        gi.end_node = owned(meta.end_node);
        gi.north = meta.north_latitude;
        gi.south = meta.south_latitude;
        gi.west = meta.west_longitude;
        gi.east = meta.east_longitude;
        gi.start_lat = meta.start_center_latitude;
        gi.start_lon = meta.start_center_longitude;
        gi.end_lat = meta.end_center_latitude;
        gi.end_lon = meta.end_center_longitude;
        gi.node_lon = meta.node_longitude;
        freeL2meta(&meta);
    }
    const int32_t before = l2_set_error_mode(L2_ERRORS_RETURN);
    closeL2(&rec, rec.file_index);
    freeL2(&rec);
    l2_set_error_mode(before);
    return true;
}

std::string dims_text(const product_desc &p) {
    std::string s;
    for (int k = 0; k < p.rank && k < 3; ++k) s += (k ? "x" : "") + std::to_string(p.dims[k]);
    return s;
}

std::string ints_text(const std::vector<int32_t> &v, const char *sep) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + std::to_string(v[i]);
    return s;
}

std::string or_dash(const std::string &s) { return s.empty() ? "-" : s; }

std::string number_text(double v) {
    if (std::isnan(v)) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

void print_text(const granule_info &gi, std::FILE *out) {
    const granule_desc &d = gi.desc;
    std::fprintf(out, "%s\n", d.path.c_str());
    std::fprintf(out, "  format:       %s\n", d.format == file_format::hdf4 ? "HDF4" : "netCDF4");
    std::fprintf(out, "  size:         %d lines x %d pixels\n", gi.lines, gi.pixels);
    std::fprintf(out, "  time:         %s to %s\n", gi.start.c_str(), gi.end.c_str());
    std::fprintf(out, "  orbit:        %d\n", gi.orbit);
    std::fprintf(out, "  geolocation:  %s (%s)\n", scheme_name(gi.geoloc_mode), scheme_text(gi.geoloc_mode));
    if (!gi.data_type.empty()) std::fprintf(out, "  data type:    %s\n", gi.data_type.c_str());

    size_t wname = 4, wunits = 5, wdims = 4;
    for (const auto &p : d.products) {
        wname = std::max(wname, p.name.size());
        wunits = std::max(wunits, p.has_units ? p.units.size() : 1);
        wdims = std::max(wdims, dims_text(p).size());
    }
    std::fprintf(out, "  products:     %zu\n", d.products.size());
    if (!d.products.empty())
        std::fprintf(out, "    %-*s  %-7s  %-*s  %-12s  %-12s  %-8s  %-6s  %-*s  %s\n", int(wname), "name",
                     "type", int(wdims), "dims", "scale", "offset", "fill", "values", int(wunits), "units",
                     "wavelengths");
    for (size_t i = 0; i < d.products.size(); ++i) {
        const auto &p = d.products[i];
        std::fprintf(out, "    %-*s  %-7s  %-*s  %-12s  %-12s  %-8s  %-6d  %-*s  %s\n", int(wname),
                     p.name.c_str(), type_name(d.format, p.stored_type).c_str(), int(wdims),
                     dims_text(p).c_str(), number_text(p.scale).c_str(), number_text(p.offset).c_str(),
                     p.has_fill ? number_text(p.fill).c_str() : "-", gi.values_per_pixel[i], int(wunits),
                     p.has_units ? p.units.c_str() : "-", or_dash(ints_text(p.wavelengths, ",")).c_str());
    }
    std::fprintf(out, "  flags:        %zu\n", gi.flag_names.size());
    for (size_t k = 0; k < gi.flag_names.size(); ++k) {
        // Four to a row, in columns.
        bool row_end = k % 4 == 3 || k + 1 == gi.flag_names.size();
        std::fprintf(out, "%s%2zu %-*s", k % 4 == 0 ? "    " : "  ", k, row_end ? 0 : 12,
                     gi.flag_names[k].c_str());
        if (row_end) std::fprintf(out, "\n");
    }
    std::fprintf(out, "  tilts:        %zu\n", gi.tilts.size());
    for (size_t k = 0; k < gi.tilts.size(); ++k)
        std::fprintf(out, "    %zu: flag %d, lines %d to %d\n", k, gi.tilts[k].flag, gi.tilts[k].first,
                     gi.tilts[k].last);
    if (!gi.has_meta) {
        std::fprintf(out, "  metadata:     none (no title attribute)\n");
        return;
    }
    std::fprintf(out, "  title:        %s\n", or_dash(gi.title).c_str());
    std::fprintf(out, "  mission:      %s\n", or_dash(gi.mission).c_str());
    std::fprintf(out, "  sensor:       %s\n", or_dash(gi.sensor).c_str());
    std::fprintf(out, "  instrument:   %s\n", or_dash(gi.instrument).c_str());
    std::fprintf(out, "  data centre:  %s\n", or_dash(gi.data_center).c_str());
    std::fprintf(out, "  bounds:       latitude %s to %s, longitude %s to %s\n",
                 number_text(gi.south).c_str(), number_text(gi.north).c_str(), number_text(gi.west).c_str(),
                 number_text(gi.east).c_str());
    std::fprintf(out, "  start centre: %s, %s\n", number_text(gi.start_lat).c_str(),
                 number_text(gi.start_lon).c_str());
    std::fprintf(out, "  end centre:   %s, %s\n", number_text(gi.end_lat).c_str(),
                 number_text(gi.end_lon).c_str());
    std::fprintf(out, "  node:         %s, longitude %s, start %s, end %s\n", or_dash(gi.node_time).c_str(),
                 number_text(gi.node_lon).c_str(), or_dash(gi.start_node).c_str(),
                 or_dash(gi.end_node).c_str());
}

std::string json_text_or_null(const std::string &s) { return s.empty() ? "null" : json_string(s); }

std::string json_of(const granule_info &gi) {
    const granule_desc &d = gi.desc;
    std::string o = "  {\n";
    auto field = [&o](const char *key, const std::string &value, bool comma = true) {
        o += "    " + json_string(key) + ": " + value + (comma ? ",\n" : "\n");
    };
    field("file", json_string(d.path));
    field("format", json_string(d.format == file_format::hdf4 ? "HDF4" : "netCDF4"));
    field("lines", std::to_string(gi.lines));
    field("pixels", std::to_string(gi.pixels));
    field("time_start", json_string(gi.start));
    field("time_end", json_string(gi.end));
    field("orbit", std::to_string(gi.orbit));
    field("geolocation", json_string(scheme_name(gi.geoloc_mode)));
    field("data_type", json_text_or_null(gi.data_type));
    std::string prods = "[";
    for (size_t i = 0; i < d.products.size(); ++i) {
        const auto &p = d.products[i];
        std::string dims;
        for (int k = 0; k < p.rank && k < 3; ++k) dims += (k ? ", " : "") + std::to_string(p.dims[k]);
        prods += std::string(i ? "," : "") + "\n      {\"name\": " + json_string(p.name) +
                 ", \"type\": " + json_string(type_name(d.format, p.stored_type)) + ", \"dims\": [" + dims +
                 "], \"scale\": " + json_number(p.scale) + ", \"offset\": " + json_number(p.offset) +
                 ", \"fill\": " + (p.has_fill ? json_number(p.fill) : "null") +
                 ", \"units\": " + (p.has_units ? json_string(p.units) : "null") +
                 ", \"values_per_pixel\": " + std::to_string(gi.values_per_pixel[i]) +
                 ", \"wavelengths\": [" + ints_text(p.wavelengths, ", ") + "]}";
    }
    field("products", prods + (d.products.empty() ? "]" : "\n    ]"));
    std::string flags = "[";
    for (size_t k = 0; k < gi.flag_names.size(); ++k)
        flags += std::string(k ? ", " : "") + "{\"bit\": " + std::to_string(k) +
                 ", \"name\": " + json_string(gi.flag_names[k]) + "}";
    field("flags", flags + "]");
    std::string tilts = "[";
    for (size_t k = 0; k < gi.tilts.size(); ++k)
        tilts += std::string(k ? ", " : "") + "{\"flag\": " + std::to_string(gi.tilts[k].flag) +
                 ", \"lines\": [" + std::to_string(gi.tilts[k].first) + ", " +
                 std::to_string(gi.tilts[k].last) + "]}";
    field("tilts", tilts + "]");
    if (!gi.has_meta) {
        field("metadata", "null", false);
    } else {
        std::string m = "{\n";
        auto mfield = [&m](const char *key, const std::string &value, bool comma = true) {
            m += "      " + json_string(key) + ": " + value + (comma ? ",\n" : "\n");
        };
        mfield("title", json_text_or_null(gi.title));
        mfield("mission", json_text_or_null(gi.mission));
        mfield("sensor", json_text_or_null(gi.sensor));
        mfield("instrument", json_text_or_null(gi.instrument));
        mfield("data_center", json_text_or_null(gi.data_center));
        mfield("north_latitude", json_number(gi.north));
        mfield("south_latitude", json_number(gi.south));
        mfield("west_longitude", json_number(gi.west));
        mfield("east_longitude", json_number(gi.east));
        mfield("start_center_latitude", json_number(gi.start_lat));
        mfield("start_center_longitude", json_number(gi.start_lon));
        mfield("end_center_latitude", json_number(gi.end_lat));
        mfield("end_center_longitude", json_number(gi.end_lon));
        mfield("node_crossing_time", json_text_or_null(gi.node_time));
        mfield("node_longitude", json_number(gi.node_lon));
        mfield("start_node", json_text_or_null(gi.start_node));
        mfield("end_node", json_text_or_null(gi.end_node), false);
        field("metadata", m + "    }", false);
    }
    return o + "  }";
}

std::string text_of(const granule_info &gi) {
    char *buf = nullptr;
    size_t len = 0;
    std::FILE *out = open_memstream(&buf, &len);
    if (!out) throw file_error(std::string("l2swath: out of memory: ") + std::strerror(errno));
    print_text(gi, out);
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    return text;
}

}  // namespace

int cmd_info(int argc, char **argv) {
    std::vector<option_spec> specs = {{nullptr, "--json", false}};
    add_supervisor_options(specs);
    parsed_args a = parse_args(argc, argv, specs);
    if (a.positional.empty()) throw usage_error("no FILE given");
    const bool json = a.has("--json");
    const supervisor_options so = supervisor_options_of(a);
    const granule_job job = [&](size_t, const std::string &path) {
        granule_info gi;
        gi.desc = describe_granule(path);
        if (!gather(gi))
            return granule_result{granule_result::failed, "l2swath: " + path + ": " + reader_error()};
        return granule_result{granule_result::done, json ? json_of(gi) : text_of(gi)};
    };
    bool printed = false;
    if (json) std::printf("[\n");
    const result_sink sink = [&](size_t, const std::string &payload) {
        if (printed) std::fputs(json ? ",\n" : "\n", stdout);
        std::fputs(payload.c_str(), stdout);
        printed = true;
    };
    const size_t failed = supervise(a.positional, so, job, sink);
    if (json) std::printf(printed ? "\n]\n" : "]\n");
    return failed ? EXIT_FILE : EXIT_OK;
}

}  // namespace cli
