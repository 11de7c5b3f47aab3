// l2swath quicklook: a PNG of one product in swath geometry with a colour bar.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "cli.h"

namespace cli {

namespace {

constexpr int MIN_WIDTH = 200;

const rgba TRANSPARENT = {0, 0, 0, 0};

std::string label(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4g", v);
    return buf;
}

std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int cmd_quicklook(int argc, char **argv) {
    parsed_args a = parse_args(argc, argv,
                               {{"-p", "--product", true},
                                {"-o", "--output", true},
                                {nullptr, "--range", true},
                                {nullptr, "--log", false},
                                {nullptr, "--mask", true},
                                {nullptr, "--valid-range", false}});
    if (a.positional.size() != 1) throw usage_error(a.positional.empty() ? "no FILE given" : "one FILE only");
    const std::string *product = a.value("--product");
    if (!product || product->empty()) throw usage_error("no product given (-p)");
    if (product->find(',') != std::string::npos) throw usage_error("one product only (-p)");
    const std::string *out = a.value("--output");
    if (!out || out->empty()) throw usage_error("no output file given (-o)");
    const bool log_scale = a.has("--log");
    const bool valid_range = a.has("--valid-range");
    bool fixed_range = false;
    double lo = 0, hi = 1;
    if (const std::string *v = a.value("--range")) {
        parse_value_range("--range", *v, lo, hi);
        if (log_scale && lo <= 0) throw usage_error("--log wants a range above 0, not \"" + *v + "\"");
        fixed_range = true;
    }
    std::vector<std::string> masks;
    if (const std::string *v = a.value("--mask")) {
        masks = split_names(*v);
        if (masks.empty()) throw usage_error("no flags given (--mask)");
    }

    granule_desc g = describe_granule(a.positional[0]);
    std::vector<product_request> req = resolve_products(g, {*product});
    const product_desc *base = g.find(req[0].base);
    if (req[0].wavelength == 0 && base->rank == 3 && !base->wavelengths.empty())
        throw usage_error("\"" + *product + "\" is a 3D product: name one wavelength, e.g. " + *product +
                          "_" + std::to_string(base->wavelengths[0]));
    check_mask_names(g, masks);
    std::string dir = directory_of(*out);
    if (access(dir.c_str(), W_OK) != 0)
        throw file_error("l2swath: cannot write " + *out + ": " + std::strerror(errno));

    swath_reader sr(g, prepare_reader(g, req));
    const l2prod_struct &rec = sr.record();
    const swath_reader::column &col = sr.columns().at(0);
    const uint32_t mask = flag_mask(g, rec.flag_names, masks);
    const int lines = rec.n_lines, pixels = rec.n_pixels;
    // NaN marks what stays transparent: bad, fill and masked values, and those
    // outside the valid range when asked. Infinities take the end colours but
    // do not stretch the automatic range.
    std::vector<float> values(static_cast<size_t>(lines) * pixels);
    double vmin = std::numeric_limits<double>::infinity(), vmax = -vmin;
    for (int r = 0; r < lines; ++r) {
        sr.read(r);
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
    const bool have_data = vmin <= vmax;
    if (!fixed_range && have_data) {
        lo = vmin;
        hi = vmax;
    }
    // A constant field still needs a span to place its colour.
    double span_lo = log_scale ? std::log10(lo) : lo, span_hi = log_scale ? std::log10(hi) : hi;
    if (!(span_hi > span_lo)) span_hi = span_lo + 1;

    std::string title =
        col.name + (col.units.empty() ? "" : " (" + col.units + ")") + (log_scale ? ", log" : "");
    const int width = std::max({pixels, MIN_WIDTH, colour_bar_min_width(title)});
    const int height = lines + COLOUR_BAR_HEIGHT;
    std::vector<rgba> image(static_cast<size_t>(width) * height, TRANSPARENT);
    for (int r = 0; r < lines; ++r)
        for (int p = 0; p < pixels; ++p) {
            float v = values[static_cast<size_t>(r) * pixels + p];
            if (std::isnan(v)) continue;
            double x = log_scale ? (v > 0 ? std::log10(v) : -std::numeric_limits<double>::infinity()) : v;
            image[static_cast<size_t>(r) * width + p] = ramp_colour((x - span_lo) / (span_hi - span_lo));
        }

    std::string lo_text = have_data || fixed_range ? label(lo) : "no data";
    std::string hi_text = have_data || fixed_range ? label(hi) : "";
    draw_colour_bar(image, width, height, lines, lo_text, hi_text, title);
    write_png(*out, image, width, height);
    std::printf("%s\n", out->c_str());
    return EXIT_OK;
}

}  // namespace cli
