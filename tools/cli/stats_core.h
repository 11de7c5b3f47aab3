// l2swath stats: the statistics of a granule, their merge over granules, and
// their text, JSON and CSV forms. A granule's result travels between
// processes as a string (serialize/deserialize), exactly.
#ifndef L2SWATH_TOOLS_STATS_CORE_H
#define L2SWATH_TOOLS_STATS_CORE_H

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"

namespace cli {

// Counts of one product (or wavelength slice), and the moments of its valid
// values as count, mean and sum of squared deviations, so that results of
// any partition of the values merge to the same figures.
struct product_stats {
    std::string product;
    bool has_units = false;
    std::string units;
    int64_t values = 0, valid = 0, nan = 0, fill = 0, inf = 0, masked = 0, out_of_range = 0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    double mean = 0, m2 = 0;

    // Adds another set of values of the same product (Chan's pairwise merge).
    void merge(const product_stats &o);
    // Population standard deviation of the valid values.
    double std_dev() const;
};

struct granule_stats {
    std::string file;
    bool ok = true;
    std::string error;  // why it failed, without the "l2swath: " prefix
    std::vector<std::string> mask;
    std::vector<product_stats> products;
};

struct stats_options {
    std::vector<std::string> masks;
    bool valid_range = false;  // count values outside "valid_min"/"valid_max" apart
};

// Reads the granule's products line by line and counts every value.
granule_stats stats_of(const granule_desc &g, const std::vector<std::string> &products,
                       const stats_options &opt, progress *bar);

// A granule that could not be read, for the outputs that list every granule.
granule_stats failed_stats(const std::string &file, const std::string &message,
                           const std::vector<std::string> &masks);

std::string serialize(const granule_stats &g);
// Throws file_error for a text that serialize did not write.
granule_stats deserialize(std::string_view text);

enum class stats_format { text, json, csv };

// The output of a run, granule by granule in input order: add() returns what
// to print for a granule now, finish() the rest (the total with --total).
class stats_report {
   public:
    stats_report(stats_format format, bool total) : format_(format), total_(total) {}
    std::string add(const granule_stats &g);
    std::string finish();

   private:
    stats_format format_;
    bool total_;
    size_t granules_ = 0, failed_ = 0;
    bool printed_ = false;  // a granule's part was printed
    std::vector<product_stats> sum_;
};

}  // namespace cli

#endif
