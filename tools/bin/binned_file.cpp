// Binned files: writing, reading and merging.
#include "binned_file.h"

#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>

#include "atomic_file.h"
#include "chunk_writer.h"
#include "output.h"

namespace l2bin {

namespace {

// read_contents refuses a file whose number is not FORMAT_VERSION, so raising the version makes
// files written with the earlier number unreadable here.
constexpr const char *FORMAT_ATTR = "l2swath_binned_format";
constexpr int FORMAT_VERSION = 1;
constexpr size_t CHUNK = 32768;  // bins per chunk, and per read or write
constexpr int DEFLATE_LEVEL = 1;

// Returns false, with out left as it was, when the attribute cannot be found, so callers can treat
// it as optional and keep an empty default. An attribute that is there but is not text throws
// instead of passing for a missing one. One of length 0 gives true and an empty string, and the
// read is skipped.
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

// Empty items are dropped: "A,,B" gives A and B, and an empty text gives no items at all. A list
// written by join comes back the same as long as no item is empty or holds the separator.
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

// Defines a compressed column along one dimension, with byte shuffling before the deflate, and
// returns its id for further attributes. Null units leave the attribute off. The chunk length is
// CHUNK, the step in which write_bins cuts its jobs and read_contents reads, so a job fills one
// chunk and a read takes whole ones.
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
    // The dimension is unlimited and has length 0 here. The number of bins is first given to the
    // chunk_writer in write_binned, after this definition is closed.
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
    // The order of the names here is the order read_contents gives the products, and thus their
    // index in the accumulator. The list is split at commas again, so a name with a comma in it
    // would not come back whole.
    put_text(nc, NC_GLOBAL, "products", join(names, ","));
    put_text(nc, NC_GLOBAL, "mask", info.mask);
    // An unknown time is left off, not written empty; read_contents then leaves its string empty,
    // so the state survives writing and reading.
    if (!info.time_start.empty()) put_text(nc, NC_GLOBAL, "time_coverage_start", info.time_start);
    if (!info.time_end.empty()) put_text(nc, NC_GLOBAL, "time_coverage_end", info.time_end);
    if (!info.inputs.empty()) {
        std::vector<const char *> inputs;
        // The pointers lead into the strings of info.inputs, which stay unchanged until the call
        // below has written them.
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
        // Units of "m" become "(m)^2"; the parentheses keep compound units right. A product
        // without units gets none on its squares either.
        const std::string squared = pi.units.empty() ? "" : "(" + pi.units + ")^2";
        product_vars v;
        v.sum =
            def_var(nc, var_name(pi, "_sum").c_str(), NC_DOUBLE, dim, ("weighted sum of " + pi.name).c_str(),
                    pi.units.empty() ? nullptr : pi.units.c_str());
        // The range stands on the _sum variable alone, where read_contents looks for it; mergeable
        // later compares it exactly, so it is kept as float, the type it has in product_info.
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
    // Opens a variable for writing and adds its element size to the bytes of a bin. The position
    // in vars matters: the filler below finds its columns by it, so the calls must keep the order
    // that its out[] indices assume, and the sizes must match the types it casts to.
    const auto open = [&](const std::string &name, size_t element_size, bool noisy = false) {
        vars.push_back(w.open(name, element_size, noisy));
        bytes_per_bin += element_size;
    };
    open("bin", sizeof(long long));
    open("row", sizeof(int));
    open("granules", sizeof(int));
    open("lat", sizeof(float));
    open("lon", sizeof(float));
    // The columns per pass: five for the bin itself, then four per product. They must equal the
    // numbers of open calls above, since they tell where the second pass begins and how far apart
    // the products' columns lie.
    constexpr size_t BIN_COLUMNS = 5, PRODUCT_COLUMNS = 4;
    for (size_t p = 0; p < np; ++p) {
        const product_info &pi = b.info.products[p];
        open(var_name(pi, "_sum"), sizeof(double), true);
        open(var_name(pi, "_sum_squares"), sizeof(double), true);
        open(var_name(pi, "_count"), sizeof(long long));
        open(var_name(pi, "_weight"), sizeof(double), true);
    }
    const std::vector<size_t> order = acc.sorted_slots();
    // Rounded up, so that a partly filled last chunk counts: 70000 bins make 3 chunks, the last
    // with 70000 - 65536 = 4464 bins. No bins make no chunks and no jobs.
    const size_t chunks = (order.size() + CHUNK - 1) / CHUNK;
    // A thread for this many bytes of chunks: more save little wall time
    // (the stores, one at a time, remain) and cost CPU time for their
    // start, their buffers and cold caches.
    constexpr size_t BYTES_PER_THREAD = size_t{16} << 20;
    const size_t bytes = chunks * CHUNK * bytes_per_bin;
    // A bin takes 24 bytes plus 32 per product. With two products that is 88, so a chunk is
    // 2883584 bytes and 12 chunks are 34603008, which allows 34603008 / 16777216 = 2 threads
    // however many were asked for. Less than 16 MiB divides to 0, which the max lifts to 1.
    threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, bytes / BYTES_PER_THREAD)));
    std::vector<chunk_writer::chunk_job> jobs;
    for (size_t chunk = 0; chunk < chunks; ++chunk)
        for (size_t c = 0; c < vars.size(); ++c) {
            // Two jobs of a chunk start a pass: the bin number (c = 0) and the first product's sum
            // (c = 5). The others carry true in the last field, which ties them to the job before,
            // so one call of the filler gathers the whole group.
            const bool first = c == 0 || c == BIN_COLUMNS;
            jobs.push_back({vars[c], chunk, nullptr, std::min(CHUNK, order.size() - chunk * CHUNK), !first});
        }

    const chunk_writer::filler fill = [&](size_t job, size_t, void *const *out) {
        // Jobs were pushed chunk by chunk, one for each variable, so the division undoes the
        // numbering. With two products there are 13 variables, and job 18 is chunk 1, column 5:
        // the totals of the second chunk. The filler relies on being called with the first job of
        // a group, so c is 0 or BIN_COLUMNS.
        const size_t chunk = job / vars.size(), c = job % vars.size(), n = jobs[job].n;
        const size_t *slots = &order[chunk * CHUNK];
        if (c == 0) {
            long long *bins = static_cast<long long *>(out[0]);
            int *rows = static_cast<int *>(out[1]), *granules = static_cast<int *>(out[2]);
            float *lats = static_cast<float *>(out[3]), *lons = static_cast<float *>(out[4]);
            // A chunk may start in the middle of the grid, and chunks may be filled by different
            // threads, so the row is looked up afresh from the first bin. From there it only moves
            // forward, which needs the slots in increasing bin order.
            int32_t row = g.row_of_bin(acc.bin_of_slot(slots[0]));
            float lat = static_cast<float>(g.centre_in_row(row, acc.bin_of_slot(slots[0])).lat);
            for (size_t k = 0; k < n; ++k) {
                const int64_t bin = acc.bin_of_slot(slots[k]);
                // The latitude is the same for a whole row and is worked out again only when the
                // row changes. The inner loop steps over rows that hold no data; the check against
                // g.rows() keeps first_bin from being asked for a row past the last.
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
        // The second pass. Here out[0] is the first product's sum, not the bin number, as the
        // group starts at BIN_COLUMNS.
        for (size_t k = 0; k < n; ++k) {
            // Both the first and the last product's totals are asked for, as a slot with several
            // products can span more than one cache line. The test keeps the index within this
            // chunk's n slots.
            if (k + AHEAD < n) {
                const accumulator::totals *ahead = acc.slot_totals(slots[k + AHEAD]);
                __builtin_prefetch(ahead);
                __builtin_prefetch(ahead + np - 1);
            }
            const accumulator::totals *t = acc.slot_totals(slots[k]);
            // The offsets 0 to 3 repeat the order in which each product's variables were opened:
            // sum, squares, count, weight. For the second product they are out[4] to out[7].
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

bool integer_type(nc_type type) {
    return type == NC_BYTE || type == NC_UBYTE || type == NC_SHORT || type == NC_USHORT || type == NC_INT ||
           type == NC_UINT || type == NC_INT64 || type == NC_UINT64;
}

// A variable that is read a chunk of bins at a time: one value a bin, of a
// number type (integers for what counts), or the reads would go past their
// buffers or cut values silently.
int column_id(int nc, const std::string &name, int bins_dim, bool integer) {
    const int var = var_id(nc, name);
    int ndims = 0, dim = -1;
    nc_type type;
    check_nc(nc_inq_varndims(nc, var, &ndims), "variable \"" + name + "\"");
    // nc_inq_vardimid writes one id per dimension, and dim has room for one, so it is asked only
    // once the variable is known to have a single dimension.
    if (ndims == 1) check_nc(nc_inq_vardimid(nc, var, &dim), "variable \"" + name + "\"");
    if (ndims != 1 || dim != bins_dim)
        throw error("variable \"" + name + "\" is not a column along \"bins\"");
    check_nc(nc_inq_vartype(nc, var, &type), "variable \"" + name + "\"");
    const bool integral = integer_type(type);
    // With integer set, a floating-point column is refused. Without it, integer columns are taken
    // as well as float and double, and are converted on reading; text and other types are refused.
    if (integer ? !integral : !integral && type != NC_FLOAT && type != NC_DOUBLE)
        throw error("variable \"" + name + "\" is not of " + (integer ? "an integer" : "a number") + " type");
    return var;
}

// An attribute of one integer; false when there is none.
bool one_int(int nc, const char *name, int &out) {
    nc_type type;
    size_t len = 0;
    if (nc_inq_att(nc, NC_GLOBAL, name, &type, &len) != NC_NOERR) return false;
    // The length is checked before the read, as nc_get_att_int would write all the values of a
    // longer attribute into the one int.
    if (len != 1 || !integer_type(type))
        throw error(std::string("attribute \"") + name + "\" is not one whole number");
    check_nc(nc_get_att_int(nc, NC_GLOBAL, name, &out), std::string("attribute \"") + name + "\"");
    return true;
}

// What no binning run writes: a total that is not a number, squares below
// zero, a weight below zero (each observation weighs 1 or, by area, the
// fraction of the bin it covers), totals without an observation, a bin that
// no granule or more granules than observations reached.
void check_bin(const binned_info &info, int64_t bin, int32_t granules, const accumulator::totals *t) {
    // The text is built for each bin, whether it passes or not. The bin number itself is not
    // checked here: the accumulator throws for one outside the grid when read_contents adds the
    // totals.
    const std::string at = "bin " + std::to_string(bin) + ": ";
    int64_t observations = 0;
    for (size_t p = 0; p < info.products.size(); ++p) {
        const std::string &name = info.products[p].name;
        // The finiteness tests come first, because a NaN makes the comparisons with < below false
        // and would slip through them.
        if (!std::isfinite(t[p].sum)) throw error(at + name + "_sum is not finite");
        if (!std::isfinite(t[p].sum_squares)) throw error(at + name + "_sum_squares is not finite");
        if (!std::isfinite(t[p].weight)) throw error(at + name + "_weight is not finite");
        if (t[p].sum_squares < 0) throw error(at + name + "_sum_squares is negative");
        if (t[p].observations < 0) throw error(at + name + "_count is negative");
        if (t[p].weight < 0 || (t[p].observations == 0 && t[p].weight != 0))
            throw error(at + name + "_weight does not fit " + name + "_count");
        // With no observations, the sums must be exactly 0, like the weight above; a negative zero
        // passes, since it compares equal to 0.
        if (t[p].observations == 0 && (t[p].sum != 0 || t[p].sum_squares != 0))
            throw error(at + name + "_sum without observations");
        // The sum over the products stops at INT64_MAX instead of wrapping. Negative counts were
        // refused above, so the subtraction cannot overflow. Only the comparison with granules
        // needs the sum, and there a capped value does as well as the true one.
        observations =
            t[p].observations > INT64_MAX - observations ? INT64_MAX : observations + t[p].observations;
    }
    // A granule counts in a bin when it brings an observation of some product, so the sum over all
    // products is its upper limit: 2 observations of one product and 1 of another allow up to 3
    // granules.
    if (granules < 1 || granules > observations)
        throw error(at + std::to_string(granules) + " granules for " + std::to_string(observations) +
                    " observations");
    // Without a list of inputs there is nothing to hold the count against. The cast is sound
    // because granules is at least 1 by now.
    if (!info.inputs.empty() && static_cast<uint64_t>(granules) > info.inputs.size())
        throw error(at + std::to_string(granules) + " granules of " + std::to_string(info.inputs.size()) +
                    " binned");
}

// The format and its version are checked before anything else, so that another kind of file is
// reported as such and not by some variable it lacks. The metadata comes next, as the accumulator
// needs the rows and the products before the first bin can be added.
binned read_contents(int nc) {
    int version = 0;
    if (!one_int(nc, FORMAT_ATTR, version))
        throw error("not a binned file (no attribute \"" + std::string(FORMAT_ATTR) + "\")");
    if (version != FORMAT_VERSION)
        throw error("binned file format " + std::to_string(version) + " is not known");
    int rows = 0;
    if (!one_int(nc, "grid_rows", rows)) throw error("no attribute \"grid_rows\"");

    binned_info info;
    info.weighting = required_text(nc, "weighting");
    if (info.weighting != "centre" && info.weighting != "area")
        throw error("weighting \"" + info.weighting + "\" is neither centre nor area");
    info.mask = required_text(nc, "mask");
    get_text(nc, NC_GLOBAL, "time_coverage_start", info.time_start);
    get_text(nc, NC_GLOBAL, "time_coverage_end", info.time_end);
    nc_type type;
    size_t n_inputs = 0;
    // The list may be missing: inputs then stays empty, which makes check_bin skip its test
    // against the inputs and merge_next compare paths instead.
    if (nc_inq_att(nc, NC_GLOBAL, "input_files", &type, &n_inputs) == NC_NOERR) {
        if (type != NC_STRING) throw error("attribute \"input_files\" is not a list of strings");
        std::vector<char *> inputs(n_inputs);
        check_nc(nc_get_att_string(nc, NC_GLOBAL, "input_files", inputs.data()), "attribute \"input_files\"");
        for (char *s : inputs) info.inputs.push_back(s ? s : "");
        // The library allocated the strings, so they are given back to it once copied; the vector
        // holds just the pointers.
        nc_free_string(n_inputs, inputs.data());
    }
    // A granule listed twice was counted twice.
    std::set<std::string> granules_seen;
    for (const std::string &g : info.inputs)
        if (!granules_seen.insert(g).second) throw error("granule " + g + " is listed twice");

    int dim = -1;
    size_t n = 0;
    check_nc(nc_inq_dimid(nc, "bins", &dim), "dimension \"bins\"");
    check_nc(nc_inq_dimlen(nc, dim, &n), "dimension \"bins\"");
    std::vector<product_vars> vars;
    std::set<std::string> products_seen;
    // vars and info.products grow together, so one index p serves both, and the accumulator's
    // products too.
    for (const std::string &name : split(required_text(nc, "products"), ',')) {
        if (!products_seen.insert(name).second) throw error("product " + name + " is listed twice");
        product_info p;
        p.name = name;
        product_vars v;
        v.sum = column_id(nc, name + "_sum", dim, false);
        v.sum_squares = column_id(nc, name + "_sum_squares", dim, false);
        v.count = column_id(nc, name + "_count", dim, true);
        v.weight = column_id(nc, name + "_weight", dim, false);
        get_text(nc, v.sum, "units", p.units);
        float range[2];
        // The length must be 2 before the read, as range has room for two values.
        size_t len = 0;
        if (nc_inq_attlen(nc, v.sum, "input_range", &len) != NC_NOERR || len != 2)
            throw error("no attribute \"input_range\" of two values on \"" + name + "_sum\"");
        check_nc(nc_get_att_float(nc, v.sum, "input_range", range), "attribute \"input_range\"");
        // Written as a negated <= so that a NaN at either end is refused too. Equal ends pass.
        if (!(range[0] <= range[1])) throw error("the input_range of " + name + " is no range");
        p.min = range[0];
        p.max = range[1];
        info.products.push_back(p);
        vars.push_back(v);
    }
    // info is moved from here; what follows must use b.info.
    binned b(rows, std::move(info));

    const int bin_var = column_id(nc, "bin", dim, true), granules_var = column_id(nc, "granules", dim, true);
    const size_t np = vars.size();
    std::vector<long long> bins(CHUNK);
    std::vector<int> granules(CHUNK);
    // Product p has its values from p * CHUNK on, also in a last read shorter than CHUNK: with two
    // products, bin k of the second is at 32768 + k. The buffers are made once and used again for
    // each read.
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
            // Checked before it is added, so the accumulator takes in only totals that a binning
            // run could have produced.
            check_bin(b.info, bins[k], granules[k], totals.data());
            // A bin listed twice would add up twice: it makes no new slot.
            const size_t slots = b.acc.bins();
            // Throws for a bin number outside the grid, which check_bin lets through. The bins
            // need not be in increasing order in the file.
            b.acc.add_totals(bins[k], granules[k], totals.data());
            if (b.acc.bins() == slots) throw error("bin " + std::to_string(bins[k]) + " is listed twice");
        }
    }
    return b;
}

// Appends values to a string as raw bytes, without tags or types, so payload_reader must take them
// back in the same order and with the same types. The string is the caller's and must outlive the
// writer.
class payload_writer {
   public:
    explicit payload_writer(std::string &into) : out(into) {}
    // Copies the bytes of the object itself, so it suits plain numbers; strings go to the overload
    // below, which is preferred for them.
    template <typename T>
    void put(const T &v) {
        out.append(reinterpret_cast<const char *>(&v), sizeof v);
    }
    void put(const std::string &text) {
        // The length goes first, always as 8 bytes, so that text may hold any character or be
        // empty.
        put(static_cast<uint64_t>(text.size()));
        out += text;
    }
    // A column starts at an offset that is a multiple of 8, so that the
    // reader takes it in place.
    static size_t aligned(size_t n) { return (n + 7) & ~size_t{7}; }
    std::string &out;
};

// Takes values from the front of a payload, moving at_ forward. at_ never passes the end, which
// keeps the subtractions of at_ from the size from wrapping. The bytes are not copied or owned:
// they must outlive the reader and the pointers it hands out.
class payload_reader {
   public:
    explicit payload_reader(std::string_view text) : in_(text) {}
    template <typename T>
    T get() {
        T v{};
        // Copied out, as a number after a text of odd length need not be aligned for its type.
        std::memcpy(&v, take(sizeof v), sizeof v);
        return v;
    }
    std::string text() {
        const uint64_t n = get<uint64_t>();
        return std::string(take(n), n);
    }
    const char *take(uint64_t n) {
        // Compared with what is left, not as at_ + n against the size: a huge n could wrap that
        // sum and pass.
        if (n > in_.size() - at_) throw error("a worker's result is cut short");
        const char *p = in_.data() + at_;
        at_ += n;
        return p;
    }
    // A column, which starts at a multiple of 8.
    const char *column(uint64_t n) {
        // The padding is counted from the start of the payload, as in serialise: at offset 61 it
        // is 3 bytes, at 64 none.
        const size_t pad = payload_writer::aligned(at_) - at_;
        if (pad > left()) throw error("a worker's result is cut short");
        at_ += pad;
        return take(n);
    }
    size_t left() const { return in_.size() - at_; }

   private:
    std::string_view in_;
    size_t at_ = 0;
};

// Bytes of one bin in a payload: its number, granule count and totals.
size_t payload_bytes_per_bin(size_t products) {
    // 8 + 4 + 32 per product, so 76 for two products. Padding between the columns is not counted.
    return sizeof(int64_t) + sizeof(int32_t) + products * sizeof(accumulator::totals);
}
// Flag names in a canonical order, so that "A,B" and "B,A" are one mask.
std::string canonical_mask(const std::string &mask) {
    // Empty names fall away in split, so "A,,B" equals "A,B", but repeats stay: "A,A" and "A" are
    // different masks.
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

// Widens the time range to take in another one; an empty end on either side counts as unknown and
// never replaces a known one. Times are compared as text, which is their order in time only while
// all are written in one fixed-width format. A range of 03:00 to 04:00 joined by 02:30 to 03:30
// becomes 02:30 to 04:00.
void binned_info::add_time(const std::string &start, const std::string &end) {
    if (!start.empty() && (time_start.empty() || start < time_start)) time_start = start;
    if (!end.empty() && (time_end.empty() || end > time_end)) time_end = end;
}

void write_binned(const std::string &path, const binned &b, unsigned threads) {
    // Both steps work on the temporary path. The definitions must be written and the file closed
    // before chunk_writer opens it again for the values.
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

// Errors from the library and from the content checks alike gain the path here, so the functions
// below need not know it.
binned read_binned(const std::string &path) {
    nc_handle nc;
    try {
        check_nc(nc_open(path.c_str(), NC_NOWRITE, &nc.id), "opening");
        return read_contents(nc.id);
    } catch (const error &e) {
        throw error("l2swath: cannot read " + path + ": " + e.what());
    }
}

// Checks that b can be added to a and returns the mapping accumulator::merge expects: to[k] is the
// index in a of b's product k. The products may be in another order: with X,Y in a and Y,X in b it
// returns 1,0. Neither side is changed.
std::vector<size_t> mergeable(const binned_info &a, int32_t ra, const binned_info &b, int32_t rb) {
    if (ra != rb) throw error("grids differ: " + std::to_string(ra) + " rows against " + std::to_string(rb));
    if (a.weighting != b.weighting)
        throw error("weighting differs: " + a.weighting + " against " + b.weighting);
    if (canonical_mask(a.mask) != canonical_mask(b.mask))
        throw error("masks differ: \"" + a.mask + "\" against \"" + b.mask + "\"");
    std::vector<size_t> to(b.products.size());
    // With equal numbers and each name of b found in a, distinct names make the mapping one to
    // one, so no total of a is left without a partner.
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

// All the refusals that depend on metadata come before the first total is added, so they leave
// into as it was. A count that overflows during the merge itself leaves it added to in part.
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

// from was read from paths[k], and into holds the files before it. The paths serve to find a
// repeated file and to name both sides in the message.
void merge_next(binned &into, const binned &from, const std::vector<std::string> &paths, size_t k) {
    try {
        // Without granules to tell it by, a file given again would count twice.
        if (from.info.inputs.empty())
            for (size_t j = 0; j < k; ++j)
                if (cli::same_file(paths[j], paths[k])) throw error("it is " + paths[j] + " again");
        merge_binned(into, from);
    } catch (const error &e) {
        throw error("l2swath: cannot merge " + paths[k] + " with " + paths[0] + ": " + e.what());
    }
}

void merge_files(const std::vector<std::string> &paths, const std::string &out) {
    if (paths.empty()) throw error("l2swath: nothing to merge");
    // The first file becomes the total and the others are read one at a time and dropped once
    // added, so two files at most are held at once. The output is written after the last merge: a
    // failure before that does not touch it.
    binned all = read_binned(paths[0]);
    for (size_t k = 1; k < paths.size(); ++k) merge_next(all, read_binned(paths[k]), paths, k);
    write_binned(out, all);
}

// Lays out a head of metadata, then three columns: bin numbers, granule counts and totals. room is
// called once, with the exact size, and must return that many bytes. merge_payload reads the head
// in this same order, so a field added here must be added there too.
void serialise(const binned &b, const std::function<char *(size_t)> &room) {
    using totals = accumulator::totals;
    std::string head;
    payload_writer w(head);
    const binned_info &info = b.info;
    w.put(static_cast<int32_t>(b.acc.grid().rows()));
    w.put(static_cast<uint64_t>(info.products.size()));
    for (const product_info &p : info.products) {
        w.put(p.name);
        w.put(p.units);
        w.put(p.min);
        w.put(p.max);
    }
    for (const std::string *t : {&info.weighting, &info.mask, &info.time_start, &info.time_end}) w.put(*t);
    w.put(static_cast<uint64_t>(info.inputs.size()));
    for (const std::string &g : info.inputs) w.put(g);
    const size_t n = b.acc.bins(), np = b.acc.products();
    w.put(static_cast<uint64_t>(n));
    // A head of 61 bytes with 3 bins and 2 products: the bins start at 64 and end at 88, the
    // granule counts end at 100, the totals start at 104, and the payload takes 104 + 3 * 2 * 32 =
    // 296 bytes.
    const size_t bins_end = payload_writer::aligned(head.size()) + n * sizeof(int64_t);
    const size_t granules_end = payload_writer::aligned(bins_end) + n * sizeof(int32_t);
    const size_t totals_at = payload_writer::aligned(granules_end);
    char *p = room(totals_at + n * np * sizeof(totals));
    std::memcpy(p, head.data(), head.size());
    // Clears the gaps before the columns, at most 7 bytes each and none where an end is aligned
    // already. The reader skips them, but they would otherwise carry whatever the memory held.
    for (size_t end : {head.size(), bins_end, granules_end})
        std::memset(p + end, 0, payload_writer::aligned(end) - end);
    // The room is aligned as any allocation: aligned offsets are aligned addresses.
    auto *bins = reinterpret_cast<int64_t *>(p + payload_writer::aligned(head.size()));
    auto *granules = reinterpret_cast<int32_t *>(p + payload_writer::aligned(bins_end));
    auto *sums = reinterpret_cast<totals *>(p + totals_at);
    // In bin order: the parent finds each block of bins once, and makes its
    // new slots in the order the binned file is written in. A slot's columns
    // are gathered in one pass, the totals of the slots ahead asked for early.
    constexpr size_t AHEAD = 8;
    const std::vector<size_t> order = b.acc.sorted_slots();
    for (size_t k = 0; k < n; ++k) {
        if (k + AHEAD < n) __builtin_prefetch(b.acc.slot_totals(order[k + AHEAD]));
        const size_t s = order[k];
        bins[k] = b.acc.bin_of_slot(s);
        granules[k] = b.acc.granules_of_slot(s);
        // The totals are copied as they lie in memory, so both sides must share the layout of the
        // struct, as a process and its workers do.
        std::memcpy(sums + k * np, b.acc.slot_totals(s), np * sizeof(totals));
    }
}

// Adds a payload made by serialise to total, or makes total from it when there is none yet. The
// first payload thereby fixes the grid, the settings and the order of the products for those that
// follow.
void merge_payload(std::optional<binned> &total, std::string_view payload) {
    using totals = accumulator::totals;
    payload_reader r(payload);
    const int32_t rows = r.get<int32_t>();
    binned_info info;
    const uint64_t np = r.get<uint64_t>();
    // Each product takes more than one byte, so a count above the bytes left cannot be true.
    // Testing it first keeps a damaged number from asking for a huge resize; the inputs below are
    // treated alike.
    if (np == 0 || np > r.left()) throw error("a worker's result is cut short");
    info.products.resize(np);
    for (product_info &p : info.products) {
        p.name = r.text();
        p.units = r.text();
        p.min = r.get<float>();
        p.max = r.get<float>();
    }
    for (std::string *t : {&info.weighting, &info.mask, &info.time_start, &info.time_end}) *t = r.text();
    const uint64_t inputs = r.get<uint64_t>();
    if (inputs > r.left()) throw error("a worker's result is cut short");
    info.inputs.resize(inputs);
    for (std::string &g : info.inputs) g = r.text();
    const uint64_t n = r.get<uint64_t>();
    // Divided, not multiplied, so that a large n cannot overflow the test; the products in the
    // column sizes below are then within bounds too. The padding is left out here and checked in
    // column.
    if (n > r.left() / payload_bytes_per_bin(np)) throw error("a worker's result is cut short");
    // The payload lies in an allocation or a mapping: aligned offsets are aligned addresses.
    const auto *bins = reinterpret_cast<const int64_t *>(r.column(n * sizeof(int64_t)));
    const auto *granules = reinterpret_cast<const int32_t *>(r.column(n * sizeof(int32_t)));
    const auto *sums = reinterpret_cast<const totals *>(r.column(n * np * sizeof(totals)));

    // The first result is built aside and moved into total at the end, so an error on the way
    // leaves total empty, not half filled.
    std::optional<binned> first;
    std::vector<size_t> to(np);
    if (total) {
        to = mergeable(total->info, total->acc.grid().rows(), info, rows);
    } else {
        for (size_t k = 0; k < np; ++k) to[k] = k;
        first.emplace(rows, info);
    }
    binned &into = total ? *total : *first;
    // All the bin numbers are checked before any totals are added, so a bad one near the end does
    // not leave the earlier bins merged.
    const int64_t last = into.acc.grid().total_bins();
    for (uint64_t s = 0; s < n; ++s)
        if (bins[s] < 1 || bins[s] > last)
            throw error("a worker's result holds bin " + std::to_string(bins[s]));
    bool same_order = true;
    // When the mapping is the identity, the totals can be added straight from the payload in one
    // call. Otherwise each bin's totals are first put in the order of into.
    for (size_t k = 0; k < np; ++k) same_order = same_order && to[k] == k;
    if (same_order) {
        into.acc.add_totals(n, bins, granules, sums);
    } else {
        std::vector<totals> mapped(np);
        for (uint64_t s = 0; s < n; ++s) {
            // With to = 1,0 the payload's first product lands in mapped[1] and its second in
            // mapped[0]. The mapping is one to one, so each entry is overwritten for every bin and
            // nothing stays from the one before.
            for (size_t k = 0; k < np; ++k) mapped[to[k]] = sums[s * np + k];
            into.acc.add_totals(bins[s], granules[s], mapped.data());
        }
    }
    // first was made with a copy of info, so it has the inputs and times already; adding them
    // again would list each granule twice.
    if (first) {
        total.emplace(std::move(*first));
    } else {
        total->info.inputs.insert(total->info.inputs.end(), info.inputs.begin(), info.inputs.end());
        total->info.add_time(info.time_start, info.time_end);
    }
}

}  // namespace l2bin
