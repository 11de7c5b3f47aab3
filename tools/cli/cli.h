// The l2swath command: shared declarations of the subcommands and their helpers.
#ifndef L2SWATH_TOOLS_CLI_H
#define L2SWATH_TOOLS_CLI_H

#include <cstdint>
#include <cstdio>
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
void apply_decode_threads(const parsed_args &a, size_t workers);
// A finite number within [lo, hi].
double parse_number(const std::string &option, const std::string &text, double lo, double hi);
// Names separated by commas, blanks around them and empty items dropped.
std::vector<std::string> split_names(const std::string &text);
std::string join(const std::vector<std::string> &items, const char *sep);

// ---- Granules --------------------------------------------------------------

enum class file_format { hdf4, netcdf4 };

// What the tool learns of one product through the access layer, before the
// reader opens the file.
struct product_desc {
    std::string name;
    int32_t stored_type = 0;  // the format's number type code
    int rank = 0;
    int32_t dims[3] = {0, 0, 0};
    double scale = 1.0;  // as the reader applies them
    double offset = 0.0;
    bool has_fill = false;  // netCDF "_FillValue", HDF4 "bad_value_scaled"
    double fill = 0.0;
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
    bool has_flags = false;
    bool has_title = false;
    int32_t lines = 0, pixels = 0;
    // Control points per line when the granule is geolocated by control
    // points, else 0. The reader wants one count for every file of a process.
    int32_t control_points = 0;
    std::vector<int32_t> band_wavelengths;
    std::vector<int32_t> wave3d_wavelengths;
    // A "bands_per_pixel" dimension: without it the reader keeps the band
    // count of the granule it opened before in the process.
    bool own_band_count = false;

    const product_desc *find(const std::string &name) const;
};

// Checks that path names a readable HDF4 or netCDF4 swath granule that the
// reader can open, and describes its products and flags. Throws file_error.
granule_desc describe_granule(const std::string &path);

// The message of the reader's last failure kept in the host error mode, as
// one line: without our "-E- file:line - " prefix, its lines joined by "; ".
std::string reader_error();
// Whether that failure is the reader's rule of one control-point count per
// process (another process would open the granule).
bool reader_refused_control_points();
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
// among them, sets up the mapper from `first` (flags kept on) and returns the
// final list; otherwise returns the names as they are.
std::vector<std::string> prepare_reader(const granule_desc &first, const std::vector<product_request> &req);

// Checks that the control-point granules among files share one count of
// control points, as the reader needs within one process; throws file_error.
void check_control_points(const std::vector<granule_desc> &files);

// Checks mask names against the granule's flags; throws file_error.
void check_mask_names(const granule_desc &g, const std::vector<std::string> &names);

// Mask over a flag-name list (comma-separated, as the record holds it) of the
// flags named exactly in names, selected through setupflags.
uint32_t flag_mask(const char *flag_names, const std::vector<std::string> &names);

// "int16", "float32", ... of a stored number type code of the format.
std::string type_name(file_format fmt, int32_t code);
// ISO 8601 text of a year, day of year and millisecond of day.
std::string iso_time(int32_t year, int32_t day, int32_t msec);
// "%.7g", or "nan".
std::string format_value(double v);
// A double with full precision for JSON; "null" for NaN and infinities.
std::string json_number(double v);
std::string json_string(const std::string &s);

// ---- Line reads -----------------------------------------------------------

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
        std::string units;  // empty when the product has none
    };

    swath_reader(const granule_desc &g, const std::vector<std::string> &products);
    ~swath_reader();
    swath_reader(const swath_reader &) = delete;
    swath_reader &operator=(const swath_reader &) = delete;

    const l2prod_struct &record() const { return rec_; }
    const std::vector<column> &columns() const { return columns_; }
    // Only lines [first, last) will be read.
    void mark_lines(int64_t first, int64_t last);
    // Reads line r; false when its geolocation failed.
    bool read(int32_t r);
    float value(const column &c, int32_t pixel) const {
        return rec_.product_data[c.product][static_cast<size_t>(pixel) * c.stride + c.slice];
    }

   private:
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

// Prints a command's usage to the stream.
void print_usage(const std::string &command, std::FILE *stream);

}  // namespace cli

#endif
