// l2swath stats: per-product counts and moments over whole granules.
#include <algorithm>
#include <string>
#include <vector>

#include "cli.h"
#include "stats_core.h"
#include "supervisor.h"

namespace cli {

namespace {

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
    std::vector<option_spec> specs = {{"-p", "--products", true},        {nullptr, "--mask", true},
                                      {nullptr, "--valid-range", false}, {nullptr, "--json", false},
                                      {nullptr, "--csv", false},         {nullptr, "--total", false},
                                      {nullptr, "--threads", true}};
    add_supervisor_options(specs);
    parsed_args a = parse_args(argc, argv, specs);
    if (a.positional.empty()) throw usage_error("no FILE given");
    std::vector<std::string> names;
    stats_options opt;
    if (const std::string *v = a.value("--products")) {
        names = split_names(*v);
        if (names.empty()) throw usage_error("no products given (-p)");
    }
    if (const std::string *v = a.value("--mask")) {
        opt.masks = split_names(*v);
        if (opt.masks.empty()) throw usage_error("no flags given (--mask)");
    }
    opt.valid_range = a.has("--valid-range");
    if (a.has("--json") && a.has("--csv")) throw usage_error("--json and --csv exclude each other");
    const stats_format format = a.has("--json")  ? stats_format::json
                                : a.has("--csv") ? stats_format::csv
                                                 : stats_format::text;
    const supervisor_options so = supervisor_options_of(a);
    apply_decode_threads(a, std::min<size_t>(static_cast<size_t>(so.jobs), a.positional.size()));
    stats_report report(format, a.has("--total"));
    auto print = [](const std::string &text) { std::fputs(text.c_str(), stdout); };

    // Each granule is checked and read in a worker: its products (the ones
    // given, per-wavelength names resolved against its own wavelengths, or
    // else every one it holds) and the mask flags.
    const granule_job job = [&](size_t i, const std::string &path) {
        const granule_desc g = describe_granule(path);
        std::vector<std::string> products;
        if (names.empty()) {
            products = convertible_products(g);
            check_mask_names(g, opt.masks);
        } else {
            const std::vector<product_request> req = resolve_products(g, names);
            check_mask_names(g, opt.masks);
            products = prepare_reader(g, req);
        }
        granule_stats st = stats_of(g, products, opt, nullptr);
        st.file = a.positional[i];  // path may be a short alias of it
        return granule_result{granule_result::done, serialize(st)};
    };
    const result_sink sink = [&](size_t, std::string_view payload) {
        print(report.add(deserialize(payload)));
    };
    const failure_sink failed = [&](size_t i, const std::string &line) {
        print(report.add(failed_stats(a.positional[i], line, opt.masks)));
    };
    const size_t failures = supervise(a.positional, so, job, sink, failed);
    print(report.finish());
    return failures ? EXIT_FILE : EXIT_OK;
}

}  // namespace cli
