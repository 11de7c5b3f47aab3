// l2swath map: a binned file resampled to a latitude/longitude grid, as CF
// netCDF or a PNG picture.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cli.h"
#include "map.h"
#include "supervisor.h"

namespace cli {

namespace {

// Turns a binned file into a map in two stages: everything the command line alone can decide is
// checked first, then the file is read and drawn. The option checks fill a map request and, for a
// picture, a style. The file is then read through supervise, whose sink merges each payload into
// one optional result in this process. Only when no failure is counted is that result opened,
// searched for the product, resampled and written. Faults in the request surface as usage_error,
// faults in reading or writing as file_error or EXIT_FILE.
bool number_of(const std::string &text, double &v) {
    // strtod would stop at once on an empty text and leave end on the terminator, so "10:,0:5"
    // would pass with an east of 0. It also skips leading blanks, hence the second test.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char *end = nullptr;
    v = std::strtod(text.c_str(), &end);
    // The whole text must be consumed, so "5x" fails. "inf" and "nan" are valid to strtod and are
    // turned away by isfinite.
    return errno == 0 && *end == '\0' && std::isfinite(v);
}

// "W:E,S:N"; W may exceed E (a region across the date line).
void parse_region(const std::string &text, l2bin::map_request &request) {
    const std::string bad = "--region wants W:E,S:N in degrees, not \"" + text + "\"";
    // Splits at the first comma and the first colon of each half, so a surplus separator ends up
    // inside a number and fails there: "1:2:3,0:5" gives an east of "2:3". "170:-170,-10:10"
    // yields west 170, east -170, south -10, north 10. Neither order nor range is tested here.
    const size_t comma = text.find(',');
    if (comma == std::string::npos) throw usage_error(bad);
    const std::string lon = text.substr(0, comma), lat = text.substr(comma + 1);
    const size_t c1 = lon.find(':'), c2 = lat.find(':');
    if (c1 == std::string::npos || c2 == std::string::npos) throw usage_error(bad);
    if (!number_of(lon.substr(0, c1), request.west) || !number_of(lon.substr(c1 + 1), request.east) ||
        !number_of(lat.substr(0, c2), request.south) || !number_of(lat.substr(c2 + 1), request.north))
        throw usage_error(bad);
}

bool ends_with(const std::string &s, const std::string &tail) {
    // The strict comparison refuses a name that is nothing but the extension, and keeps the
    // subtraction from wrapping below zero.
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

int cmd_map(int argc, char **argv) {
    std::vector<option_spec> specs = {{"-p", "--product", true},       {"-o", "--output", true},
                                      {nullptr, "--resolution", true}, {nullptr, "--region", true},
                                      {nullptr, "--stat", true},       {nullptr, "--range", true},
                                      {nullptr, "--log", false}};
    add_supervisor_options(specs);
    parsed_args a = parse_args(argc, argv, specs);
    if (a.has("--jobs")) throw usage_error("one BINNED file: -j does not apply");
    if (a.positional.size() != 1)
        throw usage_error(a.positional.empty() ? "no BINNED file given" : "one BINNED file only");
    const std::string &path = a.positional[0];
    l2bin::map_request request;
    const std::string *product = a.value("--product");
    if (!product || product->empty()) throw usage_error("no product given (-p)");
    if (product->find(',') != std::string::npos) throw usage_error("one product only (-p)");
    request.product = *product;
    const std::string *out = a.value("--output");
    if (!out || out->empty()) throw usage_error("no output file given (-o)");
    const bool png = ends_with(*out, ".png");
    if (!png && !ends_with(*out, ".nc"))
        throw usage_error("-o wants a file name ending in .nc or .png, not \"" + *out + "\"");
    refuse_input_as_output(*out, a.positional);
    if (const std::string *v = a.value("--resolution"))
        if (!number_of(*v, request.resolution) || !(request.resolution > 0) || request.resolution > 180)
            throw usage_error("--resolution wants degrees above 0 and up to 180, not \"" + *v + "\"");
    if (const std::string *v = a.value("--region")) parse_region(*v, request);
    if (const std::string *v = a.value("--stat")) {
        try {
            request.stat = l2bin::statistic_from_name(*v);
        } catch (const l2bin::error &) {
            throw usage_error("--stat wants mean, count or std, not \"" + *v + "\"");
        }
    }
    l2bin::png_style style;
    style.log = a.has("--log");
    if (const std::string *v = a.value("--range")) {
        parse_value_range("--range", *v, style.lo, style.hi);
        if (style.log && style.lo <= 0) throw usage_error("--log wants a range above 0, not \"" + *v + "\"");
        style.fixed_range = true;
    }
    // write_map_netcdf takes no style, so these options could have no effect on a .nc file.
    if (!png && (style.log || style.fixed_range)) throw usage_error("--range and --log are for a PNG only");
    // Before the file is read: a map or picture too large to make is the request's fault.
    try {
        // The frame is worked out from the request alone, without data. The picture limit applies
        // only to PNG output.
        const l2bin::lat_lon_map frame = l2bin::map_frame(request);
        if (png) l2bin::check_picture_size(frame, style);
    } catch (const l2bin::error &e) {
        throw usage_error(e.what());
    }

    // Read in a worker, as granules are: a netCDF or HDF5 library that crashes
    // or stalls on a damaged file ends the worker, which is reported, not the command.
    std::optional<l2bin::binned> read;
    const result_sink sink = [&](size_t, std::string_view payload) {
        try {
            // Payloads accumulate in read, which stays empty until a merge fills it. An error is
            // converted here, where the path can be added to the message.
            l2bin::merge_payload(read, payload);
        } catch (const l2bin::error &e) {
            throw file_error("l2swath: cannot read " + path + ": " + e.what());
        }
    };
    // This return also guards the dereference of read below, which relies on the sink having run.
    if (supervise({path}, supervisor_options_of(a), send_binned_file, sink) != 0)
        return EXIT_FILE;  // its line is printed
    try {
        const l2bin::binned &b = *read;
        // Product names are known only once the file has been read, so a wrong name is reported
        // here as a file error, not with the usage checks.
        bool known = false;
        for (const l2bin::product_info &p : b.info.products) known = known || p.name == request.product;
        if (!known) throw file_error("l2swath: product \"" + request.product + "\" not found in " + path);
        // The region and resolution were checked above, and the product is there.
        const l2bin::lat_lon_map m = l2bin::make_map(b, request);
        if (png)
            l2bin::write_map_png(*out, m, style);
        else
            l2bin::write_map_netcdf(*out, m);
    } catch (const l2bin::error &e) {
        throw file_error(e.what());
    }
    // Reached only after the writer returned without throwing, so a script can take the printed
    // name as a finished file.
    std::printf("%s\n", out->c_str());
    return EXIT_OK;
}

}  // namespace cli
