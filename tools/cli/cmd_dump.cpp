// l2swath dump: one row per pixel with its position, flag word and values.
#include <cmath>
#include <string>

#include "cli.h"
#include "supervisor.h"

namespace cli {

namespace {

// Clamps a requested range to [0, size); an empty result is an argument error.
void clamp_range(const std::string &option, index_range &r, int64_t size, const char *what) {
    if (r.last < 0 || r.last > size) r.last = size;
    // Tested after the end is fitted, so a start at or beyond the granule's size fails here too:
    // 2030 >= 2030 for a start of 2030.
    if (r.first >= r.last)
        throw usage_error(option + " selects no " + what + ": the granule has " + std::to_string(size) + " " +
                          what);
}

// Prints the rows of one granule; nothing to hand back.
std::string dump_granule(const std::string &path, const std::vector<std::string> &names, index_range lines,
                         index_range pixels, bool csv, bool valid_range) {
    // The description comes first because product names are resolved against it, and the reader is
    // then prepared for the resolved requests.
    granule_desc g = describe_granule(path);
    std::vector<product_request> req = resolve_products(g, names);
    swath_reader sr(g, prepare_reader(g, req));
    const l2prod_struct &rec = sr.record();
    clamp_range("--lines", lines, rec.n_lines, "lines");
    clamp_range("--pixels", pixels, rec.n_pixels, "pixels");
    // Needs the clamped bounds, so it must follow clamp_range. Both ranges are this function's own
    // copies, and the caller's stay as parsed.
    sr.mark_lines(lines.first, lines.last);

    const char *sep = csv ? "," : " ";
    std::string header =
        csv ? "line,pixel,latitude,longitude,l2_flags" : "line pixel latitude longitude l2_flags";
    for (const auto &c : sr.columns()) header += sep + c.name;
    std::printf("%s\n", header.c_str());
    std::string row;
    for (int64_t r = lines.first; r < lines.last; ++r) {
        bool geo_ok = sr.read(static_cast<int32_t>(r));
        if (!geo_ok)
            std::fprintf(stderr, "l2swath: line %lld: geolocation failed\n", static_cast<long long>(r));
        for (int64_t p = pixels.first; p < pixels.last; ++p) {
            // Room for two 64-bit numbers of at most 20 characters each, two one-character
            // separators and the terminator.
            char buf[96];
            // A line without geolocation still gets its rows, with NaN positions beside its flags
            // and values.
            double lat = geo_ok ? rec.latitude[p] : NAN, lon = geo_ok ? rec.longitude[p] : NAN;
            std::snprintf(buf, sizeof buf, "%lld%s%lld%s", static_cast<long long>(r), sep,
                          static_cast<long long>(p), sep);
            row = buf;
            row += format_value(lat) + sep + format_value(lon) + sep;
            // CSV can leave the field empty between two commas. Separated by spaces, an empty
            // field would shift the later columns, so a dash holds the place.
            if (rec.l2_flags) {
                // Unsigned, so that a word with bit 31 set prints as 2147483648 and not as a
                // negative number.
                row += std::to_string(static_cast<uint32_t>(rec.l2_flags[p]));
            } else if (!csv) {
                row += "-";
            }
            for (const auto &c : sr.columns()) {
                // Fill values, and values outside the valid range when asked, are missing.
                const float v = sr.value(c, static_cast<int32_t>(p));
                const value_kind k = c.kind(v, valid_range);
                row += sep + format_value(k == value_kind::fill || k == value_kind::out_of_range ? NAN : v);
            }
            row += '\n';
            std::fputs(row.c_str(), stdout);
        }
    }
    // The rows have already gone to stdout, so the payload is empty.
    return "";
}

}  // namespace

int cmd_dump(int argc, char **argv) {
    parsed_args a = parse_args(argc, argv,
                               {{"-p", "--products", true},
                                {nullptr, "--lines", true},
                                {nullptr, "--pixels", true},
                                {nullptr, "--csv", false},
                                {nullptr, "--valid-range", false}});
    if (a.positional.size() != 1) throw usage_error(a.positional.empty() ? "no FILE given" : "one FILE only");
    const std::string *plist = a.value("--products");
    if (!plist) throw usage_error("no products given (-p)");
    std::vector<std::string> names = split_names(*plist);
    if (names.empty()) throw usage_error("no products given (-p)");
    // Without the options these keep their defaults. The granule's size is not known yet, so
    // dump_granule fits them to it later.
    index_range lines, pixels;
    if (const std::string *v = a.value("--lines")) lines = parse_range("--lines", *v);
    if (const std::string *v = a.value("--pixels")) pixels = parse_range("--pixels", *v);
    const bool csv = a.has("--csv");
    const bool valid_range = a.has("--valid-range");

    // Read in a worker, so that a granule that crashes the format libraries
    // is reported like any other failure.
    supervisor_options so;
    so.direct = true;
    const granule_job job = [&](size_t, const std::string &path) {
        return granule_result{granule_result::done,
                              dump_granule(path, names, lines, pixels, csv, valid_range)};
    };
    // The sink drops the payload, which is empty for this command.
    const size_t failed = supervise(a.positional, so, job, [](size_t, std::string_view) {});
    return failed ? EXIT_FILE : EXIT_OK;
}

}  // namespace cli
