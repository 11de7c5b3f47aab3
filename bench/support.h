// Shared pieces of the benchmarks: the granules they read, the "limit" (every
// data set that readL2 touches read whole with one library call and decoded
// by the same rules), the bare-open baseline and resident-memory probes.
#ifndef L2SWATH_BENCH_SUPPORT_H
#define L2SWATH_BENCH_SUPPORT_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sample_writer.h"

namespace l2bench {

// ---- Granules ---------------------------------------------------------------

enum class size_class { big, small };

// Options of the benchmark granules: big is 2030 x 1354 with twelve 16-bit
// scaled 2D products, one 3D product over 10 wavelengths and the writer's
// other products; small is the same content on 100 x 100.
l2sample::options granule_options(l2sample::format fmt, size_class size);

// Path of a granule in the data directory, written first when it is missing.
std::string granule(l2sample::format fmt, size_class size);

// Directory of the granules (the build tree's bench/data unless set).
void set_data_dir(const std::string &dir);
const std::string &data_dir();

// Product names of a granule in file order, and joined with commas.
std::vector<std::string> product_names(l2sample::format fmt, size_class size);
std::string product_list(l2sample::format fmt, size_class size);

// Removes "--data-dir=DIR" from argv (before benchmark::Initialize sees it).
void parse_data_dir(int *argc, char **argv);

// ---- Decoding rules of the limit --------------------------------------------

// Stored kinds that decode to floats; the same table as the line reader's.
enum class kind { float32, int32, int16, uint8, int8, other };

struct decode_params {
    kind k = kind::other;
    int16_t bad = -32768;
    float slope = 1.0f;
    float intercept = 0.0f;
};

// The kind and default bad value of a product of stored type ds_type (a DS_*
// code) in format fmt (DS_FMT_*), by the reader's conversion table.
void set_kind(int32_t fmt, int32_t ds_type, decode_params *p);

inline float nan_value() {
    const uint32_t bits = 0x7FC00000u;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// n stored values at src into floats at out.
inline void decode(const decode_params &p, const void *src, float *out, size_t n) {
    const float bad_out = nan_value();
    const float sat = -32767.0f;
    const float s = p.slope, o = p.intercept;
    switch (p.k) {
        case kind::float32:
            std::memcpy(out, src, n * sizeof(float));
            break;
        case kind::int32: {
            const int32_t *v = static_cast<const int32_t *>(src);
            const int32_t b = p.bad;
            for (size_t i = 0; i < n; ++i)
                out[i] = v[i] == b ? bad_out : v[i] == -32767 ? sat : float(v[i]) * s + o;
            break;
        }
        case kind::int16: {
            const int16_t *v = static_cast<const int16_t *>(src);
            for (size_t i = 0; i < n; ++i)
                out[i] = v[i] == p.bad ? bad_out : v[i] < -32766 ? sat : float(v[i]) * s + o;
            break;
        }
        case kind::uint8: {
            const uint8_t *v = static_cast<const uint8_t *>(src);
            const int32_t b = p.bad;
            for (size_t i = 0; i < n; ++i) out[i] = int32_t(v[i]) == b ? bad_out : float(v[i]) * s + o;
            break;
        }
        case kind::int8: {
            const int8_t *v = static_cast<const int8_t *>(src);
            const int32_t b = p.bad;
            for (size_t i = 0; i < n; ++i) out[i] = int32_t(v[i]) == b ? bad_out : float(v[i]) * s + o;
            break;
        }
        case kind::other:
            break;
    }
}

// ---- The limit ------------------------------------------------------------

// Buffers of one limit read, kept between iterations so that only the first
// one allocates.
struct limit_buffers {
    std::vector<std::vector<unsigned char>> stored;  // per data set, as stored
    std::vector<std::vector<float>> decoded;         // per product
    size_t bytes_read = 0;                           // stored bytes of the last read
};

// A product as the line reader reads it: the file variable and, for a 3D
// variable, `depth` values along the third dimension from `slice_start`.
struct limit_item {
    std::string var;
    int32_t slice_start = 0;
    int32_t depth = 1;
};

// What readL2 reads of each product of `plist` in `path` (one openL2 to ask).
std::vector<limit_item> reader_items(const std::string &path, const std::string &plist);

// Every data set that readL2 of every line reads (the products of `items`,
// "l2_flags", "eng_qual", "s_flags", "nflag", "pixnum", "longitude",
// "latitude"): found, read whole with one call each (a product's slab over all
// lines and pixels), products decoded into float arrays, the file closed.
// Throws std::runtime_error on failure.
void limit_netcdf(const std::string &path, const std::vector<limit_item> &items, limit_buffers *b);
void limit_hdf4(const std::string &path, const std::vector<limit_item> &items, limit_buffers *b);
// The limit of the format as a benchmark body; its buffers are kept across
// runs, as the reader keeps its row-group buffers.
std::function<void()> limit_run(l2sample::format fmt, const std::string &path,
                                const std::vector<limit_item> &items);

// One chunk's stored bytes and the size it decodes to.
struct stored_chunk {
    std::vector<unsigned char> stored;
    size_t decoded = 0;
};

// The stored chunks of the data sets that limit_hdf4 reads, located with
// SDgetdatainfo and read into memory. Throws std::runtime_error on failure.
std::vector<stored_chunk> hdf4_stored_chunks(const std::string &path, const std::vector<limit_item> &items);

// The inquiries that openL2 makes of a netCDF granule, with bare netCDF-C
// calls on one open: groups, dimensions, global attributes, the per-line and
// per-file tables read whole, every product's id, type, shape and decoding
// attributes, the geolocation and flag data sets; then nc_close.
void bare_open_netcdf(const std::string &path);

// ---- Memory -------------------------------------------------------------------

// Peak and current resident set of this process, KiB.
long peak_rss_kib();
long current_rss_kib();

}  // namespace l2bench

#endif
