// l2swath stats: per-product counts and moments over whole granules.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "cli.h"
#include "supervisor.h"

namespace cli {

namespace {

constexpr int64_t UNITS_PER_FILE = 1000;  // progress units of one granule

struct accumulator {
    int64_t values = 0, valid = 0, nan = 0, masked = 0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    // Sums of the values less the first one: as steady as running moments
    // for data like these, without a division per value (which made stats
    // slower than the line reads themselves).
    double shift = 0, sum = 0, sum2 = 0;

    void add(float v) {
        double x = v;
        if (valid == 0) shift = x;
        ++valid;
        double d = x - shift;
        sum += d;
        sum2 += d * d;
        if (x < min) min = x;
        if (x > max) max = x;
    }
    double mean() const { return shift + sum / static_cast<double>(valid); }
    double variance() const {
        double m = sum / static_cast<double>(valid);
        return std::max(0.0, sum2 / static_cast<double>(valid) - m * m);
    }
};

std::string number(double v, bool have) {
    if (!have) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// The statistics of one granule as the text block that stats prints.
std::string stats_of(const granule_desc &g, const std::vector<std::string> &products,
                     const std::vector<std::string> &masks, progress *bar) {
    swath_reader sr(g, products);
    const l2prod_struct &rec = sr.record();
    const uint32_t mask = flag_mask(rec.flag_names, masks);
    const auto &cols = sr.columns();
    std::vector<accumulator> acc(cols.size());
    int64_t reported = 0;
    for (int32_t r = 0; r < rec.n_lines; ++r) {
        sr.read(r);
        for (size_t c = 0; c < cols.size(); ++c) {
            accumulator &a = acc[c];
            for (int32_t p = 0; p < rec.n_pixels; ++p) {
                ++a.values;
                float v = sr.value(cols[c], p);
                if (mask && rec.l2_flags && (static_cast<uint32_t>(rec.l2_flags[p]) & mask))
                    ++a.masked;
                else if (std::isnan(v))
                    ++a.nan;
                else
                    a.add(v);
            }
        }
        if (bar) {
            int64_t now = UNITS_PER_FILE * (r + 1) / rec.n_lines;
            bar->advance(now - reported);
            reported = now;
        }
    }
    if (bar) bar->advance(UNITS_PER_FILE - reported);

    std::vector<std::vector<std::string>> rows;
    rows.push_back({"product", "values", "valid", "nan", "masked", "min", "max", "mean", "std", "units"});
    for (size_t c = 0; c < cols.size(); ++c) {
        const accumulator &a = acc[c];
        bool have = a.valid > 0;
        double sd = have ? std::sqrt(a.variance()) : 0;
        rows.push_back({cols[c].name, std::to_string(a.values), std::to_string(a.valid),
                        std::to_string(a.nan), std::to_string(a.masked), number(a.min, have),
                        number(a.max, have), number(have ? a.mean() : 0, have), number(sd, have),
                        cols[c].units.empty() ? "-" : cols[c].units});
    }
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto &row : rows)
        for (size_t k = 0; k < row.size(); ++k) width[k] = std::max(width[k], row[k].size());
    std::string out = g.path + "\n";
    if (!masks.empty()) out += "  mask: " + join(masks, ",") + "\n";
    for (const auto &row : rows) {
        std::string line = " ";
        for (size_t k = 0; k < row.size(); ++k) {
            // Names and units to the left, numbers to the right.
            bool left = k == 0 || k + 1 == row.size();
            std::string pad(width[k] - row[k].size(), ' ');
            line += " " + (left ? row[k] + (k + 1 == row.size() ? "" : pad) : pad + row[k]);
        }
        out += line + "\n";
    }
    return out;
}

// The products of a granule that the reader converts; the others are named on
// stderr and skipped.
std::vector<std::string> convertible_products(const granule_desc &g) {
    std::vector<std::string> out;
    for (const auto &p : g.products) {
        if (p.convertible) {
            out.push_back(p.name);
        } else {
            std::fprintf(stderr,
                         "l2swath: skipping product \"%s\" of %s: stored as %s, which the reader "
                         "does not convert\n",
                         p.name.c_str(), g.path.c_str(), type_name(g.format, p.stored_type).c_str());
        }
    }
    return out;
}

}  // namespace

int cmd_stats(int argc, char **argv) {
    std::vector<option_spec> specs = {{"-p", "--products", true}, {nullptr, "--mask", true}};
    add_supervisor_options(specs);
    parsed_args a = parse_args(argc, argv, specs);
    if (a.positional.empty()) throw usage_error("no FILE given");
    std::vector<std::string> names, masks;
    if (const std::string *v = a.value("--products")) {
        names = split_names(*v);
        if (names.empty()) throw usage_error("no products given (-p)");
    }
    if (const std::string *v = a.value("--mask")) {
        masks = split_names(*v);
        if (masks.empty()) throw usage_error("no flags given (--mask)");
    }
    const supervisor_options so = supervisor_options_of(a);

    // Each granule is checked and read in a worker: its products (the ones
    // given, per-wavelength names resolved against its own wavelengths, or
    // else every one it holds) and the mask flags.
    const granule_job job = [&](size_t, const std::string &path) {
        const granule_desc g = describe_granule(path);
        std::vector<std::string> products;
        if (names.empty()) {
            products = convertible_products(g);
            check_mask_names(g, masks);
        } else {
            const std::vector<product_request> req = resolve_products(g, names);
            check_mask_names(g, masks);
            products = prepare_reader(g, req);
        }
        return granule_result{granule_result::done, stats_of(g, products, masks, nullptr)};
    };
    bool first = true;
    const result_sink sink = [&](size_t, const std::string &block) {
        if (!first) std::fputs("\n", stdout);
        std::fputs(block.c_str(), stdout);
        first = false;
    };
    return supervise(a.positional, so, job, sink) ? EXIT_FILE : EXIT_OK;
}

}  // namespace cli
