// The l2swath command: shared declarations of the subcommands and their helpers.
#ifndef L2SWATH_TOOLS_CLI_H
#define L2SWATH_TOOLS_CLI_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "image.h"
#include "readL2scan.h"

namespace cli {

// Exit statuses of the tool.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FILE = 1;   // a file could not be used, or the work failed
constexpr int EXIT_USAGE = 2;  // the arguments were wrong

// A wrong argument: the message, then the command's usage, exit 2.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A file or product that cannot be used: the message alone, exit 1.
struct file_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A granule that the reader state of this process does not fit (the
// control-point count, band count or wavelength mapper of the granules it
// read before): a process that has read nothing yet reads it.
struct fresh_process : file_error {
    using file_error::file_error;
};

// ---- Arguments -------------------------------------------------------------

// One option a command accepts: its spellings and whether it takes a value.
struct option_spec {
    const char *short_name;  // "-p" or nullptr
    const char *long_name;   // "--lines"
    bool takes_value;
};

// Parsed arguments: positional words and the options seen (last one wins).
struct parsed_args {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;  // long name, value
    bool has(const std::string &long_name) const;
    const std::string *value(const std::string &long_name) const;
};

// Splits argv into options and positional words; "--" ends the options, and
// "--name=value" is accepted for options with values. Throws usage_error.
parsed_args parse_args(int argc, char **argv, const std::vector<option_spec> &specs);

// A half-open index range [first, last); either end may be left out ("10:").
struct index_range {
    int64_t first = 0;
    int64_t last = -1;  // -1: up to the end
};
index_range parse_range(const std::string &option, const std::string &text);
// "MIN:MAX" of two numbers.
void parse_value_range(const std::string &option, const std::string &text, double &lo, double &hi);
// A whole number within [lo, hi].
int64_t parse_int(const std::string &option, const std::string &text, int64_t lo, int64_t hi);
// Decode threads of each process that reads: --threads N, else the cores
// this process may run on divided among its `workers` reading processes.
int64_t decode_threads(const parsed_args &a, size_t workers);
// The same, set for the reads.
void apply_decode_threads(const parsed_args &a, size_t workers);
// A finite number within [lo, hi].
double parse_number(const std::string &option, const std::string &text, double lo, double hi);
// Names separated by commas, blanks around them and empty items dropped.
std::vector<std::string> split_names(const std::string &text);
std::string join(const std::vector<std::string> &items, const char *sep);
// Throws usage_error when the output `out` is one of `inputs`, however either
// is spelt (another path, a link): written, it would replace what it is made of.
void refuse_input_as_output(const std::string &out, const std::vector<std::string> &inputs);

// ---- Granules --------------------------------------------------------------

enum class file_format { hdf4, netcdf4 };

// What the tool learns of one product through the access layer, before the
// reader opens the file.
// A numeric attribute of a data set, as the file stores it.
struct stored_attr {
    std::string name;
    double value = 0;
};

struct product_desc {
    std::string name;
    int32_t stored_type = 0;  // the format's number type code
    int rank = 0;
    int32_t dims[3] = {0, 0, 0};
    double scale = 1.0;  // as the reader applies them
    double offset = 0.0;
    bool has_fill = false;  // the bad value the reader applies to stored integers
    double fill = 0.0;
    // Values of a float product that the tool treats as missing: its
    // "_FillValue" and "missing_value", which the reader passes through.
    std::vector<float> missing;
    // The file's own scale, offset and fill attributes, applied or not.
    std::vector<stored_attr> attrs;
    bool has_valid_min = false, has_valid_max = false;  // as stored
    double valid_min = 0, valid_max = 0;
    std::string long_name;
    std::vector<int32_t> chunks;  // empty: contiguous
    std::string compression;      // e.g. "deflate 4, shuffle"; empty: none
    bool has_units = false;
    std::string units;
    std::vector<int32_t> wavelengths;  // along the third dimension of a 3D product
    std::string wavelength_dim;        // "wavelength_3d" or "wavelength"
    bool convertible = true;           // a stored type the reader turns into values
};

struct granule_desc {
    std::string path;
    file_format format = file_format::netcdf4;
    std::vector<product_desc> products;
    std::vector<std::string> flag_names;  // bit k = entry k; empty without "l2_flags"
    // The bits of each flag: its "flag_masks" entry where the file has one
    // per name, else empty (flag k is bit k, as setupflags has it).
    std::vector<uint32_t> flag_bits;
    bool has_flags = false;
    bool has_title = false;
    bool has_orbit = false;  // an orbit number attribute
    int32_t lines = 0, pixels = 0;
    std::vector<int32_t> band_wavelengths;
    std::vector<int32_t> wave3d_wavelengths;
    // A "bands_per_pixel" dimension: without it the reader keeps the band
    // count of the granule it opened before in the process.
    bool own_band_count = false;
    // The file as the description started it, ended with the last copy.
    std::shared_ptr<void> open;

    const product_desc *find(const std::string &name) const;
};

// Checks that path names a readable HDF4 or netCDF4 file and describes its
// products and flags; whether the reader takes it is the reader's open to
// say. Throws file_error.
granule_desc describe_granule(const std::string &path);

// Claims this process's reader for g before it is opened: throws
// fresh_process when a granule read before would lend g its band count.
void claim_process(const granule_desc &g);

// The message of the reader's last failure kept in the host error mode, as
// one line: without our "-E- file:line - " prefix, its lines joined by "; ".
std::string reader_error();
// Throws fresh_process when that failure is the reader's rule of one
// control-point count per process (another process would open the granule).
void check_refusal_fits(const std::string &path);
// Opens path through the reader (plist as openL2 takes it) in the host error
// mode; on failure the record is released, the message kept for
// reader_error(), and false returned. The default mode holds again after.
bool open_checked(const std::string &path, const char *plist, l2prod_struct *rec);

// A requested product resolved against one granule.
struct product_request {
    std::string name;        // as requested
    std::string base;        // the file's product
    int32_t wavelength = 0;  // per-wavelength request: nm; 0 otherwise
};

// Resolves names against the granule: a product of the file, or a 3D product
// and one of its wavelengths ("Rrs_443"). Unknown names throw file_error
// with 'l2swath: product "X" not found in FILE', and so do products of a
// stored type that the reader does not convert.
std::vector<product_request> resolve_products(const granule_desc &g, const std::vector<std::string> &names);

// Prepares the reader for the product list: when a per-wavelength name is
// among them, sets up the mapper from g (flags kept on) and returns the final
// list; otherwise returns the names as they are. The mapper is set up once
// per process: a granule whose wavelengths differ from those it was set up
// from throws fresh_process.
std::vector<std::string> prepare_reader(const granule_desc &g, const std::vector<product_request> &req);
// The mapper's wavelength layout of a granule: equal for granules whose
// per-wavelength names map to the same slices.
std::string wavelength_layout(const granule_desc &g);

// Checks mask names against the granule's flags (in any case); an unknown
// one throws file_error naming the nearest flags.
void check_mask_names(const granule_desc &g, const std::vector<std::string> &names);

// Mask of the flags named in names (in any case): their "flag_masks" where
// the granule has them, else their positions in the record's flag-name list
// (comma-separated), selected through setupflags.
uint32_t flag_mask(const granule_desc &g, const char *flag_names, const std::vector<std::string> &names);

// "; did you mean A, B or C?" for the candidates nearest to name (edit
// distance, any case, at most three); empty when none is near.
std::string suggestion(const std::string &name, const std::vector<std::string> &candidates);

// The valid range of a product in the values the reader returns (its
// "valid_min"/"valid_max" through the scale and offset the reader applies);
// an end the file does not give is infinite.
void valid_range_of(const product_desc &p, float &lo, float &hi);

// "int16", "float32", ... of a stored number type code of the format.
std::string type_name(file_format fmt, int32_t code);
// ISO 8601 text of a year, day of year and millisecond of day.
std::string iso_time(int32_t year, int32_t day, int32_t msec);
// "%.7g", or "nan".
std::string format_value(double v);
// A double with full precision for JSON; "null" for NaN and infinities.
std::string json_number(double v, bool shorten_single = true);
std::string json_string(const std::string &s);

// ---- Line reads -----------------------------------------------------------

// How the tool counts a value, in this order: masked by a flag, NaN (bad to
// the reader), a float fill value, infinite, outside the valid range, valid.
enum class value_kind { masked, nan, fill, inf, out_of_range, valid };

// One granule opened through the reader for line reads, every line marked
// for the row-group caches unless mark_lines narrows it.
class swath_reader {
   public:
    // One value column: product position in the record and slice of it.
    struct column {
        int32_t product;
        int32_t slice;
        int32_t stride;  // values per pixel of the product
        std::string name;
        std::string units;           // empty when the product has none
        std::vector<float> missing;  // values the tool treats as missing
        float lo, hi;                // the file's valid range (-inf, inf: none)

        // The kind of an unmasked value; the valid range applies when asked.
        bool is_missing(float v) const {
            for (float m : missing)
                if (v == m) return true;
            return false;
        }
        value_kind kind(float v, bool valid_range) const {
            if (std::isnan(v)) return value_kind::nan;
            if (is_missing(v)) return value_kind::fill;
            if (std::isinf(v)) return value_kind::inf;
            if (valid_range && (v < lo || v > hi)) return value_kind::out_of_range;
            return value_kind::valid;
        }
    };

    swath_reader(const granule_desc &g, const std::vector<std::string> &products);
    ~swath_reader();
    swath_reader(const swath_reader &) = delete;
    swath_reader &operator=(const swath_reader &) = delete;

    const l2prod_struct &record() const { return rec_; }
    const std::vector<column> &columns() const { return columns_; }
    // Only lines [first, last) will be read.
    void mark_lines(int64_t first, int64_t last);
    // Reads line r; false when its geolocation failed. Throws file_error
    // when the reader refuses the line.
    bool read(int32_t r) {
        const int32_t status = readL2(&rec_, rec_.file_index, r, -1, marks_.data());
        if (status == L2_ERROR) refused();
        return status != L2_GEOLOC_FAILED;
    }
    float value(const column &c, int32_t pixel) const {
        return rec_.product_data[c.product][static_cast<size_t>(pixel) * c.stride + c.slice];
    }

   private:
    [[noreturn]] void refused() const;

    std::string path_;
    l2prod_struct rec_;
    std::vector<unsigned char> marks_;
    std::vector<column> columns_;
};

// A progress bar on stderr, drawn only when stderr is a terminal and the
// work has run for a while.
class progress {
   public:
    explicit progress(int64_t total);
    ~progress();
    void advance(int64_t done_units = 1);
    void finish();

   private:
    int64_t total_, done_ = 0;
    bool enabled_, shown_ = false;
    double start_, last_draw_ = 0;
};

// ---- Commands --------------------------------------------------------------

int cmd_info(int argc, char **argv);
int cmd_dump(int argc, char **argv);
int cmd_stats(int argc, char **argv);
int cmd_quicklook(int argc, char **argv);
int cmd_sample(int argc, char **argv);
int cmd_bin(int argc, char **argv);
int cmd_map(int argc, char **argv);

// The reason of the first failed write to standard output, or 0.
int stdout_errno();

// Prints a command's usage to the stream.
void print_usage(const std::string &command, std::FILE *stream);

}  // namespace cli

#endif
