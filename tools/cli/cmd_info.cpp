// l2swath info: what a granule holds, as text or JSON.

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "cli.h"
#include "dataset_access.h"
#include "readL2scan.h"
#include "supervisor.h"

namespace cli {

namespace {

// The word used in both the text and the JSON report, so changing one alters the JSON output as
// well. A mode outside the three cases gives "unknown".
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

// The longer wording, which print_text puts in brackets after scheme_name. JSON does not carry it.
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
    // gather pushes one entry for each product in the same order, with 0 for a product the reader
    // does not find. Both renderers index this list and desc.products with the same i, so the two
    // must stay equally long.
    std::vector<int32_t> values_per_pixel;  // per desc.products
    std::vector<std::string> flag_names;
    struct tilt {
        int16_t flag, first, last;
    };
    // The tilt's flag with its first and last line, copied out of the reader's record before that
    // is freed.
    std::vector<tilt> tilts;
    // Stays false when the granule has no title attribute. The strings and floats below then keep
    // their defaults, and the renderers report no metadata at all.
    bool has_meta = false;
    std::string title, mission, sensor, instrument, data_center, node_time, start_node, end_node;
    // NaN stands for a value that was not found. The text report shows it as a dash.
    float north = NAN, south = NAN, west = NAN, east = NAN;
    float start_lat = NAN, start_lon = NAN, end_lat = NAN, end_lon = NAN, node_lon = NAN;
};

// Makes a copy and leaves the original with its holder, so the caller must still free the
// metadata. A null pointer becomes an empty string, which later shows as a dash in text or null in
// JSON.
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
    // The length is bounded because the field may fill its array without leaving a terminator.
    gi.data_type.assign(rec.data_type, strnlen(rec.data_type, L2_DATA_TYPE_LEN));
    for (const auto &p : gi.desc.products) {
        // The products come from the tool's own description, so the reader may not know one of
        // them. A negative index then gives 0 and keeps the list aligned with desc.products.
        int32_t i = findprod(&rec, p.name.c_str());
        gi.values_per_pixel.push_back(i >= 0 ? rec.values_per_pixel[i] : 0);
    }
    if (rec.flag_names) gi.flag_names = split_names(rec.flag_names);
    // The count is held to L2_MAX_TILTS as well, so that a larger n_tilts cannot run past the
    // record's arrays. Row 0 of tilt_ranges has the first lines and row 1 the last ones.
    for (int32_t k = 0; k < rec.n_tilts && k < L2_MAX_TILTS; ++k)
        gi.tilts.push_back({rec.tilt_flags[k], rec.tilt_ranges[0][k], rec.tilt_ranges[1][k]});
    if (gi.desc.has_title) {
        granule_meta_struct meta;
        // Zeroing makes the text pointers null, so owned and freeL2meta do not meet uninitialised
        // pointers if the read fills in just some of them. The floats are then set to NaN, since 0
        // would pass for a real latitude or longitude.
        std::memset(&meta, 0, sizeof meta);
        meta.north_latitude = meta.south_latitude = meta.west_longitude = meta.east_longitude = NAN;
        meta.start_center_latitude = meta.start_center_longitude = NAN;
        meta.end_center_latitude = meta.end_center_longitude = meta.node_longitude = NAN;
        // Read errors must come back as a status here, so that this function can free what it
        // holds and return false. The former mode is put back straight after the call, whether or
        // not it succeeded.
        const int32_t before = l2_set_error_mode(L2_ERRORS_RETURN);
        const bool read = readL2meta(&meta, rec.file_index) == 0;
        l2_set_error_mode(before);
        if (!read) {
            // The read may have stopped halfway, so whatever it did allocate is released along
            // with the open record.
            freeL2meta(&meta);
            closeL2(&rec, rec.file_index);
            freeL2(&rec);
            return false;
        }
        // Set after the read has succeeded, so a true value means the fields below were copied
        // from a complete read.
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
        // Comes after the last copy, because the text pointers in meta are not to be used once
        // this has run.
        freeL2meta(&meta);
    }
    // The status of the close is not looked at: everything wanted has been copied by now, and
    // trouble in closing does not turn the result into a failure.
    const int32_t before = l2_set_error_mode(L2_ERRORS_RETURN);
    closeL2(&rec, rec.file_index);
    freeL2(&rec);
    l2_set_error_mode(before);
    return true;
}

// Joins at most three dimensions, such as "2030x1354x10". A rank of 0 gives an empty string.
std::string dims_text(const product_desc &p) {
    std::string s;
    for (int k = 0; k < p.rank && k < 3; ++k) s += (k ? "x" : "") + std::to_string(p.dims[k]);
    return s;
}

// Puts the separator before each number but the first, so 443 and 555 with ", " give "443, 555"
// and an empty list gives an empty string.
std::string ints_text(const std::vector<int32_t> &v, const char *sep) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + std::to_string(v[i]);
    return s;
}

std::string or_dash(const std::string &s) { return s.empty() ? "-" : s; }

// For the text report: %g keeps six significant digits, so 0.0001234567 shows as 0.000123457. The
// JSON report uses json_number for its numbers instead.
std::string number_text(double v) {
    if (std::isnan(v)) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// An attribute's value; a NaN fill is a value too.
std::string attr_text(double v) { return std::isnan(v) ? "nan" : number_text(v); }

// Long lists keep their ends: "412, 443, … 865 (10)".
std::string wavelengths_text(const std::vector<int32_t> &w) {
    constexpr size_t SHOWN_WHOLE = 4;
    // Also catches the empty list, which becomes a dash. The line below needs elements to index,
    // and with more than four values the two first ones and the last one are distinct entries.
    if (w.size() <= SHOWN_WHOLE) return or_dash(ints_text(w, ", "));
    return std::to_string(w[0]) + ", " + std::to_string(w[1]) + ", \u2026 " + std::to_string(w.back()) +
           " (" + std::to_string(w.size()) + ")";
}

bool is_float(const granule_desc &d, const product_desc &p) {
    // Type codes differ between the two file formats, so the stored type is first normalised to
    // the common DS_ codes. One comparison then serves both.
    const int32_t fftype = d.format == file_format::hdf4 ? DS_FMT_HDF4 : DS_FMT_NETCDF4;
    const int32_t t = normTypeDS(fftype, p.stored_type);
    return t == DS_FLOAT32 || t == DS_FLOAT64;
}

// Whether the reader applies the product's attribute `name` to the values.
bool applied(const granule_desc &d, const product_desc &p, const std::string &name) {
    // Floating-point products, and those marked as not convertible, are passed through by the
    // reader, so none of their attributes count as applied.
    if (is_float(d, p) || !p.convertible) return false;
    if (d.format == file_format::hdf4)
        return name == "slope" || name == "intercept" || name == "bad_value_scaled";
    // The offset counts as applied just when the product also has a scale_factor. A product with
    // add_offset alone has it listed among the attributes the reader leaves out.
    if (name == "add_offset") {
        for (const auto &a : p.attrs)
            if (a.name == "scale_factor") return true;
        return false;
    }
    return name == "scale_factor" || name == "_FillValue";
}

// Values that the tool, not the reader, treats as missing.
bool tool_missing(const granule_desc &d, const product_desc &p, const std::string &name) {
    // This holds for floating-point products, for which applied gives false, so an attribute
    // cannot be both applied by the reader and handled by the tool.
    return is_float(d, p) && (name == "_FillValue" || name == "missing_value");
}

std::string storage_text(const product_desc &p) {
    std::string s = p.chunks.empty() ? "contiguous" : "chunks " + ints_text(p.chunks, "x");
    return s + (p.compression.empty() ? "" : ", " + p.compression);
}

// Shows the range in stored units, with a dash for a bound that the file does not give. Without
// either bound the text is empty, and details_text leaves the part out.
std::string valid_text(const product_desc &p) {
    if (!p.has_valid_min && !p.has_valid_max) return "";
    std::string s = "valid range " + (p.has_valid_min ? number_text(p.valid_min) : "-") + " to " +
                    (p.has_valid_max ? number_text(p.valid_max) : "-");
    // With a scale of 1 and an offset of 0 the stored and the read values are the same, so a
    // second range would merely repeat the first.
    if (p.scale == 1 && p.offset == 0) return s;
    float lo, hi;
    valid_range_of(p, lo, hi);
    return s + " (stored; " + number_text(lo) + " to " + number_text(hi) + " as read)";
}

// The line under a product of the table: what it is, how it is stored, and
// the file's attributes that the table's columns do not show as applied.
std::string details_text(const granule_desc &d, const product_desc &p) {
    std::vector<std::string> parts;
    if (!p.long_name.empty()) parts.push_back("\"" + p.long_name + "\"");
    // Gathered apart from the other parts, so that they end up in a single phrase at the end of
    // the line.
    std::vector<std::string> unused;
    for (const auto &a : p.attrs) {
        // An attribute that the reader applies matches neither branch and is left out here, while
        // _FillValue is shortened to "fill" in the first one.
        if (tool_missing(d, p, a.name))
            parts.push_back((a.name == "_FillValue" ? std::string("fill") : a.name) + " " +
                            attr_text(a.value) + " (treated as missing by l2swath)");
        else if (!applied(d, p, a.name))
            unused.push_back(a.name + " " + attr_text(a.value));
    }
    const std::string valid = valid_text(p);
    if (!valid.empty()) parts.push_back(valid);
    // Added for every product, so the line under a table row is not blank even when the file has
    // no attributes for it.
    parts.push_back(storage_text(p));
    if (!unused.empty()) parts.push_back("not applied by the reader: " + join(unused, ", "));
    return join(parts, "; ");
}

// The bits of flag k: its "flag_masks" entry, else bit k.
uint32_t flag_word_mask(const granule_desc &d, size_t k) {
    // Positions in flag_bits match those of the flag names, and a list shorter than the names
    // falls back to the bit of the same number.
    if (k < d.flag_bits.size()) return d.flag_bits[k];
    // Shifting a 32-bit value by 32 or more is undefined in C++, so flags from the 33rd on get an
    // empty mask instead.
    return k < 32 ? 1u << k : 0;
}

// The one bit of flag k, -1 for a mask of none or several bits.
int flag_bit(const granule_desc &d, size_t k) {
    const uint32_t m = flag_word_mask(d, k);
    // Clearing the lowest set bit leaves 0 when there was just one: 8 & 7 is 0, while 6 & 5 is 4,
    // so a mask of 6 has several bits and gives -1.
    if (m == 0 || (m & (m - 1)) != 0) return -1;
    // The search ends because exactly one bit is known to be set here. A mask of 8 gives 3.
    int b = 0;
    while (!(m & (1u << b))) ++b;
    return b;
}

std::string flag_bit_json(const granule_desc &d, size_t k) {
    const int b = flag_bit(d, k);
    // The flag's JSON entry also carries the whole mask, so a flag of several bits is still fully
    // described when its bit is null.
    return b < 0 ? "null" : std::to_string(b);
}

// A mask of several bits shows as hexadecimal.
std::string flag_bit_text(const granule_desc &d, size_t k) {
    const int b = flag_bit(d, k);
    if (b >= 0) return std::to_string(b);
    char buf[16];
    // An empty mask takes this path as well and shows as 0x0. The longest result, "0x" with eight
    // digits, fits the buffer.
    std::snprintf(buf, sizeof buf, "0x%x", flag_word_mask(d, k));
    return buf;
}

void print_text(const granule_info &gi, std::FILE *out) {
    const granule_desc &d = gi.desc;
    std::fprintf(out, "%s\n", d.path.c_str());
    std::fprintf(out, "  format:       %s\n", d.format == file_format::hdf4 ? "HDF4" : "netCDF4");
    std::fprintf(out, "  size:         %d lines x %d pixels\n", gi.lines, gi.pixels);
    std::fprintf(out, "  time:         %s to %s\n", gi.start.c_str(), gi.end.c_str());
    std::fprintf(out, "  orbit:        %s\n", d.has_orbit ? std::to_string(gi.orbit).c_str() : "-");
    std::fprintf(out, "  geolocation:  %s (%s)\n", scheme_name(gi.geoloc_mode), scheme_text(gi.geoloc_mode));
    if (!gi.data_type.empty()) std::fprintf(out, "  data type:    %s\n", gi.data_type.c_str());

    // The starting widths are the lengths of the headings "name", "units" and "dims". The loop
    // widens them to the longest entry, so heading and rows line up, and a product without units
    // counts as one character for its dash.
    size_t wname = 4, wunits = 5, wdims = 4;
    for (const auto &p : d.products) {
        wname = std::max(wname, p.name.size());
        wunits = std::max(wunits, p.has_units ? p.units.size() : 1);
        wdims = std::max(wdims, dims_text(p).size());
    }
    std::fprintf(out, "  products:     %zu\n", d.products.size());
    // The same widths and gaps as in the row format further down, so a column changed in one must
    // be changed in the other. The casts are needed because a * width is read as an int.
    if (!d.products.empty())
        std::fprintf(out, "    %-*s  %-7s  %-*s  %-12s  %-12s  %-8s  %-6s  %-*s  %s\n", int(wname), "name",
                     "type", int(wdims), "dims", "scale", "offset", "fill", "values", int(wunits), "units",
                     "wavelengths");
    for (size_t i = 0; i < d.products.size(); ++i) {
        const auto &p = d.products[i];
        // Scale, offset and fill as the reader applies them: floats pass through.
        const bool passed = is_float(d, p) || !p.convertible;
        // The strings made here are temporaries that last until the call returns, so their c_str
        // pointers are valid while it prints. Scale and offset show as dashes for a product whose
        // values pass through unconverted.
        std::fprintf(out, "    %-*s  %-7s  %-*s  %-12s  %-12s  %-8s  %-6d  %-*s  %s\n", int(wname),
                     p.name.c_str(), type_name(d.format, p.stored_type).c_str(), int(wdims),
                     dims_text(p).c_str(), passed ? "-" : number_text(p.scale).c_str(),
                     passed ? "-" : number_text(p.offset).c_str(),
                     p.has_fill ? number_text(p.fill).c_str() : "-", gi.values_per_pixel[i], int(wunits),
                     p.has_units ? p.units.c_str() : "-", wavelengths_text(p.wavelengths).c_str());
        std::fprintf(out, "      %s\n", details_text(d, p).c_str());
    }
    std::fprintf(out, "  flags:        %zu\n", gi.flag_names.size());
    for (size_t k = 0; k < gi.flag_names.size(); ++k) {
        // Four to a row, in columns.
        bool row_end = k % 4 == 3 || k + 1 == gi.flag_names.size();
        // The last name of a row gets width 0 to avoid trailing blanks. With six flags, rows end
        // at k = 3 and k = 5. The widths are minimums, so a long name or a hexadecimal mask is not
        // cut but pushes the rest along.
        std::fprintf(out, "%s%2s %-*s", k % 4 == 0 ? "    " : "  ", flag_bit_text(d, k).c_str(),
                     row_end ? 0 : 12, gi.flag_names[k].c_str());
        if (row_end) std::fprintf(out, "\n");
    }
    std::fprintf(out, "  tilts:        %zu\n", gi.tilts.size());
    for (size_t k = 0; k < gi.tilts.size(); ++k)
        std::fprintf(out, "    %zu: flag %d, lines %d to %d\n", k, gi.tilts[k].flag, gi.tilts[k].first,
                     gi.tilts[k].last);
    // Nothing may be printed after the metadata without regard to this branch, as it ends the
    // report early.
    if (!gi.has_meta) {
        std::fprintf(out, "  metadata:     none (no title attribute)\n");
        return;
    }
    std::fprintf(out, "  title:        %s\n", or_dash(gi.title).c_str());
    std::fprintf(out, "  mission:      %s\n", or_dash(gi.mission).c_str());
    std::fprintf(out, "  sensor:       %s\n", or_dash(gi.sensor).c_str());
    std::fprintf(out, "  instrument:   %s\n", or_dash(gi.instrument).c_str());
    std::fprintf(out, "  data centre:  %s\n", or_dash(gi.data_center).c_str());
    // Ordered south to north and west to east, unlike the JSON fields, which start with north.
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

// Missing text and empty text both become null, as owned has already merged the two.
std::string json_text_or_null(const std::string &s) { return s.empty() ? "null" : json_string(s); }

std::string json_or_null(bool have, double v) { return have ? json_number(v) : "null"; }

// The product's fields beyond the table's: the tool's missing values, the
// file's own attributes (and whether the reader applies each), its valid
// range as stored, long name, chunks and compression.
std::string json_details(const granule_desc &d, const product_desc &p) {
    std::string missing, attrs;
    for (size_t k = 0; k < p.missing.size(); ++k) missing += (k ? ", " : "") + json_number(p.missing[k]);
    for (size_t k = 0; k < p.attrs.size(); ++k)
        attrs += std::string(k ? ", " : "") + "{\"name\": " + json_string(p.attrs[k].name) +
                 ", \"value\": " + json_number(p.attrs[k].value) +
                 ", \"applied\": " + (applied(d, p, p.attrs[k].name) ? "true" : "false") + "}";
    // Starts with a comma and has no braces of its own, because json_of places it inside the
    // product's object, after the wavelengths. Null chunks mean contiguous storage, as in
    // storage_text.
    return ", \"missing\": [" + missing + "], \"attributes\": [" + attrs +
           "], \"long_name\": " + (p.long_name.empty() ? "null" : json_string(p.long_name)) +
           ", \"valid_min\": " + json_or_null(p.has_valid_min, p.valid_min) +
           ", \"valid_max\": " + json_or_null(p.has_valid_max, p.valid_max) +
           ", \"chunks\": " + (p.chunks.empty() ? "null" : "[" + ints_text(p.chunks, ", ") + "]") +
           ", \"compression\": " + (p.compression.empty() ? "null" : json_string(p.compression));
}

// Builds one object, indented as an element of an array and with no newline at its end. The
// brackets around the objects and the commas between them come from cmd_info.
std::string json_of(const granule_info &gi) {
    const granule_desc &d = gi.desc;
    std::string o = "  {\n";
    // JSON allows no comma after the last member, so the final field passes false. That is
    // "metadata" in both of its forms, and a field added after it would have to take over that
    // role.
    auto field = [&o](const char *key, const std::string &value, bool comma = true) {
        o += "    " + json_string(key) + ": " + value + (comma ? ",\n" : "\n");
    };
    field("file", json_string(d.path));
    field("format", json_string(d.format == file_format::hdf4 ? "HDF4" : "netCDF4"));
    field("lines", std::to_string(gi.lines));
    field("pixels", std::to_string(gi.pixels));
    field("time_start", json_string(gi.start));
    field("time_end", json_string(gi.end));
    field("orbit", d.has_orbit ? std::to_string(gi.orbit) : "null");
    field("geolocation", json_string(scheme_name(gi.geoloc_mode)));
    field("data_type", json_text_or_null(gi.data_type));
    std::string prods = "[";
    for (size_t i = 0; i < d.products.size(); ++i) {
        const auto &p = d.products[i];
        std::string dims;
        for (int k = 0; k < p.rank && k < 3; ++k) dims += (k ? ", " : "") + std::to_string(p.dims[k]);
        // Scale and offset are written even for a product whose values pass through, where the
        // text table has dashes. The "applied" entries of its attributes tell the two cases apart.
        prods += std::string(i ? "," : "") + "\n      {\"name\": " + json_string(p.name) +
                 ", \"type\": " + json_string(type_name(d.format, p.stored_type)) + ", \"dims\": [" + dims +
                 "], \"scale\": " + json_number(p.scale) + ", \"offset\": " + json_number(p.offset) +
                 ", \"fill\": " + (p.has_fill ? json_number(p.fill) : "null") +
                 ", \"units\": " + (p.has_units ? json_string(p.units) : "null") +
                 ", \"values_per_pixel\": " + std::to_string(gi.values_per_pixel[i]) +
                 ", \"wavelengths\": [" + ints_text(p.wavelengths, ", ") + "]" + json_details(d, p) + "}";
    }
    // An empty list closes directly as "[]", while a filled one puts its bracket on a new line.
    field("products", prods + (d.products.empty() ? "]" : "\n    ]"));
    std::string flags = "[";
    for (size_t k = 0; k < gi.flag_names.size(); ++k)
        flags += std::string(k ? ", " : "") + "{\"bit\": " + flag_bit_json(d, k) +
                 ", \"mask\": " + std::to_string(flag_word_mask(d, k)) +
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
        // Works like field but fills the nested object in m, which is handed to field as one
        // finished value.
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
    // Collects the printed report in memory, so that the text form comes back as a string just as
    // the JSON form does.
    std::FILE *out = open_memstream(&buf, &len);
    if (!out) throw file_error(std::string("l2swath: out of memory: ") + std::strerror(errno));
    print_text(gi, out);
    // The buffer and its length are sure to be up to date only after a flush or a close, so this
    // must come before they are read.
    std::fclose(out);
    std::string text(buf, len);
    // The stream leaves its buffer to the caller, who has to free it once the text is copied.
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
    // The job prints nothing itself and returns the rendered granule as its payload, which leaves
    // the output and its separators to the sink.
    const granule_job job = [&](size_t i, const std::string &path) {
        granule_info gi;
        gi.desc = describe_granule(path);
        // The message is built straight after the refusal, while reader_error still has the text
        // that belongs to it.
        if (!gather(gi))
            return granule_result{granule_result::failed, "l2swath: " + path + ": " + reader_error()};
        // Described as the user named it: path may be a short alias, and the
        // rendering escapes what the name holds.
        gi.desc.path = a.positional[i];
        // Either form is a finished string, so the sink needs no knowledge of the granule.
        return granule_result{granule_result::done, json ? json_of(gi) : text_of(gi)};
    };
    // Shared by the sink and the closing bracket: it tells whether a separator or a final newline
    // is due.
    bool printed = false;
    if (json) std::printf("[\n");
    const result_sink sink = [&](size_t, std::string_view payload) {
        // The separator goes before each payload but the first, so a granule that yields none
        // leaves no stray comma. In text form it is a blank line between reports.
        if (printed) std::fputs(json ? ",\n" : "\n", stdout);
        // Written by length, since a string_view need not end in a terminator.
        std::fwrite(payload.data(), 1, payload.size(), stdout);
        printed = true;
    };
    const size_t failed = supervise(a.positional, so, job, sink);
    // A JSON object ends without a newline, so one is added before the bracket. If nothing was
    // printed, the output is still a valid empty array.
    if (json) std::printf(printed ? "\n]\n" : "]\n");
    // One failed granule is enough for the file error status, even if others were reported.
    return failed ? EXIT_FILE : EXIT_OK;
}

}  // namespace cli
