// Binned files: writing, reading and merging.
#include "binned_file.h"

#include <netcdf.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "chunk_writer.h"
#include "output.h"

namespace l2bin {

namespace {

constexpr const char *FORMAT_ATTR = "l2swath_binned_format";
constexpr int FORMAT_VERSION = 1;
constexpr size_t CHUNK = 32768;  // bins per chunk, and per read or write
constexpr int DEFLATE_LEVEL = 1;

bool get_text(int nc, int var, const char *name, std::string &out) {
    nc_type type;
    size_t len = 0;
    if (nc_inq_att(nc, var, name, &type, &len) != NC_NOERR) return false;
    if (type != NC_CHAR) throw error(std::string("attribute \"") + name + "\" is not text");
    out.assign(len, '\0');
    if (len) check_nc(nc_get_att_text(nc, var, name, &out[0]), std::string("reading \"") + name + "\"");
    return true;
}

std::string required_text(int nc, const char *name) {
    std::string s;
    if (!get_text(nc, NC_GLOBAL, name, s)) throw error(std::string("no attribute \"") + name + "\"");
    return s;
}

std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

std::string join(const std::vector<std::string> &items, const char *sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

int def_var(int nc, const char *name, nc_type type, int dim, const char *long_name, const char *units) {
    int var = -1;
    const std::string what = std::string("defining \"") + name + "\"";
    check_nc(nc_def_var(nc, name, type, 1, &dim, &var), what);
    const size_t chunk = CHUNK;
    check_nc(nc_def_var_chunking(nc, var, NC_CHUNKED, &chunk), what);
    check_nc(nc_def_var_deflate(nc, var, 1, 1, DEFLATE_LEVEL), what);
    put_text(nc, var, "long_name", long_name);
    if (units) put_text(nc, var, "units", units);
    return var;
}

struct product_vars {
    int sum = -1, sum_squares = -1, count = -1, weight = -1;
};

std::string var_name(const product_info &p, const char *suffix) { return p.name + suffix; }

// Everything but the bins' values, which write_bins adds once the file is closed.
void define_contents(int nc, const binned &b) {
    const grid &g = b.acc.grid();
    const binned_info &info = b.info;
    int dim = -1;
    check_nc(nc_def_dim(nc, "bins", NC_UNLIMITED, &dim), "defining \"bins\"");

    put_text(nc, NC_GLOBAL, "title", "Level-3 binned data");
    put_text(nc, NC_GLOBAL, "Conventions", "CF-1.8");
    put_text(nc, NC_GLOBAL, "source", "l2swath");
    check_nc(nc_put_att_int(nc, NC_GLOBAL, FORMAT_ATTR, NC_INT, 1, &FORMAT_VERSION), "writing the format");
    const int rows = g.rows();
    const long long total = g.total_bins();
    check_nc(nc_put_att_int(nc, NC_GLOBAL, "grid_rows", NC_INT, 1, &rows), "writing \"grid_rows\"");
    check_nc(nc_put_att_longlong(nc, NC_GLOBAL, "grid_bins", NC_INT64, 1, &total), "writing \"grid_bins\"");
    put_text(nc, NC_GLOBAL, "grid_definition",
             "global equal-area grid: grid_rows rows of 180/grid_rows degrees from -90; row i (from 0) "
             "holds max(1, round(2 grid_rows cos(phi_i))) bins of equal width from -180, phi_i its centre "
             "latitude; bins numbered from 1 row by row");
    put_text(nc, NC_GLOBAL, "weighting", info.weighting);
    std::vector<std::string> names;
    for (const product_info &p : info.products) names.push_back(p.name);
    put_text(nc, NC_GLOBAL, "products", join(names, ","));
    put_text(nc, NC_GLOBAL, "mask", info.mask);
    if (!info.time_start.empty()) put_text(nc, NC_GLOBAL, "time_coverage_start", info.time_start);
    if (!info.time_end.empty()) put_text(nc, NC_GLOBAL, "time_coverage_end", info.time_end);
    if (!info.inputs.empty()) {
        std::vector<const char *> inputs;
        for (const std::string &s : info.inputs) inputs.push_back(s.c_str());
        check_nc(nc_put_att_string(nc, NC_GLOBAL, "input_files", inputs.size(), inputs.data()),
                 "writing \"input_files\"");
    }

    def_var(nc, "bin", NC_INT64, dim, "bin number", nullptr);
    def_var(nc, "row", NC_INT, dim, "grid row of the bin, from 0 at the South Pole", nullptr);
    def_var(nc, "granules", NC_INT, dim, "granules that contributed", "1");
    const int lat_var = def_var(nc, "lat", NC_FLOAT, dim, "latitude of the bin centre", "degrees_north");
    put_text(nc, lat_var, "standard_name", "latitude");
    const int lon_var = def_var(nc, "lon", NC_FLOAT, dim, "longitude of the bin centre", "degrees_east");
    put_text(nc, lon_var, "standard_name", "longitude");
    for (const product_info &pi : info.products) {
        const std::string squared = pi.units.empty() ? "" : "(" + pi.units + ")^2";
        product_vars v;
        v.sum =
            def_var(nc, var_name(pi, "_sum").c_str(), NC_DOUBLE, dim, ("weighted sum of " + pi.name).c_str(),
                    pi.units.empty() ? nullptr : pi.units.c_str());
        const float range[2] = {pi.min, pi.max};
        check_nc(nc_put_att_float(nc, v.sum, "input_range", NC_FLOAT, 2, range), "writing \"input_range\"");
        v.sum_squares = def_var(nc, var_name(pi, "_sum_squares").c_str(), NC_DOUBLE, dim,
                                ("weighted sum of squares of " + pi.name).c_str(),
                                squared.empty() ? nullptr : squared.c_str());
        v.count = def_var(nc, var_name(pi, "_count").c_str(), NC_INT64, dim,
                          ("observations of " + pi.name).c_str(), "1");
        v.weight = def_var(nc, var_name(pi, "_weight").c_str(), NC_DOUBLE, dim,
                           ("weight of " + pi.name).c_str(), "1");
        for (int id : {v.sum, v.sum_squares, v.count, v.weight}) put_text(nc, id, "coordinates", "lat lon");
    }
    check_nc(nc_enddef(nc), "defining the variables");
}

// The bins' values, chunk by chunk in bin order. The columns of a chunk
// are gathered in two passes, each by the thread that compresses them: one
// over the bins for their numbers, rows, granule counts and centres, one
// over their totals, so that no thread gathers for others, none waits for
// a whole chunk, and each slot's totals are read once.
void write_bins(chunk_writer &w, const binned &b, unsigned threads) {
    const grid &g = b.acc.grid();
    const accumulator &acc = b.acc;
    const size_t np = b.info.products.size();
    std::vector<size_t> vars;
    size_t bytes_per_bin = 0;
    const auto open = [&](const std::string &name, size_t element_size, bool noisy = false) {
        vars.push_back(w.open(name, element_size, noisy));
        bytes_per_bin += element_size;
    };
    open("bin", sizeof(long long));
    open("row", sizeof(int));
    open("granules", sizeof(int));
    open("lat", sizeof(float));
    open("lon", sizeof(float));
    constexpr size_t BIN_COLUMNS = 5, PRODUCT_COLUMNS = 4;
    for (size_t p = 0; p < np; ++p) {
        const product_info &pi = b.info.products[p];
        open(var_name(pi, "_sum"), sizeof(double), true);
        open(var_name(pi, "_sum_squares"), sizeof(double), true);
        open(var_name(pi, "_count"), sizeof(long long));
        open(var_name(pi, "_weight"), sizeof(double), true);
    }
    const std::vector<size_t> order = acc.sorted_slots();
    const size_t chunks = (order.size() + CHUNK - 1) / CHUNK;
    // A thread for this many bytes of chunks: more save little wall time
    // (the stores, one at a time, remain) and cost CPU time for their
    // start, their buffers and cold caches.
    constexpr size_t BYTES_PER_THREAD = size_t{16} << 20;
    const size_t bytes = chunks * CHUNK * bytes_per_bin;
    threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, bytes / BYTES_PER_THREAD)));
    std::vector<chunk_writer::chunk_job> jobs;
    for (size_t chunk = 0; chunk < chunks; ++chunk)
        for (size_t c = 0; c < vars.size(); ++c) {
            const bool first = c == 0 || c == BIN_COLUMNS;
            jobs.push_back({vars[c], chunk, nullptr, std::min(CHUNK, order.size() - chunk * CHUNK), !first});
        }

    const chunk_writer::filler fill = [&](size_t job, size_t, void *const *out) {
        const size_t chunk = job / vars.size(), c = job % vars.size(), n = jobs[job].n;
        const size_t *slots = &order[chunk * CHUNK];
        if (c == 0) {
            long long *bins = static_cast<long long *>(out[0]);
            int *rows = static_cast<int *>(out[1]), *granules = static_cast<int *>(out[2]);
            float *lats = static_cast<float *>(out[3]), *lons = static_cast<float *>(out[4]);
            int32_t row = g.row_of_bin(acc.bin_of_slot(slots[0]));
            float lat = static_cast<float>(g.centre_in_row(row, acc.bin_of_slot(slots[0])).lat);
            for (size_t k = 0; k < n; ++k) {
                const int64_t bin = acc.bin_of_slot(slots[k]);
                if (row + 1 < g.rows() && bin >= g.first_bin(row + 1)) {
                    while (row + 1 < g.rows() && bin >= g.first_bin(row + 1)) ++row;
                    lat = static_cast<float>(g.centre_in_row(row, bin).lat);
                }
                bins[k] = bin;
                rows[k] = row;
                granules[k] = acc.granules_of_slot(slots[k]);
                lats[k] = lat;
                lons[k] = static_cast<float>(g.centre_in_row(row, bin).lon);
            }
            return;
        }
        // Fetched ahead: the slots lie in the order bins were first reached,
        // and each slot's totals would otherwise be waited for.
        constexpr size_t AHEAD = 16;
        for (size_t k = 0; k < n; ++k) {
            if (k + AHEAD < n) {
                const accumulator::totals *ahead = acc.slot_totals(slots[k + AHEAD]);
                __builtin_prefetch(ahead);
                __builtin_prefetch(ahead + np - 1);
            }
            const accumulator::totals *t = acc.slot_totals(slots[k]);
            for (size_t p = 0; p < np; ++p) {
                static_cast<double *>(out[PRODUCT_COLUMNS * p])[k] = t[p].sum;
                static_cast<double *>(out[PRODUCT_COLUMNS * p + 1])[k] = t[p].sum_squares;
                static_cast<long long *>(out[PRODUCT_COLUMNS * p + 2])[k] = t[p].observations;
                static_cast<double *>(out[PRODUCT_COLUMNS * p + 3])[k] = t[p].weight;
            }
        }
    };
    w.write(jobs, fill, threads);
}

int var_id(int nc, const std::string &name) {
    int var = -1;
    check_nc(nc_inq_varid(nc, name.c_str(), &var), "variable \"" + name + "\"");
    return var;
}

binned read_contents(int nc) {
    int version = 0;
    if (nc_get_att_int(nc, NC_GLOBAL, FORMAT_ATTR, &version) != NC_NOERR)
        throw error("not a binned file (no attribute \"" + std::string(FORMAT_ATTR) + "\")");
    if (version != FORMAT_VERSION)
        throw error("binned file format " + std::to_string(version) + " is not known");
    int rows = 0;
    check_nc(nc_get_att_int(nc, NC_GLOBAL, "grid_rows", &rows), "attribute \"grid_rows\"");

    binned_info info;
    info.weighting = required_text(nc, "weighting");
    info.mask = required_text(nc, "mask");
    get_text(nc, NC_GLOBAL, "time_coverage_start", info.time_start);
    get_text(nc, NC_GLOBAL, "time_coverage_end", info.time_end);
    nc_type type;
    size_t n_inputs = 0;
    if (nc_inq_att(nc, NC_GLOBAL, "input_files", &type, &n_inputs) == NC_NOERR) {
        if (type != NC_STRING) throw error("attribute \"input_files\" is not a list of strings");
        std::vector<char *> inputs(n_inputs);
        check_nc(nc_get_att_string(nc, NC_GLOBAL, "input_files", inputs.data()), "attribute \"input_files\"");
        for (char *s : inputs) info.inputs.push_back(s ? s : "");
        nc_free_string(n_inputs, inputs.data());
    }
    std::vector<product_vars> vars;
    for (const std::string &name : split(required_text(nc, "products"), ',')) {
        product_info p;
        p.name = name;
        product_vars v;
        v.sum = var_id(nc, name + "_sum");
        v.sum_squares = var_id(nc, name + "_sum_squares");
        v.count = var_id(nc, name + "_count");
        v.weight = var_id(nc, name + "_weight");
        get_text(nc, v.sum, "units", p.units);
        float range[2];
        size_t len = 0;
        if (nc_inq_attlen(nc, v.sum, "input_range", &len) != NC_NOERR || len != 2)
            throw error("no attribute \"input_range\" of two values on \"" + name + "_sum\"");
        check_nc(nc_get_att_float(nc, v.sum, "input_range", range), "attribute \"input_range\"");
        p.min = range[0];
        p.max = range[1];
        info.products.push_back(p);
        vars.push_back(v);
    }
    binned b(rows, std::move(info));

    int dim = -1;
    size_t n = 0;
    check_nc(nc_inq_dimid(nc, "bins", &dim), "dimension \"bins\"");
    check_nc(nc_inq_dimlen(nc, dim, &n), "dimension \"bins\"");
    const int bin_var = var_id(nc, "bin"), granules_var = var_id(nc, "granules");
    const size_t np = vars.size();
    std::vector<long long> bins(CHUNK);
    std::vector<int> granules(CHUNK);
    std::vector<double> sum(CHUNK * np), sum_squares(CHUNK * np), weight(CHUNK * np);
    std::vector<long long> count(CHUNK * np);
    std::vector<accumulator::totals> totals(np);
    for (size_t at = 0; at < n; at += CHUNK) {
        const size_t m = std::min(CHUNK, n - at);
        check_nc(nc_get_vara_longlong(nc, bin_var, &at, &m, bins.data()), "reading \"bin\"");
        check_nc(nc_get_vara_int(nc, granules_var, &at, &m, granules.data()), "reading \"granules\"");
        for (size_t p = 0; p < np; ++p) {
            check_nc(nc_get_vara_double(nc, vars[p].sum, &at, &m, &sum[p * CHUNK]), "reading the sums");
            check_nc(nc_get_vara_double(nc, vars[p].sum_squares, &at, &m, &sum_squares[p * CHUNK]),
                     "reading the sums of squares");
            check_nc(nc_get_vara_longlong(nc, vars[p].count, &at, &m, &count[p * CHUNK]),
                     "reading the counts");
            check_nc(nc_get_vara_double(nc, vars[p].weight, &at, &m, &weight[p * CHUNK]),
                     "reading the weights");
        }
        for (size_t k = 0; k < m; ++k) {
            for (size_t p = 0; p < np; ++p)
                totals[p] = {sum[p * CHUNK + k], sum_squares[p * CHUNK + k], count[p * CHUNK + k],
                             weight[p * CHUNK + k]};
            b.acc.add_totals(bins[k], granules[k], totals.data());
        }
    }
    return b;
}

// Flag names in a canonical order, so that "A,B" and "B,A" are one mask.
std::string canonical_mask(const std::string &mask) {
    std::vector<std::string> names = split(mask, ',');
    std::sort(names.begin(), names.end());
    return join(names, ",");
}

std::string product_names(const binned_info &info) {
    std::vector<std::string> names;
    for (const product_info &p : info.products) names.push_back(p.name);
    return join(names, ",");
}

}  // namespace

void binned_info::add_time(const std::string &start, const std::string &end) {
    if (!start.empty() && (time_start.empty() || start < time_start)) time_start = start;
    if (!end.empty() && (time_end.empty() || end > time_end)) time_end = end;
}

void write_binned(const std::string &path, const binned &b, unsigned threads) {
    write_replacing(path, [&](const std::string &temp) {
        nc_handle nc;
        create_nc(temp, nc);
        define_contents(nc.id, b);
        nc.close();
        chunk_writer w(temp, "bins", b.acc.bins());
        write_bins(w, b, threads);
        w.close();
    });
}

binned read_binned(const std::string &path) {
    nc_handle nc;
    try {
        check_nc(nc_open(path.c_str(), NC_NOWRITE, &nc.id), "opening");
        return read_contents(nc.id);
    } catch (const error &e) {
        throw error("l2swath: cannot read " + path + ": " + e.what());
    }
}

std::vector<size_t> mergeable(const binned_info &a, int32_t ra, const binned_info &b, int32_t rb) {
    if (ra != rb) throw error("grids differ: " + std::to_string(ra) + " rows against " + std::to_string(rb));
    if (a.weighting != b.weighting)
        throw error("weighting differs: " + a.weighting + " against " + b.weighting);
    if (canonical_mask(a.mask) != canonical_mask(b.mask))
        throw error("masks differ: \"" + a.mask + "\" against \"" + b.mask + "\"");
    std::vector<size_t> to(b.products.size());
    bool same = a.products.size() == b.products.size();
    for (size_t k = 0; same && k < b.products.size(); ++k) {
        auto it = std::find_if(a.products.begin(), a.products.end(),
                               [&](const product_info &p) { return p.name == b.products[k].name; });
        same = it != a.products.end();
        if (!same) break;
        to[k] = static_cast<size_t>(it - a.products.begin());
        const product_info &pa = *it, &pb = b.products[k];
        if (pa.units != pb.units)
            throw error("units of " + pa.name + " differ: \"" + pa.units + "\" against \"" + pb.units + "\"");
        if (pa.min != pb.min || pa.max != pb.max) throw error("input ranges of " + pa.name + " differ");
    }
    if (!same) throw error("products differ: " + product_names(a) + " against " + product_names(b));
    return to;
}

void merge_binned(binned &into, const binned &from) {
    const binned_info &a = into.info, &b = from.info;
    const std::vector<size_t> to = mergeable(a, into.acc.grid().rows(), b, from.acc.grid().rows());
    const std::set<std::string> seen(a.inputs.begin(), a.inputs.end());
    for (const std::string &g : b.inputs)
        if (seen.count(g)) throw error("granule " + g + " is in both");

    into.acc.merge(from.acc, to);
    into.info.inputs.insert(into.info.inputs.end(), b.inputs.begin(), b.inputs.end());
    into.info.add_time(b.time_start, b.time_end);
}

void merge_files(const std::vector<std::string> &paths, const std::string &out) {
    if (paths.empty()) throw error("l2swath: nothing to merge");
    binned all = read_binned(paths[0]);
    for (size_t k = 1; k < paths.size(); ++k) {
        binned next = read_binned(paths[k]);
        try {
            merge_binned(all, next);
        } catch (const error &e) {
            throw error("l2swath: cannot merge " + paths[k] + " with " + paths[0] + ": " + e.what());
        }
    }
    write_binned(out, all);
}

}  // namespace l2bin
