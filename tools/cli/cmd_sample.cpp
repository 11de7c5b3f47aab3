// l2swath sample: writes a synthetic granule with the shared sample writer.
#include <exception>
#include <string>

#include "atomic_file.h"
#include "cli.h"
#include "dataset_access.h"
#include "sample_writer.h"

namespace cli {

namespace {

// Builds a synthetic granule from command line options alone, with no input file. Each option
// given is checked and copied into one options struct, and a bad value throws usage_error before
// anything is written. The filled struct then goes to the sample writer, which runs inside
// write_atomically on a temporary name.
constexpr int64_t MAX_SAMPLE_LINES = 100000;
// These limits are well inside the range of int, which is what makes the narrowing casts on the
// parse_int results below lossless.
constexpr int64_t MAX_SAMPLE_PIXELS = 20000;
constexpr int64_t MAX_LINE_MSEC = 600000;

}  // namespace

int cmd_sample(int argc, char **argv) {
    parsed_args a = parse_args(argc, argv,
                               {{nullptr, "--format", true},
                                {nullptr, "--geolocation", true},
                                {nullptr, "--lines", true},
                                {nullptr, "--pixels", true},
                                {nullptr, "--start-time", true},
                                {nullptr, "--start-lat", true},
                                {nullptr, "--start-lon", true},
                                {nullptr, "--descending", false},
                                {nullptr, "--line-msec", true},
                                {nullptr, "--geographic", false}});
    if (a.positional.size() != 1) throw usage_error(a.positional.empty() ? "no OUT given" : "one OUT only");
    // Starts from the defaults of the struct; a valued option that is absent leaves its field
    // alone.
    l2sample::options opt;
    if (const std::string *v = a.value("--format")) {
        if (*v == "netcdf")
            opt.fmt = l2sample::format::netcdf;
        else if (*v == "hdf4")
            opt.fmt = l2sample::format::hdf4;
        else
            throw usage_error("--format wants netcdf or hdf4, not \"" + *v + "\"");
    }
    if (const std::string *v = a.value("--geolocation")) {
        if (*v == "full")
            opt.geo = l2sample::geolocation::full;
        else if (*v == "control")
            opt.geo = l2sample::geolocation::control;
        else if (*v == "navigation")
            opt.geo = l2sample::geolocation::navigation;
        else
            throw usage_error("--geolocation wants full, control or navigation, not \"" + *v + "\"");
    }
    if (const std::string *v = a.value("--lines"))
        opt.lines = static_cast<int>(parse_int("--lines", *v, 1, MAX_SAMPLE_LINES));
    if (const std::string *v = a.value("--pixels"))
        opt.pixels = static_cast<int>(parse_int("--pixels", *v, 1, MAX_SAMPLE_PIXELS));
    if (const std::string *v = a.value("--start-time")) {
        int32_t y = 0, d = 0, ms = 0;
        // The date comes back as year, day of the year and milliseconds of the day:
        // 2024-03-05T10:20:30Z is day 31 + 29 + 5 = 65 and 37230000 ms.
        if (isodate2ydmsec(v->c_str(), &y, &d, &ms) != 0 || y < 1 || y > 9999)
            throw usage_error(
                "--start-time wants an ISO 8601 date and time such as 2024-03-05T10:20:30Z, not \"" + *v +
                "\"");
        opt.year = y;
        opt.day = d;
        opt.msec = ms;
    }
    if (const std::string *v = a.value("--start-lat"))
        opt.start_lat = parse_number("--start-lat", *v, -81.8, 81.8);
    if (const std::string *v = a.value("--start-lon"))
        opt.start_lon = parse_number("--start-lon", *v, -180, 360);
    // Unlike the valued options, these two flags are always assigned, so leaving one out means
    // false whatever the struct's default.
    opt.descending = a.has("--descending");
    opt.geographic = a.has("--geographic");
    if (const std::string *v = a.value("--line-msec"))
        opt.line_msec = static_cast<int>(parse_int("--line-msec", *v, 1, MAX_LINE_MSEC));
    const std::string &path = a.positional[0];
    try {
        // The writer must use the temporary name it is handed, not path, or the replacement step
        // is bypassed.
        write_atomically(path, [&opt](const std::string &temp) { l2sample::write_sample(temp, opt); });
    } catch (const write_error &e) {
        // A write_error message is passed on as it stands, while other exceptions gain the path
        // below. Keep this handler ahead of the general one, which takes anything derived from
        // std::exception.
        throw file_error(e.what());
    } catch (const std::exception &e) {
        throw file_error("l2swath: cannot write " + path + ": " + e.what());
    }
    std::printf("%s\n", path.c_str());
    return EXIT_OK;
}

}  // namespace cli
