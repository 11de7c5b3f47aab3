// Binned files: the bins that hold data, with what was binned and how, as a
// netCDF4 file; and merging them, so that binning splits into independent
// runs over parts of the input and one merge of their results.
//
// Variables along the dimension "bins" (in increasing bin order): "bin"
// (int64), "row" (int32), "granules" (int32), "lat" and "lon" (the bin
// centres, float, for CF tools), and per product P: "P_sum", "P_sum_squares"
// and "P_weight" (double) and "P_count" (int64). Global attributes: the grid
// ("grid_rows", "grid_bins", "grid_definition"), "weighting" ("centre" or
// "area"), "products", "mask", "time_coverage_start"/"time_coverage_end",
// "input_files" (one string per granule); per product "units" and
// "input_range" (the values admitted, minimum and maximum) on "P_sum".
#ifndef L2SWATH_TOOLS_BIN_BINNED_FILE_H
#define L2SWATH_TOOLS_BIN_BINNED_FILE_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accumulator.h"

namespace l2bin {

struct product_info {
    std::string name;
    std::string units;
    float min = 0, max = 3.40282347e+38f;  // values outside were not binned
};

struct binned_info {
    std::vector<product_info> products;
    std::string weighting = "centre";  // "centre" or "area"
    std::string mask;                  // flag names, comma-separated; empty: none
    std::string time_start, time_end;  // ISO 8601 (UTC, "Z"); empty: no granule yet
    std::vector<std::string> inputs;   // the granules binned, in order

    // Widens the time span to a granule's (same ISO form, so text order is time order).
    void add_time(const std::string &start, const std::string &end);
};

struct binned {
    binned_info info;
    accumulator acc;

    // Throws error for a grid that cannot be made or no products.
    binned(int32_t rows, binned_info i) : info(std::move(i)), acc(rows, info.products.size()) {}
};

// Writes to a new file beside `path` and renames it into place, so that a
// reader never sees half a file; its chunks compressed on up to `threads`
// threads. Throws error naming the path and the failure.
void write_binned(const std::string &path, const binned &b, unsigned threads = 1);

// Reads a file that write_binned wrote; throws error naming the path when it
// is not one or cannot be read.
binned read_binned(const std::string &path);

// For each product of `from`, the product of `into` that it adds to. Throws
// error (saying why) when the two differ in grid, weighting, mask, products,
// units or ranges.
std::vector<size_t> mergeable(const binned_info &into, int32_t into_rows, const binned_info &from,
                              int32_t from_rows);

// Adds `from` to `into`: sums, squares, counts, weights and granule counts
// add up bin by bin, the time span widens and the input lists join. Merging
// is associative and commutative to rounding. Throws error (saying why) when
// the two differ in grid, weighting, mask, products, units or ranges, or
// share a granule, which would count it twice.
void merge_binned(binned &into, const binned &from);

// Merges `from`, read from paths[k], into `into`, which holds paths[0] to
// paths[k - 1]: as merge_binned, and refusing a file without granules listed
// that is one of those under any name. Throws error naming both files.
void merge_next(binned &into, const binned &from, const std::vector<std::string> &paths, size_t k);

// Merges binned files into `out` (which may be one of them).
void merge_files(const std::vector<std::string> &paths, const std::string &out);

// A binned result as the payload a worker process sends its parent: its
// description, then its bins in bin order, their granule counts and their
// totals, each column whole and aligned, in this machine's byte order
// (parent and workers share it); written straight into room(n bytes).
void serialise(const binned &b, const std::function<char *(size_t)> &room);

// Adds a payload to `total` (made from the first one). Everything is checked
// before anything is added: a payload that does not fit leaves the total as
// it was (counts that would overflow excepted: see add_totals). Granule
// names are not checked against those added already.
void merge_payload(std::optional<binned> &total, std::string_view payload);

}  // namespace l2bin

#endif
