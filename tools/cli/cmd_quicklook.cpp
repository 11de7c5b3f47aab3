// l2swath quicklook: a PNG of one product in swath geometry with a colour bar.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "atomic_file.h"
#include "cli.h"
#include "raster.h"
#include "supervisor.h"

namespace cli {

namespace {

constexpr int MIN_WIDTH = 200;
constexpr int MAX_WIDTH = 100000;

const rgba TRANSPARENT = {0, 0, 0, 0};

bool has_png_extension(const std::string &path) {
    const std::string ext = ".png";
    const size_t slash = path.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    return path.size() > base + ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
}

std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Which way the swath runs, from the geolocation of the lines as they are
// read: the centre pixel's latitude on the first and last line that has one,
// and per line whether longitude rises from the first pixel to the last.
class heading {
   public:
    void add(const l2prod_struct &rec) {
        const int32_t pixels = rec.n_pixels;
        const float lat = rec.latitude[pixels / 2];
        if (std::isfinite(lat) && std::fabs(lat) <= 90) {
            if (std::isnan(first_lat_)) first_lat_ = lat;
            last_lat_ = lat;
        }
        const float w = rec.longitude[0], e = rec.longitude[pixels - 1];
        if (pixels > 1 && std::isfinite(w) && std::isfinite(e) && std::fabs(w) <= 180 &&
            std::fabs(e) <= 180) {
            const double d = std::remainder(static_cast<double>(e) - w, 360.0);
            east_votes_ += (d > 0) - (d < 0);
        }
    }
    // +1 when latitude rises with the line (an ascending pass), -1 when it
    // falls, 0 when the granule does not say.
    int lines_north() const { return (last_lat_ > first_lat_) - (last_lat_ < first_lat_); }
    // Likewise for longitude along the pixels of most lines.
    int pixels_east() const { return (east_votes_ > 0) - (east_votes_ < 0); }

   private:
    float first_lat_ = NAN, last_lat_ = NAN;
    int64_t east_votes_ = 0;
};

// The product on the image: `out_lines` x `out_pixels` boxes of the swath,
// each the mean ramp position of its valid pixels (transparent without any),
// in reverse order of lines or pixels where asked.
void draw_swath(std::vector<rgba> &image, int width, const std::vector<float> &values, int lines, int pixels,
                int out_lines, int out_pixels, bool log_scale, double span_lo, double span_hi,
                bool flip_lines, bool flip_pixels) {
    for (int oy = 0; oy < out_lines; ++oy) {
        const int r0 = static_cast<int>(static_cast<int64_t>(oy) * lines / out_lines),
                  r1 = static_cast<int>(static_cast<int64_t>(oy + 1) * lines / out_lines);
        const int y = flip_lines ? out_lines - 1 - oy : oy;
        for (int ox = 0; ox < out_pixels; ++ox) {
            const int p0 = static_cast<int>(static_cast<int64_t>(ox) * pixels / out_pixels),
                      p1 = static_cast<int>(static_cast<int64_t>(ox + 1) * pixels / out_pixels);
            double sum = 0;
            int n = 0;
            for (int r = r0; r < r1; ++r)
                for (int p = p0; p < p1; ++p) {
                    const float v = values[static_cast<size_t>(r) * pixels + p];
                    if (std::isnan(v)) continue;
                    const double x =
                        log_scale ? (v > 0 ? std::log10(v) : -std::numeric_limits<double>::infinity()) : v;
                    sum += std::min(1.0, std::max(0.0, (x - span_lo) / (span_hi - span_lo)));
                    ++n;
                }
            if (n == 0) continue;
            const int x = flip_pixels ? out_pixels - 1 - ox : ox;
            image[static_cast<size_t>(y) * width + x] = ramp_colour(sum / n);
        }
    }
}

// What the picture needs of the granule besides its values.
// Runs in the worker: the granule at path read into what the picture needs.
raster read_raster(const std::string &path, const std::string &product, const std::vector<std::string> &masks,
                   bool valid_range, bool log_scale, const std::string &png) {
    granule_desc g = describe_granule(path);
    std::vector<product_request> req = resolve_products(g, {product});
    const product_desc *base = g.find(req[0].base);
    if (req[0].wavelength == 0 && base->rank == 3 && !base->wavelengths.empty())
        throw usage_error("\"" + product + "\" is a 3D product: name one wavelength, e.g. " + product + "_" +
                          std::to_string(base->wavelengths[0]));
    check_mask_names(g, masks);
    std::string dir = directory_of(png);
    if (access(dir.c_str(), W_OK) != 0)
        throw file_error("l2swath: cannot write " + png + ": " + std::strerror(errno));

    swath_reader sr(g, prepare_reader(g, req));
    const l2prod_struct &rec = sr.record();
    const swath_reader::column &col = sr.columns().at(0);
    const uint32_t mask = flag_mask(g, rec.flag_names, masks);
    raster ras;
    const int lines = ras.facts.lines = rec.n_lines, pixels = ras.facts.pixels = rec.n_pixels;
    // NaN marks what stays transparent: bad, fill and masked values, and those
    // outside the valid range when asked. Infinities take the end colours but
    // do not stretch the automatic range.
    std::vector<float> &values = ras.values;
    values.resize(static_cast<size_t>(lines) * pixels);
    double vmin = std::numeric_limits<double>::infinity(), vmax = -vmin;
    heading way;
    for (int r = 0; r < lines; ++r) {
        if (sr.read(r)) way.add(rec);
        for (int p = 0; p < pixels; ++p) {
            float v = sr.value(col, p);
            const value_kind k = col.kind(v, valid_range);
            if (k == value_kind::fill || k == value_kind::out_of_range) v = NAN;
            if (mask && rec.l2_flags && (static_cast<uint32_t>(rec.l2_flags[p]) & mask)) v = NAN;
            values[static_cast<size_t>(r) * pixels + p] = v;
            if (std::isnan(v) || std::isinf(v) || (log_scale && v <= 0)) continue;
            vmin = std::min(vmin, static_cast<double>(v));
            vmax = std::max(vmax, static_cast<double>(v));
        }
    }
    ras.name = col.name;
    ras.units = col.units;
    ras.facts.north = way.lines_north();
    ras.facts.east = way.pixels_east();
    ras.facts.vmin = vmin;
    ras.facts.vmax = vmax;
    return ras;
}

}  // namespace

int cmd_quicklook(int argc, char **argv) {
    // Of the worker options only --timeout (and the hidden stall for the tests): one granule, one worker.
    const std::vector<option_spec> specs = {{"-p", "--product", true},     {"-o", "--output", true},
                                            {nullptr, "--range", true},    {nullptr, "--log", false},
                                            {nullptr, "--mask", true},     {nullptr, "--width", true},
                                            {nullptr, "--no-flip", false}, {nullptr, "--valid-range", false},
                                            {nullptr, "--timeout", true},  {nullptr, "--test-stall", true}};
    parsed_args a = parse_args(argc, argv, specs);
    if (a.positional.size() != 1) throw usage_error(a.positional.empty() ? "no FILE given" : "one FILE only");
    const std::string *product = a.value("--product");
    if (!product || product->empty()) throw usage_error("no product given (-p)");
    if (product->find(',') != std::string::npos) throw usage_error("one product only (-p)");
    const std::string *out = a.value("--output");
    if (!out || out->empty()) throw usage_error("no output file given (-o)");
    if (!has_png_extension(*out)) {
        const size_t dot = out->rfind('.'), slash = out->rfind('/');
        const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
        throw usage_error("-o wants a file name ending in .png, not " +
                          (has_ext ? "\"" + out->substr(dot) + "\" (" + *out + ")" : "\"" + *out + "\""));
    }
    refuse_input_as_output(*out, a.positional);
    const bool log_scale = a.has("--log");
    const bool valid_range = a.has("--valid-range");
    bool fixed_range = false;
    double lo = 0, hi = 1;
    if (const std::string *v = a.value("--range")) {
        parse_value_range("--range", *v, lo, hi);
        if (log_scale && lo <= 0) throw usage_error("--log wants a range above 0, not \"" + *v + "\"");
        fixed_range = true;
    }
    const int max_width =
        a.value("--width") ? static_cast<int>(parse_int("--width", *a.value("--width"), MIN_WIDTH, MAX_WIDTH))
                           : MAX_WIDTH;
    const bool keep_order = a.has("--no-flip");
    std::vector<std::string> masks;
    if (const std::string *v = a.value("--mask")) {
        masks = split_names(*v);
        if (masks.empty()) throw usage_error("no flags given (--mask)");
    }

    // Read in a worker, so that a granule that crashes the format libraries
    // is reported like any other failure; the picture is drawn and written here.
    supervisor_options so = supervisor_options_of(a);
    so.direct = true;
    const granule_job job = [&](size_t, const std::string &path) {
        return granule_result{granule_result::done,
                              pack(read_raster(path, *product, masks, valid_range, log_scale, *out))};
    };
    raster r;
    if (supervise(a.positional, so, job, [&](size_t, std::string_view payload) { r = unpack(payload); }))
        return EXIT_FILE;
    const int lines = r.facts.lines, pixels = r.facts.pixels;
    const std::vector<float> &values = r.values;
    const double vmin = r.facts.vmin, vmax = r.facts.vmax;
    const bool have_data = vmin <= vmax;
    if (!fixed_range && have_data) {
        lo = vmin;
        hi = vmax;
    }
    // A constant field still needs a span to place its colour.
    double span_lo = log_scale ? std::log10(lo) : lo, span_hi = log_scale ? std::log10(hi) : hi;
    if (!(span_hi > span_lo)) span_hi = span_lo + 1;

    colour_bar bar;
    bar.title = r.name + (r.units.empty() ? "" : " (" + r.units + ")") + (log_scale ? ", log" : "");
    bar.labelled = have_data || fixed_range;
    bar.lo = lo;
    bar.hi = log_scale ? std::pow(10.0, span_hi) : span_hi;
    bar.log = log_scale;
    // Boxes of whole lines and pixels keep the aspect when the width shrinks.
    const int out_pixels = std::min(pixels, max_width);
    const int out_lines =
        out_pixels == pixels
            ? lines
            : std::max(1, static_cast<int>(std::lround(static_cast<double>(lines) * out_pixels / pixels)));
    const int north = r.facts.north;
    const bool flip_lines = !keep_order && north > 0, flip_pixels = !keep_order && r.facts.east < 0;
    // Stored lines run south to north in an ascending pass.
    if (north != 0) bar.note = (north > 0) == flip_lines ? "N \u2191" : "N \u2193";
    int width = std::max(out_pixels, MIN_WIDTH);
    const int scale = text_scale(width);
    width = std::max(width, colour_bar_min_width(bar, scale));
    const int height = out_lines + colour_bar_height(scale);
    std::vector<rgba> image(static_cast<size_t>(width) * height, TRANSPARENT);
    draw_swath(image, width, values, lines, pixels, out_lines, out_pixels, log_scale, span_lo, span_hi,
               flip_lines, flip_pixels);
    draw_colour_bar(image, width, height, out_lines, bar, scale);
    try {
        write_atomically(*out, [&](const std::string &temp) { write_png(temp, image, width, height); });
    } catch (const write_error &e) {
        throw file_error(e.what());
    }
    std::printf("%s\n", out->c_str());
    return EXIT_OK;
}

}  // namespace cli
