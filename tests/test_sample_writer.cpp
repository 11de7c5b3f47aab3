// The sample-granule writer: files of both formats and all three geolocation schemes
// hold the documented dimensions, groups, attributes and values, read back with
// netCDF-C and the SD API, and the navigation data put every pixel where the scene says.
#include <gtest/gtest.h>
#include <hdf.h>  // HDF4 types and constants; mfhdf.h would clash with netcdf.h
#include <netcdf.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sample_writer.h"
#include "test_support.h"

// The few SD-API calls the checks need (declared in mfhdf.h).
extern "C" {
// These prototypes are written by hand with C linkage, so the linker matches them by name alone.
// They must agree with the library in argument order and types; a mismatch would still link and
// then pass wrong arguments.
int32 SDstart(const char *name, int32 accs);
intn SDend(int32 fid);
int32 SDselect(int32 fid, int32 idx);
int32 SDnametoindex(int32 fid, const char *name);
intn SDgetinfo(int32 sdsid, char *name, int32 *rank, int32 *dimsizes, int32 *nt, int32 *nattr);
intn SDreaddata(int32 sdsid, int32 *start, int32 *stride, int32 *end, void *data);
int32 SDgetdimid(int32 sdsid, intn number);
intn SDdiminfo(int32 id, char *name, int32 *size, int32 *nt, int32 *nattr);
int32 SDfindattr(int32 id, const char *attrname);
intn SDattrinfo(int32 id, int32 idx, char *name, int32 *nt, int32 *count);
intn SDreadattr(int32 id, int32 idx, void *buf);
intn SDgetchunkinfo(int32 sdsid, HDF_CHUNK_DEF *chunk_def, int32 *flags);
intn SDendaccess(int32 id);
}

namespace {

using namespace l2sample;
namespace fs = std::filesystem;

constexpr double pi = 3.14159265358979323846;

// ---- A format-neutral view of a written file ----

enum class kind { i8, u8, i16, i32, f32, text, other };

// A variable as stored, flattened with the last dimension varying fastest. Values are widened to
// double, which holds every int8 to int32 and float32 value exactly, so comparisons with == lose
// nothing. An absent variable keeps found false and empty vectors.
struct array {
    bool found = false;
    kind type = kind::other;
    std::vector<size_t> shape;
    std::vector<double> values;
};

// Character attributes fill text and leave values empty; numeric ones do the reverse. When found
// is false both are empty, so comparing text or values with a non-empty expectation also catches
// an absent attribute.
struct attribute {
    bool found = false;
    kind type = kind::other;
    std::string text;
    std::vector<double> values;
};

// chunks has one length per dimension when chunked is true and is empty otherwise. shuffled is
// filled in for netCDF only, so HDF4 granules leave it false.
struct storage {
    bool chunked = false, deflated = false, shuffled = false;
    std::vector<size_t> chunks;
};

// Lets one test body check both formats. Lookups report an absent item through found or an empty
// result instead of failing, so tests can also assert that something was not written.
class granule {
   public:
    virtual ~granule() = default;
    // group: a netCDF group ("" the root); HDF4 files ignore it.
    virtual array var(const std::string &group, const std::string &name) const = 0;
    // var empty: an attribute of the group (global for the root).
    virtual attribute att(const std::string &group, const std::string &var,
                          const std::string &name) const = 0;
    virtual storage layout(const std::string &group, const std::string &name) const = 0;
    virtual std::vector<std::string> dim_names(const std::string &group, const std::string &name) const = 0;
};

// Stored types by the code of each library: netCDF, HDF4, and the writer's own.
struct type_row {
    // One stored type under its four names. nc_kind, hdf_kind and kind_of each search the table by
    // a different column, so a new numeric type needs a row here to be recognised by all three.
    kind k;
    nc_type nc;
    int32 hdf;
    stored_type sample;
};
const type_row type_table[] = {{kind::i8, NC_BYTE, DFNT_INT8, stored_type::int8},
                               {kind::u8, NC_UBYTE, DFNT_UINT8, stored_type::uint8},
                               {kind::i16, NC_SHORT, DFNT_INT16, stored_type::int16},
                               {kind::i32, NC_INT, DFNT_INT32, stored_type::int32},
                               {kind::f32, NC_FLOAT, DFNT_FLOAT32, stored_type::float32}};

kind nc_kind(nc_type t) {
    for (const type_row &r : type_table)
        if (r.nc == t) return r.k;
    // Character data has no row in the table because the writer's stored_type is not used for it;
    // it is recognised here. Types in neither place become other, which matches no expected kind.
    return t == NC_CHAR ? kind::text : kind::other;
}

class nc_granule final : public granule {
   public:
    // Throws if the file cannot be opened. The destructor does not run after a throwing
    // constructor, so nc_close is only called on an id that nc_open delivered.
    explicit nc_granule(const std::string &path) {
        if (nc_open(path.c_str(), NC_NOWRITE, &ncid_) != NC_NOERR)
            throw std::runtime_error("nc_open " + path);
    }
    ~nc_granule() override { nc_close(ncid_); }

    // Returns the root id for an empty name and -1 for a group that does not exist. var and att
    // test for the -1 before using the id.
    int group(const std::string &g) const {
        if (g.empty()) return ncid_;
        int id;
        return nc_inq_grp_ncid(ncid_, g.c_str(), &id) == NC_NOERR ? id : -1;
    }

    array var(const std::string &g, const std::string &name) const override {
        array a;
        int grp = group(g), id, ndims;
        nc_type t;
        if (grp < 0 || nc_inq_varid(grp, name.c_str(), &id) != NC_NOERR) return a;
        a.found = true;
        nc_inq_vartype(grp, id, &t);
        a.type = nc_kind(t);
        nc_inq_varndims(grp, id, &ndims);
        std::vector<int> dims(ndims);
        nc_inq_vardimid(grp, id, dims.data());
        // Starting from 1 makes a scalar work without a special case: it has no dimensions, so
        // shape stays empty and exactly one value is read, as for ntilts in a netCDF granule.
        size_t n = 1;
        for (int d : dims) {
            size_t len;
            nc_inq_dimlen(grp, d, &len);
            a.shape.push_back(len);
            n *= len;
        }
        a.values.resize(n);
        // The call converts the stored type to double but does not apply scale_factor or
        // add_offset, so these are the packed numbers that scene::stored is compared with.
        EXPECT_EQ(nc_get_var_double(grp, id, a.values.data()), NC_NOERR) << name;
        return a;
    }

    attribute att(const std::string &g, const std::string &v, const std::string &name) const override {
        attribute a;
        int grp = group(g), id = NC_GLOBAL;
        // An empty variable name leaves id at NC_GLOBAL, which addresses the attributes of the
        // group itself. Only a non-empty name is looked up, and a failed lookup returns the
        // attribute as not found.
        if (grp < 0 || (!v.empty() && nc_inq_varid(grp, v.c_str(), &id) != NC_NOERR)) return a;
        nc_type t;
        size_t len;
        if (nc_inq_att(grp, id, name.c_str(), &t, &len) != NC_NOERR) return a;
        a.found = true;
        a.type = nc_kind(t);
        if (t == NC_CHAR) {
            // The length from nc_inq_att is the exact number of characters and the library adds no
            // terminator, so the string is sized first and filled in place.
            a.text.resize(len);
            nc_get_att_text(grp, id, name.c_str(), a.text.data());
        } else {
            a.values.resize(len);
            nc_get_att_double(grp, id, name.c_str(), a.values.data());
        }
        return a;
    }

    storage layout(const std::string &g, const std::string &name) const override {
        storage s;
        int grp = group(g), id, ndims, mode, shuffle, deflate, level;
        // An unknown group arrives here as id -1, for which the lookup fails as it does for an
        // unknown variable, so both cases return the default storage with every flag false.
        if (nc_inq_varid(grp, name.c_str(), &id) != NC_NOERR) return s;
        nc_inq_varndims(grp, id, &ndims);
        s.chunks.resize(ndims);
        nc_inq_var_chunking(grp, id, &mode, s.chunks.data());
        s.chunked = mode == NC_CHUNKED;
        // A contiguous variable has no chunk lengths, so the entries sized above are dropped to
        // keep chunks empty whenever chunked is false.
        if (!s.chunked) s.chunks.clear();
        nc_inq_var_deflate(grp, id, &shuffle, &deflate, &level);
        s.deflated = deflate != 0;
        s.shuffled = shuffle != 0;
        return s;
    }

    // Returns the names in the order of the variable's dimensions, slowest first, so a test can
    // tell which of two third dimensions a product uses. An absent variable gives an empty list.
    std::vector<std::string> dim_names(const std::string &g, const std::string &name) const override {
        int grp = group(g), id, ndims;
        std::vector<std::string> out;
        if (nc_inq_varid(grp, name.c_str(), &id) != NC_NOERR) return out;
        nc_inq_varndims(grp, id, &ndims);
        std::vector<int> dims(ndims);
        nc_inq_vardimid(grp, id, dims.data());
        for (int d : dims) {
            char buf[NC_MAX_NAME + 1];
            nc_inq_dimname(grp, d, buf);
            out.push_back(buf);
        }
        return out;
    }

    // Public because the tests pass it directly to nc_inq_dimid; the common interface has no query
    // for a dimension by name.
    int ncid_ = -1;
};

kind hdf_kind(int32 nt) {
    for (const type_row &r : type_table)
        if (r.hdf == nt) return r.k;
    return nt == DFNT_CHAR8 ? kind::text : kind::other;
}

// Reads n elements of T from the byte buffer and converts each to double. The buffer must hold at
// least n * sizeof(T) bytes, which the callers ensure by sizing it with DFKNTsize.
template <class T>
std::vector<double> widen(const std::vector<unsigned char> &raw, size_t n) {
    const T *v = reinterpret_cast<const T *>(raw.data());
    return std::vector<double>(v, v + n);
}

std::vector<double> to_doubles(int32 nt, const std::vector<unsigned char> &raw, size_t n) {
    switch (nt) {
        case DFNT_INT8:
            return widen<int8_t>(raw, n);
        case DFNT_UINT8:
            return widen<uint8_t>(raw, n);
        case DFNT_INT16:
            return widen<int16_t>(raw, n);
        case DFNT_INT32:
            return widen<int32_t>(raw, n);
        case DFNT_FLOAT32:
            return widen<float>(raw, n);
        default:
            // An unhandled type still gives n entries, but all NaN. In same() a NaN matches only
            // another NaN, so such data fails against any ordinary number.
            return std::vector<double>(n, NAN);
    }
}

class hdf_granule final : public granule {
   public:
    // SDstart reports failure through its return value, which is turned into an exception here so
    // that no test goes on with an invalid id.
    explicit hdf_granule(const std::string &path) {
        sd_ = SDstart(path.c_str(), DFACC_READ);
        if (sd_ == FAIL) throw std::runtime_error("SDstart " + path);
    }
    ~hdf_granule() override { SDend(sd_); }

    // Runs f on the selected data set, or returns false when it is absent.
    bool with_sds(const std::string &name, const std::function<void(int32)> &f) const {
        // A name leads to an index, and SDselect turns the index into the id that the other calls
        // need. The id is released as soon as f returns, so f must copy out what it wants and not
        // keep the id.
        const int32 idx = SDnametoindex(sd_, name.c_str());
        if (idx == FAIL) return false;
        const int32 id = SDselect(sd_, idx);
        f(id);
        SDendaccess(id);
        return true;
    }

    // HDF4 data sets are looked up by name across the whole file, so the group argument is
    // ignored. found comes from the return value of with_sds, and the lambda fills in the rest
    // only when the data set exists.
    array var(const std::string &, const std::string &name) const override {
        array a;
        a.found = with_sds(name, [&](int32 id) {
            char nm[H4_MAX_NC_NAME];
            int32 rank, dims[H4_MAX_VAR_DIMS], nt, nattr;
            SDgetinfo(id, nm, &rank, dims, &nt, &nattr);
            a.type = hdf_kind(nt);
            size_t n = 1;
            for (int k = 0; k < rank; ++k) {
                a.shape.push_back(dims[k]);
                n *= dims[k];
            }
            // The SD call delivers the stored type unconverted, so the data go into a byte buffer
            // sized by the element width, for example 40 * 31 * 2 bytes for an int16 product, and
            // are widened afterwards.
            std::vector<unsigned char> raw(n * DFKNTsize(nt));
            std::vector<int32> start(rank, 0);
            // Zero starts, no stride and the full dimension sizes as edge lengths read the entire
            // data set in one call.
            EXPECT_NE(SDreaddata(id, start.data(), nullptr, dims, raw.data()), FAIL) << name;
            a.values = to_doubles(nt, raw, n);
        });
        return a;
    }

    // Works for the file id and for a data set id alike, since the SD attribute calls accept both.
    // att uses the first for global attributes and the second inside with_sds.
    attribute read_att(int32 id, const std::string &name) const {
        attribute a;
        const int32 idx = SDfindattr(id, name.c_str());
        if (idx == FAIL) return a;
        char nm[H4_MAX_NC_NAME];
        int32 nt, count;
        SDattrinfo(id, idx, nm, &nt, &count);
        // The extra byte keeps the buffer non-empty even for a count of 0. It is never part of the
        // result, because both branches below use count rather than the buffer size.
        std::vector<unsigned char> raw(static_cast<size_t>(count) * DFKNTsize(nt) + 1);
        SDreadattr(id, idx, raw.data());
        a.found = true;
        a.type = hdf_kind(nt);
        if (nt == DFNT_CHAR8)
            a.text.assign(reinterpret_cast<const char *>(raw.data()), count);
        else
            a.values = to_doubles(nt, raw, count);
        return a;
    }

    attribute att(const std::string &, const std::string &v, const std::string &name) const override {
        if (v.empty()) return read_att(sd_, name);
        attribute a;
        with_sds(v, [&](int32 id) { a = read_att(id, name); });
        return a;
    }

    storage layout(const std::string &, const std::string &name) const override {
        storage s;
        with_sds(name, [&](int32 id) {
            HDF_CHUNK_DEF def;
            int32 flags = HDF_NONE;
            std::memset(&def, 0, sizeof def);
            SDgetchunkinfo(id, &def, &flags);
            s.chunked = (flags & HDF_CHUNK) != 0;
            // HDF_COMP includes the HDF_CHUNK bit, so a plain non-zero test would report every
            // chunked data set as compressed. Comparing with the full mask requires the
            // compression bit as well.
            s.deflated = (flags & HDF_COMP) == HDF_COMP;
            char nm[H4_MAX_NC_NAME];
            int32 rank, dims[H4_MAX_VAR_DIMS], nt, nattr;
            SDgetinfo(id, nm, &rank, dims, &nt, &nattr);
            // The chunk lengths in def mean something only for a chunked data set, and the rank
            // has to be fetched separately because the definition does not carry it.
            if (s.chunked)
                for (int k = 0; k < rank; ++k) s.chunks.push_back(def.chunk_lengths[k]);
        });
        return s;
    }

    std::vector<std::string> dim_names(const std::string &, const std::string &name) const override {
        std::vector<std::string> out;
        with_sds(name, [&](int32 id) {
            char nm[H4_MAX_NC_NAME];
            int32 rank, dims[H4_MAX_VAR_DIMS], nt, nattr;
            SDgetinfo(id, nm, &rank, dims, &nt, &nattr);
            for (int k = 0; k < rank; ++k) {
                int32 size, dnt, dattr;
                // In HDF4 a dimension is an object with its own id, obtained per axis. The name
                // buffer of the data set is reused here, since that name is not needed any more.
                SDdiminfo(SDgetdimid(id, k), nm, &size, &dnt, &dattr);
                out.push_back(nm);
            }
        });
        return out;
    }

    int32 sd_ = FAIL;
};

// ---- Helpers ----

using l2test::temp_dir;

// The caller states the format; it is not derived from the path. Some tests therefore write files
// without any extension, such as "nav" and "s".
std::unique_ptr<granule> open_granule(const std::string &path, format f) {
    if (f == format::netcdf) return std::make_unique<nc_granule>(path);
    return std::make_unique<hdf_granule>(path);
}

kind kind_of(stored_type t) {
    for (const type_row &r : type_table)
        if (r.sample == t) return r.k;
    return kind::other;
}

// Equality that also accepts two NaNs, needed because masked float products and their fill values
// can be NaN and NaN == NaN is false.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Compares every value of a variable with expected(i), stopping at the first mismatch.
void expect_values(const array &a, const std::function<double(size_t)> &expected, const std::string &what) {
    // Returns from this helper only, so the calling test continues with its next item. The loop
    // below runs over the values that were read, so a variable that is too short would pass here;
    // callers compare the shape separately where the size matters.
    ASSERT_TRUE(a.found) << what;
    for (size_t i = 0; i < a.values.size(); ++i)
        if (!same(a.values[i], expected(i))) {
            ADD_FAILURE() << what << " value " << i << ": " << a.values[i] << " != " << expected(i);
            return;
        }
}

// A braced list cannot stand alone as a macro argument, so this call wraps it for EXPECT_EQ. A
// float in the list widens to the same double as the stored float does when read back.
std::vector<double> numbers(std::initializer_list<double> v) { return v; }

// ---- Layout and content of both formats and all schemes ----

struct layout_case {
    const char *label;
    format fmt;
    geolocation geo;
    mission sensor;
};

// GoogleTest finds this overload by argument type and prints the label in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const layout_case &c, std::ostream *os) { *os << c.label; }

class SampleLayout : public ::testing::TestWithParam<layout_case> {};

// The sizes are chosen to be awkward. Lines and pixels differ, so swapped axes show up; 40 lines
// in chunks of 16 leave a last chunk of 8; and the four- and three-value third dimensions cannot
// be confused with each other.
options small_options(const layout_case &c) {
    options o;
    o.fmt = c.fmt;
    o.geo = c.geo;
    o.sensor = c.sensor;
    o.lines = 40;
    o.pixels = 31;
    o.extra_int16_products = 2;
    o.n_wave3d = 4;
    o.n_bands = 3;
    o.n_tilts = 3;
    o.chunk_lines = 16;
    o.seed = 7;
    return o;
}

// Writes one granule, then builds a second scene from the same options and compares the file with
// it. This works because a scene is fully determined by its options, seed included.
TEST_P(SampleLayout, HoldsTheScene) {
    const layout_case c = GetParam();
    const options o = small_options(c);
    temp_dir dir;
    const std::string path = dir.file(c.fmt == format::netcdf ? "g.nc" : "g.hdf");
    write_sample(path, o);
    const scene sc(o);
    const int L = o.lines, P = o.pixels;
    const bool nc = c.fmt == format::netcdf;
    const granule_metadata &meta = sc.metadata();
    std::unique_ptr<granule> g = open_granule(path, c.fmt);

    // Groups and dimensions (netCDF); HDF4 gives its sizes as attributes, checked below.
    if (nc) {
        // The downcast is valid because open_granule returns an nc_granule exactly when the format
        // is netCDF, which nc already established.
        const nc_granule &n = static_cast<const nc_granule &>(*g);
        for (const char *grp : {"sensor_band_parameters", "sensor_tilt", "scan_line_attributes",
                                "geophysical_data", "navigation_data", "processing_control"})
            EXPECT_GE(n.group(grp), 0) << grp;
        // A length of -1 means that the dimension must not exist. The control-point dimension is
        // expected only in the control scheme, so the same loop checks presence and absence.
        struct {
            const char *name;
            int len;  // -1: absent
        } dims[] = {{"number_of_lines", L},
                    {"pixels_per_line", P},
                    {"bands_per_pixel", o.n_bands},
                    {"wavelength_3d", o.n_wave3d},
                    {"pixel_control_points",
                     c.geo == geolocation::control ? static_cast<int>(sc.control_columns().size()) : -1}};
        for (const auto &d : dims) {
            int id;
            size_t len = 0;
            const bool found = nc_inq_dimid(n.ncid_, d.name, &id) == NC_NOERR;
            EXPECT_EQ(found, d.len >= 0) << d.name;
            if (found) nc_inq_dimlen(n.ncid_, id, &len);
            if (found) {
                EXPECT_EQ(static_cast<int>(len), d.len) << d.name;
            }
        }
    }

    // Granule metadata.
    struct text_item {
        // Each row pairs the names of one item in the two formats. A null name means the item is
        // not checked as a global attribute in that format, and the loop below skips it.
        const char *nc_name, *hdf_name;
        std::string value;
    };
    const text_item texts[] = {
        {"title", "Title", meta.title},
        {"instrument", nullptr, c.sensor == mission::seawifs ? "SeaWiFS" : "MODIS"},
        {"platform", "Mission", c.sensor == mission::seawifs ? "OrbView-2" : "Aqua"},
        {nullptr, "Sensor Name", c.sensor == mission::seawifs ? "SeaWiFS" : "MODISA"},
        {nullptr, "Data Type", c.sensor == mission::seawifs ? "GAC" : "LAC"},
        {"project", "Data Center", meta.data_center},
        {"time_coverage_start", nullptr, "2024-03-05T10:20:30.000Z"},
        {"time_coverage_end", nullptr, sc.iso_time(L - 1)},
        {"equatorCrossingDateTime", "Node Crossing Time",
         nc ? meta.node_crossing_iso : meta.node_crossing_compact},
        {"startDirection", "Start Node", "Ascending"},
        {"endDirection", "End Node", "Ascending"},
        {nullptr, "Input Files", meta.input_files},
        {"Mission Characteristics", "Mission Characteristics", meta.mission_characteristics},
        {"Sensor Characteristics", "Sensor Characteristics", meta.sensor_characteristics},
    };
    for (const text_item &t : texts) {
        const char *name = nc ? t.nc_name : t.hdf_name;
        if (!name) continue;
        const attribute a = g->att("", "", name);
        EXPECT_TRUE(a.found && a.type == kind::text) << name;
        EXPECT_EQ(a.text, t.value) << name;
    }
    // The netCDF form keeps the input files in the processing_control group rather than among the
    // global attributes, so the row above has a null netCDF name and the value is checked here.
    if (nc) {
        EXPECT_EQ(g->att("processing_control", "", "input_sources").text, meta.input_files);
    }
    EXPECT_EQ(sc.iso_time(L - 1), "2024-03-05T10:20:35.772Z");  // 39 lines of 148 ms

    struct num_item {
        const char *nc_name, *hdf_name;
        kind type;
        std::vector<double> values;
    };
    const line_time t1 = sc.time(L - 1);
    // The literal times all describe the start 2024-03-05T10:20:30: day 31 + 29 + 5 = 65 of a leap
    // year, and (10 * 3600 + 20 * 60 + 30) * 1000 = 37230000 ms. The last of the 40 lines lies 39
    // steps of 148 ms later.
    const std::vector<num_item> nums = {
        {"orbit_number", "Orbit Number", kind::i32, {static_cast<double>(meta.orbit)}},
        {nullptr, "Number of Scan Lines", kind::i32, {static_cast<double>(L)}},
        {nullptr, "Pixels per Scan Line", kind::i32, {static_cast<double>(P)}},
        {nullptr, "Start Year", kind::i16, {2024}},
        {nullptr, "Start Day", kind::i16, {65}},
        {nullptr, "Start Millisec", kind::i32, {37230000}},
        {nullptr, "End Year", kind::i16, {static_cast<double>(t1.year)}},
        {nullptr, "End Day", kind::i16, {static_cast<double>(t1.day)}},
        {nullptr, "End Millisec", kind::i32, {37230000 + 39 * 148}},
        {"northernmost_latitude", "Northernmost Latitude", kind::f32, {meta.north}},
        {"southernmost_latitude", "Southernmost Latitude", kind::f32, {meta.south}},
        {"westernmost_longitude", "Westernmost Longitude", kind::f32, {meta.west}},
        {"easternmost_longitude", "Easternmost Longitude", kind::f32, {meta.east}},
        {"start_center_latitude", "Start Center Latitude", kind::f32, {meta.start_centre_lat}},
        {"start_center_longitude", "Start Center Longitude", kind::f32, {meta.start_centre_lon}},
        {"end_center_latitude", "End Center Latitude", kind::f32, {meta.end_centre_lat}},
        {"end_center_longitude", "End Center Longitude", kind::f32, {meta.end_centre_lon}},
        {"equatorCrossingLongitude", "Orbit Node Longitude", kind::f32, {meta.node_lon}},
        {"LAC Pixel Start Number", "LAC Pixel Start Number", kind::i32, {1}},
        {"LAC Pixel Subsampling", "LAC Pixel Subsampling", kind::i32, {1}},
        {"Filled Scan Lines", "Filled Scan Lines", kind::i32, {static_cast<double>(L)}},
    };
    for (const num_item &t : nums) {
        const char *name = nc ? t.nc_name : t.hdf_name;
        if (!name) continue;
        const attribute a = g->att("", "", name);
        EXPECT_TRUE(a.found && a.type == t.type) << name;
        EXPECT_EQ(a.values, t.values) << name;
    }
    const attribute ncp = g->att("", "", "Number of Pixel Control Points");
    // HDF4 carries the number of control points as an attribute, while netCDF has the
    // pixel_control_points dimension checked earlier. The attribute must be absent in every other
    // case.
    EXPECT_EQ(ncp.found, !nc && c.geo == geolocation::control);
    if (ncp.found) {
        EXPECT_EQ(ncp.values, numbers({static_cast<double>(sc.control_columns().size())}));
    }
    const std::vector<float> pct = sc.flag_percentages();
    EXPECT_EQ(g->att("", "", "Flag Percentages").values, std::vector<double>(pct.begin(), pct.end()));
    // Guards against an empty check: if the scene had no land or no cloud, the masked values of
    // the products would not be exercised.
    EXPECT_GT(pct[LAND], 0.0f);
    EXPECT_GT(pct[CLDICE], 0.0f);

    // Products: type, shape, attributes per format, every stored value.
    const std::string gd = "geophysical_data";
    ASSERT_EQ(sc.products().size(), 7u + 2u + 2u);  // chlor_a .. cloud_frac, prod_01, prod_02, Rrs, Lt
    for (int i = 0; i < static_cast<int>(sc.products().size()); ++i) {
        const product &pr = sc.products()[i];
        const array a = g->var(gd, pr.name);
        ASSERT_TRUE(a.found) << pr.name;
        EXPECT_EQ(a.type, kind_of(pr.type)) << pr.name;
        std::vector<size_t> shape = {static_cast<size_t>(L), static_cast<size_t>(P)};
        // The third dimension exists only for products with several values per pixel; the others
        // must be stored as plain two-dimensional arrays and not with a trailing dimension of 1.
        if (sc.values_per_pixel(i) > 1) shape.push_back(sc.values_per_pixel(i));
        EXPECT_EQ(a.shape, shape) << pr.name;
        const int d = sc.values_per_pixel(i);
        expect_values(
            a,
            [&](size_t k) {
                return sc.stored(i, static_cast<int>(k / d / P), static_cast<int>(k / d % P), k % d);
            },
            pr.name);

        const attribute units = g->att(gd, pr.name, "units");
        EXPECT_EQ(units.found, !pr.units.empty()) << pr.name;
        EXPECT_EQ(units.text, pr.units) << pr.name;
        const bool integer = pr.type != stored_type::float32;
        const attribute scale = g->att(gd, pr.name, nc ? "scale_factor" : "slope");
        const attribute offset = g->att(gd, pr.name, nc ? "add_offset" : "intercept");
        // HDF4 products have slope and intercept in every case, netCDF ones only when the stored
        // type is an integer. The offset is compared only where a scale was found.
        EXPECT_EQ(scale.found, integer || !nc) << pr.name;
        if (scale.found) {
            EXPECT_EQ(scale.type, kind::f32);
            EXPECT_EQ(scale.values, numbers({pr.scale})) << pr.name;
            EXPECT_EQ(offset.values, numbers({pr.offset})) << pr.name;
        }
        const attribute fill = g->att(gd, pr.name, nc ? "_FillValue" : "bad_value_scaled");
        // netCDF writes a fill value for any product that has one, whereas HDF4 does so only for
        // integer products.
        EXPECT_EQ(fill.found, pr.has_fill && (nc || integer)) << pr.name;
        if (fill.found) {
            // The type also differs: _FillValue has the type of its variable, while
            // bad_value_scaled is int16 whatever integer type the product uses.
            EXPECT_EQ(fill.type, nc ? kind_of(pr.type) : kind::i16) << pr.name;
            ASSERT_EQ(fill.values.size(), 1u);
            EXPECT_TRUE(same(fill.values[0], pr.fill)) << pr.name;
        }
        const storage s = g->layout(gd, pr.name);
        EXPECT_TRUE(s.chunked && s.deflated) << pr.name;
        std::vector<size_t> chunks = shape;
        // Chunks are cut along the lines only: 16 lines by the full width, and by the full third
        // dimension where there is one. For Rrs that is 16 x 31 x 4.
        chunks[0] = 16;
        EXPECT_EQ(s.chunks, chunks) << pr.name;
        if (nc) {
            EXPECT_TRUE(s.shuffled) << pr.name;
        }
    }
    if (nc) {
        EXPECT_EQ(g->dim_names(gd, "Rrs"),
                  (std::vector<std::string>{"number_of_lines", "pixels_per_line", "wavelength_3d"}));
        EXPECT_EQ(g->dim_names(gd, "Lt"),
                  (std::vector<std::string>{"number_of_lines", "pixels_per_line", "bands_per_pixel"}));
    }

    // Quality flags and their names.
    const array flags = g->var(gd, "l2_flags");
    EXPECT_EQ(flags.type, kind::i32);
    // The scene gives unsigned flag words but the file stores int32, so the expected word is cast
    // to int32 first. A word with bit 31 set is therefore negative on both sides.
    expect_values(
        flags,
        [&](size_t k) {
            return static_cast<int32_t>(sc.flags(static_cast<int>(k / P), static_cast<int>(k % P)));
        },
        "l2_flags");
    std::string joined;
    for (int b = 0; b < flag_count; ++b) joined += (b ? " " : "") + std::string(flag_names[b]);
    EXPECT_EQ(std::string(flag_names[25]), "NAVFAIL");
    if (nc) {
        EXPECT_EQ(g->att(gd, "l2_flags", "flag_meanings").text, joined);
        const attribute masks = g->att(gd, "l2_flags", "flag_masks");
        ASSERT_EQ(masks.values.size(), 32u);
        // Mask 25 is 2 to the power 25, or 33554432. Mask 31 is the sign bit of a signed 32-bit
        // integer and so reads back as -2147483648.
        EXPECT_EQ(masks.values[25], 33554432.0);
        EXPECT_EQ(masks.values[31], -2147483648.0);
    } else {
        std::string names;
        // The attributes are numbered from 1 while the flag bits count from 0, so f26_name holds
        // the name of bit 25. The loop runs one past the end to show that there is no f33_name.
        for (int b = 1; b <= 33; ++b) {
            char nm[16];
            std::snprintf(nm, sizeof nm, "f%02d_name", b);
            const attribute a = g->att("", "l2_flags", nm);
            EXPECT_EQ(a.found, b <= 32) << nm;
            if (a.found) names += (b > 1 ? " " : "") + a.text;
        }
        EXPECT_EQ(names, joined);
    }

    // Per-line data, pixel numbers, wavelengths, tilts.
    const std::string sla = "scan_line_attributes", sbp = "sensor_band_parameters", st = "sensor_tilt";
    struct line_item {
        std::string group, name;
        kind type;
        std::vector<size_t> shape;
        std::function<double(size_t)> value;
    };
    // These turn a flat index into row and column for a row width of w. With w = 4, index 11 is
    // row 2, column 3.
    auto l = [](size_t k, size_t w) { return static_cast<int>(k / w); };
    auto j = [](size_t k, size_t w) { return static_cast<int>(k % w); };
    // The lambdas hold references to sc, l and j, so the table must not outlive them. ntilts is a
    // scalar in netCDF but an array of one in HDF4, and the tilt tables always have 20 entries
    // although only three states are in use.
    const std::vector<line_item> items = {
        {sla, "year", kind::i32, {40}, [&](size_t k) { return sc.time(l(k, 1)).year; }},
        {sla, "day", kind::i32, {40}, [&](size_t k) { return sc.time(l(k, 1)).day; }},
        {sla, "msec", kind::i32, {40}, [&](size_t k) { return 37230000.0 + 148.0 * k; }},
        {sla, "mside", kind::i8, {40}, [&](size_t k) { return sc.mside(l(k, 1)); }},
        {sla, "detnum", kind::i8, {40}, [&](size_t k) { return sc.detnum(l(k, 1)); }},
        {gd, "eng_qual", kind::i8, {40, 4}, [&](size_t k) { return sc.eng_qual(l(k, 4), j(k, 4)); }},
        {gd, "s_flags", kind::i8, {40, 4}, [&](size_t k) { return sc.s_flags(l(k, 4), j(k, 4)); }},
        {gd, "nflag", kind::i32, {40, 8}, [&](size_t k) { return sc.nflag(l(k, 8), j(k, 8)); }},
        {gd, "pixnum", kind::i32, {40, 31}, [&](size_t k) { return j(k, 31) + 1.0; }},
        {sbp, "wavelength", kind::i32, {3}, [&](size_t k) { return sc.band_wavelengths()[k]; }},
        {sbp, "wavelength_3d", kind::i32, {4}, [&](size_t k) { return sc.wave3d_wavelengths()[k]; }},
        {st, "ntilts", kind::i32, nc ? std::vector<size_t>{} : std::vector<size_t>{1},
         [](size_t) { return 3.0; }},
        {st, "tilt_flags", kind::i16, {20}, [&](size_t k) { return sc.tilt_flag(static_cast<int>(k)); }},
        {st, "tilt_ranges", kind::i16, {20, 2}, [&](size_t k) { return sc.tilt_range(l(k, 2), j(k, 2)); }},
    };
    for (const line_item &it : items) {
        const array a = g->var(it.group, it.name);
        EXPECT_EQ(a.type, it.type) << it.name;
        EXPECT_EQ(a.shape, it.shape) << it.name;
        expect_values(a, it.value, it.name);
    }
    // The sensor choice reaches the band list: the first two wavelengths agree and the third is
    // 490 for SeaWiFS and 469 for MODIS.
    EXPECT_EQ(sc.band_wavelengths(), (c.sensor == mission::seawifs ? std::vector<int32_t>{412, 443, 490}
                                                                   : std::vector<int32_t>{412, 443, 469}));
    // Three tilt states over 40 lines: 1-13, 14-26, 27-40, then unused entries.
    EXPECT_EQ((std::vector<int>{sc.tilt_range(0, 0), sc.tilt_range(0, 1), sc.tilt_range(1, 0),
                                sc.tilt_range(2, 1), sc.tilt_range(3, 0)}),
              (std::vector<int>{1, 13, 14, 40, 0}));

    // Geolocation of the scheme.
    const std::string nav = "navigation_data";
    // Both lookups run for every scheme. In the navigation scheme they are expected to come back
    // with found false, which the last case checks.
    const array lon = g->var(nav, "longitude"), lat = g->var(nav, "latitude");
    const std::vector<int32_t> &cols = sc.control_columns();
    switch (c.geo) {
        case geolocation::full:
            EXPECT_EQ(lat.shape, (std::vector<size_t>{40, 31}));
            expect_values(
                lat, [&](size_t k) { return sc.latitude(l(k, P), j(k, P)); }, "latitude");
            expect_values(
                lon, [&](size_t k) { return sc.longitude(l(k, P), j(k, P)); }, "longitude");
            EXPECT_TRUE(g->layout(nav, "latitude").chunked);
            EXPECT_FALSE(g->var(nav, "orb_vec").found);
            break;
        case geolocation::control: {
            // Columns advance by 8 from 1, and the last pixel is added even though it breaks the
            // step: 25 + 8 = 33 would lie beyond pixel 31.
            EXPECT_EQ(cols, (std::vector<int32_t>{1, 9, 17, 25, 31}));
            const size_t n = cols.size();
            EXPECT_EQ(lat.shape, (std::vector<size_t>{40, n}));
            // Stored column j belongs to pixel number cols[j], which is 1-based, so one is
            // subtracted to index the scene. Stored column 1, for example, is pixel 9 and scene
            // index 8.
            expect_values(
                lat, [&](size_t k) { return sc.latitude(l(k, n), cols[j(k, n)] - 1); }, "latitude");
            expect_values(
                lon, [&](size_t k) { return sc.longitude(l(k, n), cols[j(k, n)] - 1); }, "longitude");
            const array cc = g->var(nav, "cntl_pt_cols");
            EXPECT_EQ(cc.type, kind::i32);
            expect_values(
                cc, [&](size_t k) { return cols[k]; }, "cntl_pt_cols");
            EXPECT_FALSE(g->var(nav, "orb_vec").found);
            break;
        }
        case geolocation::navigation: {
            EXPECT_FALSE(lat.found);
            EXPECT_FALSE(lon.found);
            // row returns the first element of the matching field as a flat float array, so one
            // loop can check vectors and the 3 x 3 matrix. The lambdas capture nothing, which lets
            // them convert to plain function pointers.
            struct nav_item {
                const char *name;
                std::vector<size_t> shape;
                const float *(*row)(const nav_record &);
            };
            const nav_item navs[] = {
                {"orb_vec",
                 {40, 3},
                 [](const nav_record &r) { return static_cast<const float *>(r.orb_vec); }},
                {"sen_mat",
                 {40, 3, 3},
                 [](const nav_record &r) { return static_cast<const float *>(r.sen_mat); }},
                {"scan_ell",
                 {40, 6},
                 [](const nav_record &r) { return static_cast<const float *>(r.scan_ell); }},
                {"sun_ref",
                 {40, 3},
                 [](const nav_record &r) { return static_cast<const float *>(r.sun_ref); }},
                {"att_ang",
                 {40, 3},
                 [](const nav_record &r) { return static_cast<const float *>(r.att_ang); }},
            };
            for (const nav_item &it : navs) {
                const array a = g->var(nav, it.name);
                EXPECT_EQ(a.type, kind::f32) << it.name;
                EXPECT_EQ(a.shape, it.shape) << it.name;
                const size_t w = a.values.size() / 40;
                expect_values(
                    a, [&](size_t k) { return it.row(sc.navigation(l(k, w)))[j(k, w)]; }, it.name);
            }
            break;
        }
    }
}

// All six pairs of format and scheme are covered, with both sensors used in each format. The label
// becomes part of the test name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Formats, SampleLayout,
    ::testing::Values(
        layout_case{"NetcdfFull", format::netcdf, geolocation::full, mission::modis_aqua},
        layout_case{"NetcdfControl", format::netcdf, geolocation::control, mission::modis_aqua},
        layout_case{"NetcdfNavigation", format::netcdf, geolocation::navigation, mission::seawifs},
        layout_case{"Hdf4Full", format::hdf4, geolocation::full, mission::seawifs},
        layout_case{"Hdf4Control", format::hdf4, geolocation::control, mission::modis_aqua},
        layout_case{"Hdf4Navigation", format::hdf4, geolocation::navigation, mission::modis_aqua}),
    [](const ::testing::TestParamInfo<layout_case> &i) { return std::string(i.param.label); });

// ---- Navigation geometry, by an independent reading of the formula ----

struct ground_point {
    // Geodetic latitude and longitude in degrees.
    double lat, lon;
};

// Pixel number p (1-based, full resolution) of a navigation line.
ground_point navigate(const double *orb, const double *mat, const double *ell, double p) {
    // Ellipsoid semi-axes in kilometres, so the orbit vector must be in kilometres too. e2 is the
    // squared eccentricity, about 0.00669.
    const double a = 6378.137, b = 6356.7523142, e2 = 1 - b * b / (a * a);
    // ell[0] is the pixel number that looks straight down and ell[1] the scan step in degrees, so
    // the angle is zero at the centre pixel and changes sign across it.
    const double th = (p - ell[0]) * ell[1] * pi / 180;
    const double ls[3] = {0, std::sin(th), std::cos(th)};
    double v[3];
    // Rotates the look direction into the Earth-fixed frame, with the matrix stored row by row.
    // The first component of ls is zero, so only the scan column and the nadir column contribute.
    for (int i = 0; i < 3; ++i) v[i] = mat[i * 3] * ls[0] + mat[i * 3 + 1] * ls[1] + mat[i * 3 + 2] * ls[2];
    // |(P + t v) scaled by (1/a, 1/a, 1/b)| = 1, nearer root.
    const double A = (v[0] * v[0] + v[1] * v[1]) / (a * a) + v[2] * v[2] / (b * b);
    const double B = 2 * ((orb[0] * v[0] + orb[1] * v[1]) / (a * a) + orb[2] * v[2] / (b * b));
    const double C = (orb[0] * orb[0] + orb[1] * orb[1]) / (a * a) + orb[2] * orb[2] / (b * b) - 1;
    // A is positive, so taking the minus sign gives the smaller root, the side of the Earth facing
    // the satellite. A line of sight that misses the Earth has a negative discriminant and gives
    // NaN.
    const double t = (-B - std::sqrt(B * B - 4 * A * C)) / (2 * A);
    const double x = orb[0] + t * v[0], y = orb[1] + t * v[1], z = orb[2] + t * v[2];
    // Dividing by 1 - e2 converts to geodetic latitude. This closed form holds only for points on
    // the ellipsoid surface, which the intersection guarantees.
    return {std::atan2(z, (1 - e2) * std::hypot(x, y)) * 180 / pi, std::atan2(y, x) * 180 / pi};
}

// Great-circle distance by the haversine formula on a sphere of 6371 km. It ignores the
// flattening, which is precise enough for the one percent and 200 km tolerances of its callers.
double distance_km(ground_point p, ground_point q) {
    const double r = 6371.0, d = pi / 180;
    const double h =
        std::pow(std::sin((q.lat - p.lat) * d / 2), 2) +
        std::cos(p.lat * d) * std::cos(q.lat * d) * std::pow(std::sin((q.lon - p.lon) * d / 2), 2);
    return 2 * r * std::asin(std::sqrt(h));
}

TEST(SampleGeometry, NavigationPutsPixelsWhereTheFullArraysSay) {
    for (format f : {format::netcdf, format::hdf4}) {
        SCOPED_TRACE(f == format::netcdf ? "netCDF" : "HDF4");
        options o;
        o.fmt = f;
        o.lines = 30;
        o.pixels = 101;
        temp_dir dir;
        // The same options are written twice with only the geolocation scheme changed, so both
        // files describe one scene and their pixels can be compared directly.
        o.geo = geolocation::navigation;
        write_sample(dir.file("nav"), o);
        o.geo = geolocation::full;
        write_sample(dir.file("full"), o);
        const scene sc(o);
        std::unique_ptr<granule> ng = open_granule(dir.file("nav"), f),
                                 fg = open_granule(dir.file("full"), f);
        const array orb = ng->var("navigation_data", "orb_vec"), mat = ng->var("navigation_data", "sen_mat"),
                    ell = ng->var("navigation_data", "scan_ell");
        const array lat = fg->var("navigation_data", "latitude"),
                    lon = fg->var("navigation_data", "longitude");
        // Must stop the test on failure, because the pointers taken below index into these vectors
        // and would run past the end of empty ones.
        ASSERT_TRUE(orb.found && mat.found && ell.found && lat.found && lon.found);
        EXPECT_EQ(ell.values[0], 51.0);  // centre pixel of 101
        EXPECT_EQ(sc.centre_pixel(), 51);
        EXPECT_NEAR(ell.values[1] * 101, 110.0, 1e-4);  // +/- 55 degrees of scan

        for (int line : {0, 14, 29}) {
            const double *P = &orb.values[3 * line], *M = &mat.values[9 * line], *E = &ell.values[6 * line];
            // Unit, mutually orthogonal columns; the nadir column points down the geodetic normal.
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) {
                    // Dot product of columns a and b: the row index i is the one that is
                    // multiplied by 3. The tolerance of 1e-6 allows for the matrix being stored in
                    // single precision.
                    double dot = 0;
                    for (int i = 0; i < 3; ++i) dot += M[i * 3 + a] * M[i * 3 + b];
                    EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-6);
                }
            // Height of about 705 km above the track point.
            const ground_point centre = navigate(P, M, E, E[0]);
            EXPECT_NEAR(centre.lat, sc.track(line).lat, 1e-5);
            EXPECT_NEAR(centre.lon, sc.track(line).lon, 1e-5);
            // The distance from the Earth's centre is reduced by the equatorial radius wherever
            // the satellite is. The true surface radius is up to about 21.4 km smaller towards the
            // poles, which the tolerance of 25 km has to absorb.
            EXPECT_NEAR(std::hypot(std::hypot(P[0], P[1]), P[2]) - 6378.137, 705.0, 25.0);
            // Pixels equally far to either side of the centre must be almost equally distant on
            // the ground. An offset of 50 from centre pixel 51 reaches the edge pixels 1 and 101.
            for (int d : {10, 50}) {
                const double left = distance_km(centre, navigate(P, M, E, E[0] - d));
                const double right = distance_km(centre, navigate(P, M, E, E[0] + d));
                EXPECT_NEAR(left / right, 1.0, 0.01) << "offset " << d;
            }
            // Every pixel of the full arrays is the navigated pixel of the same line.
            for (int p = 0; p < o.pixels; ++p) {
                // navigate takes 1-based pixel numbers while the arrays are indexed from 0, hence
                // p + 1.
                const ground_point g = navigate(P, M, E, p + 1);
                ASSERT_NEAR(lat.values[line * o.pixels + p], g.lat, 1e-4) << line << "," << p;
                ASSERT_NEAR(lon.values[line * o.pixels + p], g.lon, 1e-4) << line << "," << p;
            }
        }
        // Edge pixels span about the width of a MODIS swath.
        const ground_point w{lat.values[0], lon.values[0]}, e{lat.values[100], lon.values[100]};
        EXPECT_NEAR(distance_km(w, e), 2300.0, 200.0);
    }
}

// The orbit options place the first line and time it; a granule that starts
// where and when another one's line lies continues that granule's track.
TEST(SampleGeometry, OrbitOptionsPlaceAndContinueTheTrack) {
    options o;
    o.lines = 400;
    o.line_msec = 20000;  // 400 lines: more than one orbit
    o.start_lat = -30;
    o.start_lon = 170;
    o.year = 2023;
    o.day = 365;
    o.msec = 86399000;
    const scene a(o);
    EXPECT_NEAR(a.track(0).lat, -30, 1e-9);
    EXPECT_NEAR(a.track(0).lon, 170, 1e-9);
    EXPECT_GT(a.track(1).lat, a.track(0).lat);  // ascending
    EXPECT_EQ(a.iso_time(0), "2023-12-31T23:59:59.000Z");
    EXPECT_EQ(a.iso_time(1), "2024-01-01T00:00:19.000Z");
    EXPECT_EQ(a.metadata().start_node, "Ascending");

    for (int from : {60, 150}) {  // on the northbound and the southbound half
        SCOPED_TRACE(from);
        options b = o;
        b.lines = 100;
        b.start_lat = a.track(from).lat;
        b.start_lon = a.track(from).lon;
        // Position alone does not fix the orbit, since a latitude is crossed once northbound and
        // once southbound. The direction is taken from whether the next line lies further south.
        b.descending = a.track(from + 1).lat < a.track(from).lat;
        const line_time t = a.time(from);
        b.year = t.year;
        b.day = t.day;
        b.msec = t.msec;
        const scene c(b);
        EXPECT_EQ(b.descending, from == 150);
        EXPECT_EQ(c.metadata().start_node, b.descending ? "Descending" : "Ascending");
        for (int k : {0, 1, 99}) {
            EXPECT_NEAR(c.track(k).lat, a.track(from + k).lat, 1e-9) << k;
            // The remainder maps a difference of 360 degrees to zero, so longitudes of 180 and
            // -180 for the same meridian count as equal.
            EXPECT_NEAR(std::remainder(c.track(k).lon - a.track(from + k).lon, 360.0), 0, 1e-9) << k;
            EXPECT_EQ(c.iso_time(k), a.iso_time(from + k));
        }
    }
    // NaN marks the start longitude as not given. It must be tested with isnan, since it compares
    // unequal even to itself.
    EXPECT_TRUE(std::isnan(options{}.start_lon));  // the scene's own orbit by default
}

// The geographic scene draws one planet: whether a place is land does not
// depend on the granule that sees it, and the sea cools towards the poles.
TEST(SampleScene, GeographicValuesFollowThePlace) {
    auto nadir = [](double lat, double lon, uint32_t seed, bool descending) {
        options o;
        o.geographic = true;
        o.lines = 2;
        o.pixels = 51;
        o.start_lat = lat;
        o.start_lon = lon;
        o.descending = descending;
        o.seed = seed;
        return scene(o);
    };
    // Zero-based index of the middle of 51 pixels, with 25 pixels on either side.
    const int centre = 25;
    EXPECT_TRUE(nadir(8, 18, 1, false).land(0, centre));      // inside a continent
    EXPECT_FALSE(nadir(-5, -150, 1, false).land(0, centre));  // open ocean
    for (const auto &place : {std::pair<double, double>{-20, -120}, {40, -30}, {8, 18}}) {
        // The second scene differs in seed and in flight direction. Equal land and cloud at the
        // centre therefore show that both depend on the place and not on the granule.
        const scene a = nadir(place.first, place.second, 1, false),
                    b = nadir(place.first, place.second, 7, true);
        EXPECT_EQ(a.land(0, centre), b.land(0, centre)) << place.first << ", " << place.second;
        EXPECT_EQ(a.cloud(0, centre), b.cloud(0, centre)) << place.first << ", " << place.second;
    }
    const scene warm = nadir(-5, -150, 1, false), cold = nadir(-62, -150, 1, false);
    const int sst = warm.find("sst");
    // The temperatures mean something only at clear sea pixels, so the comparison is abandoned if
    // the cold place is land or either place is cloudy. That the warm place is sea was checked
    // above.
    ASSERT_FALSE(cold.land(0, centre) || cold.cloud(0, centre) || warm.cloud(0, centre));
    EXPECT_GT(warm.decoded(sst, 0, centre) - cold.decoded(sst, 0, centre), 15.0f);
}

// ---- Scene consistency ----

TEST(SampleScene, BadPixelsFollowTheFlagsAndTheSeedDecides) {
    options o;
    o.lines = 60;
    o.pixels = 50;
    // Built before the seed is changed below, so both scenes share every option; the third one
    // differs in the seed alone.
    const scene a(o), same_seed(o);
    o.seed = 2;
    const scene other(o);
    const int chl = a.find("chlor_a"), kd = a.find("Kd_490"), par = a.find("par"), lt = a.find("Lt");
    ASSERT_GE(chl, 0);
    EXPECT_EQ(a.find("no_such_product"), -1);
    int land = 0, cloud = 0, differ = 0;
    for (int l = 0; l < o.lines; ++l)
        for (int p = 0; p < o.pixels; ++p) {
            const uint32_t f = a.flags(l, p);
            // The shift binds tighter than &, so this extracts the single bit numbered LAND or
            // CLDICE from the flag word.
            const bool is_land = f >> LAND & 1, is_cloud = f >> CLDICE & 1;
            land += is_land;
            cloud += is_cloud;
            // Masking depends on the product: chlor_a and Kd_490 are lost over land and under
            // cloud, par only over land, and Lt never. In Kd_490 the stored mark is the integer
            // -32767, which decodes to NaN.
            EXPECT_EQ(std::isnan(a.decoded(chl, l, p)), is_land || is_cloud);
            EXPECT_EQ(std::isnan(a.decoded(kd, l, p)), is_land || is_cloud);
            EXPECT_EQ(a.stored(kd, l, p) == -32767, is_land || is_cloud);
            EXPECT_EQ(std::isnan(a.decoded(par, l, p)), is_land);
            EXPECT_FALSE(std::isnan(a.decoded(lt, l, p, 2)));
            EXPECT_EQ(a.flags(l, p), same_seed.flags(l, p));
            EXPECT_TRUE(same(a.stored(chl, l, p), same_seed.stored(chl, l, p)));
            // The same options must give identical flags, but a new seed need only change some
            // pixels, so differences are counted and checked once after the loop.
            differ += a.flags(l, p) != other.flags(l, p);
        }
    // Without at least one land and one cloud pixel the comparisons in the loop would hold without
    // showing anything about masking.
    EXPECT_GT(land, 0);
    EXPECT_GT(cloud, 0);
    EXPECT_GT(differ, 0);

    // Decoding as a reader does: stored * scale + offset in single precision.
    for (int l = 0; l < o.lines; ++l)
        for (int p = 0; p < o.pixels; ++p) {
            // Skips masked pixels and checks the first clear one only, since the return below ends
            // the whole test. Any check added after this loop would normally not be reached.
            if (std::isnan(a.decoded(kd, l, p))) continue;
            // The float suffixes matter, because the comparison is exact: a double scale would
            // round differently. A stored value of 500, for instance, decodes to about 0.1.
            EXPECT_EQ(a.decoded(kd, l, p), static_cast<float>(a.stored(kd, l, p)) * 0.0002f + 0.0f);
            EXPECT_GT(a.decoded(chl, l, p), 0.01f);
            EXPECT_LT(a.decoded(chl, l, p), 100.0f);
            return;
        }
}

// ---- Options ----

TEST(SampleWriter, StorageFollowsTheOptions) {
    struct row {
        bool chunked;
        int deflate;
        bool shuffle;
    } rows[] = {{true, 4, true}, {true, 0, false}, {false, 4, true}};
    temp_dir dir;
    for (const row &r : rows)
        for (format f : {format::netcdf, format::hdf4}) {
            options o;
            o.fmt = f;
            o.lines = 20;
            o.pixels = 12;
            o.chunked = r.chunked;
            o.deflate = r.deflate;
            o.shuffle = r.shuffle;
            o.chunk_lines = 256;  // larger than the granule: one chunk of all lines
            // All six rounds reuse one path, so each write must replace the previous file, even
            // one of the other format.
            const std::string path = dir.file("s");
            write_sample(path, o);
            // The granule is a temporary that is destroyed at the end of this statement. The file
            // is therefore closed again before the next round writes to the same path.
            const storage s = open_granule(path, f)->layout("geophysical_data", "sst");
            SCOPED_TRACE(::testing::Message() << (f == format::netcdf ? "netCDF" : "HDF4") << " chunked "
                                              << r.chunked << " deflate " << r.deflate);
            EXPECT_EQ(s.chunked, r.chunked);
            EXPECT_EQ(s.deflated, r.chunked && r.deflate > 0);
            if (f == format::netcdf) {
                EXPECT_EQ(s.shuffled, r.chunked && r.deflate > 0 && r.shuffle);
            }
            if (r.chunked) {
                // The requested 256 lines are limited to the 20 that exist, giving one chunk of
                // the whole product.
                EXPECT_EQ(s.chunks, (std::vector<size_t>{20, 12}));
            }
        }
}

TEST(SampleWriter, OmitsWhatTheOptionsLeaveOut) {
    options o;
    o.lines = 10;
    o.pixels = 8;
    o.n_wave3d = 0;
    o.n_bands = 0;
    o.n_tilts = 0;
    temp_dir dir;
    write_sample(dir.file("g.nc"), o);
    // Opened directly as nc_granule so that ncid_ is accessible for the dimension queries. The
    // test leaves fmt alone and so relies on netCDF being the default format.
    nc_granule g(dir.file("g.nc"));
    int id;
    EXPECT_NE(nc_inq_dimid(g.ncid_, "wavelength_3d", &id), NC_NOERR);
    EXPECT_NE(nc_inq_dimid(g.ncid_, "bands_per_pixel", &id), NC_NOERR);
    EXPECT_FALSE(g.var("geophysical_data", "Rrs").found);
    EXPECT_FALSE(g.var("geophysical_data", "Lt").found);
    EXPECT_FALSE(g.var("sensor_band_parameters", "wavelength").found);
    // Unlike the wavelength data, the tilt count is written even when it is 0, so a reader finds a
    // value rather than an absent variable.
    EXPECT_EQ(g.var("sensor_tilt", "ntilts").values, numbers({0}));
    EXPECT_TRUE(g.var("geophysical_data", "chlor_a").found);
}

TEST(SampleWriter, RejectsBadOptionsAndUnwritablePaths) {
    // Each row spoils one field of otherwise default options, so a missing exception points to
    // that field. Several values lie just past a limit: 21 tilts for tables of 20, compression
    // level 10 where zlib ends at 9, and 86400000 ms, which is a full day.
    struct row {
        const char *label;
        void (*change)(options &);
    } rows[] = {
        {"lines", [](options &o) { o.lines = 0; }},
        {"pixels", [](options &o) { o.pixels = 0; }},
        {"control_step", [](options &o) { o.control_step = 0; }},
        {"extra", [](options &o) { o.extra_int16_products = -1; }},
        {"n_wave3d", [](options &o) { o.n_wave3d = -1; }},
        {"n_tilts", [](options &o) { o.n_tilts = 21; }},
        {"chunk_lines", [](options &o) { o.chunk_lines = 0; }},
        {"deflate", [](options &o) { o.deflate = 10; }},
        {"start_lat", [](options &o) { o.start_lat = 82; }},
        {"start_lon", [](options &o) { o.start_lon = INFINITY; }},
        {"day", [](options &o) { o.day = 0; }},
        {"msec", [](options &o) { o.msec = 86400000; }},
        {"line_msec", [](options &o) { o.line_msec = 0; }},
    };
    for (const row &r : rows) {
        options o;
        r.change(o);
        // Braces are needed here: as a statement, scene(o) would declare a new variable named o
        // instead of building a scene from the options.
        EXPECT_THROW(scene{o}, std::invalid_argument) << r.label;
        // The path cannot be written either, yet invalid_argument is expected. This shows that the
        // options are checked before the file is created, since a path failure raises
        // runtime_error as tested below.
        EXPECT_THROW(write_sample("/nonexistent-dir/x.nc", o), std::invalid_argument) << r.label;
    }
    for (format f : {format::netcdf, format::hdf4}) {
        options o;
        o.fmt = f;
        try {
            write_sample("/nonexistent-dir/x", o);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            // The message must contain the path, so that a failure among many granules can be
            // traced to its file.
            EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/x"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
