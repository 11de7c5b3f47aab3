// The netCDF side of the baselines: whole-variable reads and the bare open.
#include <netcdf.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "dataset_access.h"
#include "support.h"

namespace l2bench {

namespace {

void check(int status, const std::string &what) {
    if (status != NC_NOERR) throw std::runtime_error(what + ": " + nc_strerror(status));
}

// What one inquiry learns about a variable, so that later reads need no further lookups. The group
// is kept with the id because netCDF-4 numbers variable ids per group.
struct var_ref {
    int grp = -1;
    int id = -1;
    nc_type type = NC_NAT;
    int rank = 0;
    size_t lens[NC_MAX_VAR_DIMS] = {};
    // Product of the first rank lengths. Starting at 1 makes a scalar count as one value, while a
    // zero-length dimension makes the whole count 0.
    size_t count = 1;  // values
};

// Bytes per value in memory, equal to the stored width because the untyped nc_get_vara below
// converts nothing. Strings and user-defined types have no entry here and throw.
size_t type_size(nc_type t) {
    switch (t) {
        case NC_BYTE:
        case NC_CHAR:
        case NC_UBYTE:
            return 1;
        case NC_SHORT:
        case NC_USHORT:
            return 2;
        case NC_INT:
        case NC_UINT:
        case NC_FLOAT:
            return 4;
        case NC_DOUBLE:
        case NC_INT64:
        case NC_UINT64:
            return 8;
        default:
            throw std::runtime_error("type outside the atomic types");
    }
}

var_ref find(int grp, const char *name) {
    var_ref v;
    v.grp = grp;
    check(nc_inq_varid(grp, name, &v.id), std::string("nc_inq_varid ") + name);
    int dims[NC_MAX_VAR_DIMS];
    check(nc_inq_var(grp, v.id, nullptr, &v.type, &v.rank, dims, nullptr), std::string("nc_inq_var ") + name);
    for (int i = 0; i < v.rank; ++i) {
        check(nc_inq_dimlen(grp, dims[i], &v.lens[i]), "nc_inq_dimlen");
        v.count *= v.lens[i];
    }
    return v;
}

int group(int ncid, const char *name) {
    int id = -1;
    check(nc_inq_ncid(ncid, name, &id), std::string("nc_inq_ncid ") + name);
    return id;
}

// One call for the whole variable (or the slab start/count) into buf.
void read_slab(const var_ref &v, const size_t *start, const size_t *count, size_t values,
               std::vector<unsigned char> *buf) {
    // The argument values must equal the product of count, since it alone sizes the buffer that
    // nc_get_vara fills. The buffer only grows, so its size may exceed the bytes of this read.
    const size_t bytes = values * type_size(v.type);
    if (buf->size() < bytes) buf->resize(bytes);
    check(nc_get_vara(v.grp, v.id, start, count, buf->data()), "nc_get_vara");
}

void read_whole(const var_ref &v, std::vector<unsigned char> *buf) {
    const size_t start[NC_MAX_VAR_DIMS] = {};
    read_slab(v, start, v.lens, v.count, buf);
}

decode_params params_of(const var_ref &v) {
    decode_params p;
    // This comes first: it picks the kind tested below and sets the default bad value that stays
    // when _FillValue is absent.
    set_kind(DS_FMT_NETCDF4, normTypeDS(DS_FMT_NETCDF4, v.type), &p);
    // Floats are copied bit for bit by decode, which uses neither slope, intercept nor bad for
    // them, so their attributes are not read.
    if (p.k != kind::float32) {
        // add_offset is asked for only once scale_factor is found; otherwise slope 1 and intercept
        // 0 stay.
        if (nc_get_att_float(v.grp, v.id, "scale_factor", &p.slope) == NC_NOERR)
            nc_get_att_float(v.grp, v.id, "add_offset", &p.intercept);
        long long fill = 0;
        // The low 16 bits are reinterpreted as signed: -32767 becomes 0x8001 and comes back as
        // -32767, while 255 stays 255 and can match a uint8 value.
        if (nc_get_att_longlong(v.grp, v.id, "_FillValue", &fill) == NC_NOERR)
            p.bad = static_cast<int16_t>(static_cast<uint16_t>(fill & 0xFFFF));
    }
    return p;
}

const char *const kAux[] = {"l2_flags", "eng_qual", "s_flags", "nflag", "pixnum"};
const char *const kGeo[] = {"longitude", "latitude"};

}  // namespace

void limit_netcdf(const std::string &path, const std::vector<limit_item> &items, limit_buffers *b) {
    int ncid = -1;
    check(nc_open(path.c_str(), NC_NOWRITE, &ncid), "nc_open " + path);
    const int geo = group(ncid, "geophysical_data");
    const int nav = group(ncid, "navigation_data");
    // Seven covers the five kAux and two kGeo sets, so twelve products need 19 slots. A name added
    // to either list must raise it, or stored[k++] can run past the end.
    const size_t n_sets = items.size() + 7;
    if (b->stored.size() < n_sets) b->stored.resize(n_sets);
    if (b->decoded.size() < items.size()) b->decoded.resize(items.size());
    b->bytes_read = 0;
    size_t k = 0;
    for (size_t i = 0; i < items.size(); ++i, ++k) {
        const var_ref v = find(geo, items[i].var.c_str());
        size_t start[NC_MAX_VAR_DIMS] = {}, count[NC_MAX_VAR_DIMS];
        size_t n = 1;
        for (int d = 0; d < v.rank; ++d) {
            count[d] = v.lens[d];
            // Only the third dimension is narrowed. With 2030 lines, 1354 pixels and a depth of
            // 10, n becomes 27,486,200 values.
            if (d == 2) {
                start[d] = static_cast<size_t>(items[i].slice_start);
                count[d] = static_cast<size_t>(items[i].depth);
            }
            n *= count[d];
        }
        read_slab(v, start, count, n, &b->stored[k]);
        b->bytes_read += n * type_size(v.type);
        std::vector<float> &out = b->decoded[i];
        if (out.size() < n) out.resize(n);
        decode(params_of(v), b->stored[k].data(), out.data(), n);
    }
    // These sets and the geolocation are read but not decoded; k continues after the products, so
    // each keeps its own buffer.
    for (const char *name : kAux) {
        const var_ref v = find(geo, name);
        read_whole(v, &b->stored[k++]);
        b->bytes_read += v.count * type_size(v.type);
    }
    for (const char *name : kGeo) {
        const var_ref v = find(nav, name);
        read_whole(v, &b->stored[k++]);
        b->bytes_read += v.count * type_size(v.type);
    }
    check(nc_close(ncid), "nc_close");
}

void bare_open_netcdf(const std::string &path) {
    int ncid = -1;
    check(nc_open(path.c_str(), NC_NOWRITE, &ncid), "nc_open " + path);
    // The order fixes the indices used below: 0 bands, 1 tilt, 2 scan lines, 3 products and flags,
    // 4 navigation. The last group is only looked up, yet its absence throws.
    const char *const groups[] = {"sensor_band_parameters", "sensor_tilt",     "scan_line_attributes",
                                  "geophysical_data",       "navigation_data", "processing_control"};
    int grp[6];
    for (int g = 0; g < 6; ++g) grp[g] = group(ncid, groups[g]);

    // Dimensions and global attributes.
    size_t lines = 0, pixels = 0, len = 0;
    int dim = -1;
    check(nc_inq_dimid(ncid, "number_of_lines", &dim), "number_of_lines");
    nc_inq_dimlen(ncid, dim, &lines);
    check(nc_inq_dimid(ncid, "pixels_per_line", &dim), "pixels_per_line");
    nc_inq_dimlen(ncid, dim, &pixels);
    if (nc_inq_dimid(ncid, "bands_per_pixel", &dim) == NC_NOERR) nc_inq_dimlen(ncid, dim, &len);
    if (nc_inq_dimid(ncid, "wavelength_3d", &dim) == NC_NOERR) nc_inq_dimlen(ncid, dim, &len);
    int orbit = 0;
    nc_get_att_int(ncid, NC_GLOBAL, "orbit_number", &orbit);
    char text[256];
    for (const char *att : {"time_coverage_start", "time_coverage_end"}) {
        size_t n = 0;
        check(nc_inq_attlen(ncid, NC_GLOBAL, att, &n), att);
        // Text of 256 bytes or more is measured but not fetched, since it would overrun the
        // buffer.
        if (n < sizeof text) nc_get_att_text(ncid, NC_GLOBAL, att, text);
    }

    // The product list: variables of geophysical_data.
    int nvars = 0;
    nc_inq_varids(grp[3], &nvars, nullptr);
    std::vector<int> ids(static_cast<size_t>(nvars));
    nc_inq_varids(grp[3], &nvars, ids.data());
    std::vector<std::string> products;
    for (int id : ids) {
        char name[NC_MAX_NAME + 1];
        int rank = 0;
        nc_inq_varname(grp[3], id, name);
        nc_inq_varndims(grp[3], id, &rank);
        const std::string s = name;
        // The auxiliary sets can have rank 2 as well, so rank alone cannot tell products apart and
        // they are excluded by name.
        if ((rank == 2 || rank == 3) && s != "l2_flags" && s != "eng_qual" && s != "s_flags" &&
            s != "nflag" && s != "pixnum")
            products.push_back(s);
    }

    // Geolocation and per-line tables.
    std::vector<unsigned char> buf;
    // Geolocation is only inquired about, whereas the tables below are read in full, each
    // overwriting buf.
    find(grp[4], "longitude");
    find(grp[4], "latitude");
    for (const char *name : {"year", "day", "msec", "mside", "detnum"}) read_whole(find(grp[2], name), &buf);
    for (const char *name : {"wavelength_3d"}) read_whole(find(grp[0], name), &buf);
    for (const char *name : {"ntilts", "tilt_flags", "tilt_ranges"}) read_whole(find(grp[1], name), &buf);

    // Products: id, type, shape and decoding attributes.
    for (const std::string &p : products) {
        // The decoding parameters are discarded; params_of is called for its attribute inquiries.
        const var_ref v = find(grp[3], p.c_str());
        params_of(v);
    }

    // Flags and the auxiliary line data.
    const var_ref flags = find(grp[3], "l2_flags");
    size_t n = 0;
    if (nc_inq_attlen(flags.grp, flags.id, "flag_meanings", &n) == NC_NOERR) {
        std::vector<char> meanings(n + 1);
        nc_get_att_text(flags.grp, flags.id, "flag_meanings", meanings.data());
    }
    for (const char *name : {"eng_qual", "s_flags", "nflag", "pixnum"}) find(grp[3], name);
    check(nc_close(ncid), "nc_close");
}

}  // namespace l2bench
