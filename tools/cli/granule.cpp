// What the tool learns of a granule beside what the reader's open tells: the
// format, stored types, dimensions, attributes as stored and wavelength lists.
// Whether the reader can use a granule is the reader's own open to say (in
// the host error mode, see open_checked); only a file that is no HDF4 or
// netCDF4 file at all is refused here, so that its message names the file.
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <set>

#include "cli.h"
#include "dataset_access.h"
#include "expand3D.h"
#include "readL2scan.h"
#include "reader/conversion.h"

namespace cli {

namespace {

// HDF4 files start with this signature; netCDF4 files are HDF5 files, whose
// signature sits at offset 0 or at a power of two from 512 on.
const unsigned char HDF4_MAGIC[4] = {0x0e, 0x03, 0x13, 0x01};
// A match needs the whole eight bytes, so a read that comes up short cannot pass for netCDF4.
const unsigned char HDF5_MAGIC[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

// Bounds the f01_name, f02_name, ... attributes that describe_flags asks an HDF4 file for.
constexpr int MAX_FLAG_ATTRS = L2_MAX_HDF4_FLAGS;
// A flag without a mask of its own in the file takes the bit of its place in the list, so names
// from the 33rd on have no bit.
constexpr int FLAG_WORD_BITS = 32;

// Being noreturn lets a function such as sniff_format end in a call of it without a return value.
[[noreturn]] void fail(const std::string &msg) { throw file_error("l2swath: " + msg); }

// Asks the file system first, so that an absent, unreadable or directory path is reported with the
// system's own reason, and only then looks for a signature.
file_format sniff_format(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) fail("cannot read " + path + ": " + std::strerror(errno));
    // Opening a directory for reading can succeed on POSIX systems and fail only at the first
    // read, which would end in the message about the wrong format.
    if (S_ISDIR(st.st_mode)) fail("cannot read " + path + ": " + std::strerror(EISDIR));
    if (access(path.c_str(), R_OK) != 0) fail("cannot read " + path + ": " + std::strerror(errno));
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path + ": " + std::strerror(errno));
    unsigned char head[8] = {0};
    in.read(reinterpret_cast<char *>(head), sizeof head);
    // A file of 4 to 7 bytes can still match here: the short read sets the stream's fail state,
    // but gcount tells how many bytes came.
    if (in.gcount() >= 4 && std::memcmp(head, HDF4_MAGIC, 4) == 0) return file_format::hdf4;
    // Probes offsets 0, 512, 1024, 2048 and so on below the file's size: a file of 1500 bytes is
    // looked at in three places, an empty one in none.
    for (std::streamoff at = 0; at < static_cast<std::streamoff>(st.st_size); at = at ? at * 2 : 512) {
        // A short read leaves the stream failed, and seekg and read do nothing on a failed stream,
        // so its state is reset before each probe.
        in.clear();
        in.seekg(at);
        in.read(reinterpret_cast<char *>(head), sizeof head);
        if (in.gcount() == 8 && std::memcmp(head, HDF5_MAGIC, 8) == 0) return file_format::netcdf4;
    }
    fail(path + " is not an HDF4 or netCDF4 file");
}

std::string nc_name(file_format f) { return f == file_format::hdf4 ? "HDF4" : "netCDF4"; }

// Attribute handle of a data set (the access layer's negated container).
ds_handle attr_handle(ds_handle container, int32_t sid) {
    ds_handle h = container;
    h.fid = -container.fid;
    h.sid = sid;
    return h;
}

// Writes v only when a value was read. Callers count on that: they preset a default, or leave the
// field's own, and ignore the result where the default will do.
bool attr_double(ds_handle h, const char *name, double &v) {
    double x = 0;
    if (readAttrTyped(h, name, DS_FLOAT64, 1, &x) < 1) return false;
    v = x;
    return true;
}

// Reads a one-dimensional list of integers. The result is empty when the data set is absent, has
// another rank, has no entries or more than L2_MAX_WAVELENGTHS, or cannot be read, so callers need
// only test the size.
std::vector<int32_t> read_int_table(ds_handle container, const char *name) {
    std::vector<int32_t> out;
    int32_t sid = selectDS(container, name);
    if (sid == -1) return out;
    ds_handle h = container;
    h.sid = sid;
    int32_t dims[3] = {0, 0, 0};
    if (getDimsDS(h, name, dims, 3) == 1 && dims[0] > 0 && dims[0] <= L2_MAX_WAVELENGTHS) {
        out.resize(dims[0]);
        int32_t start[1] = {0}, count[1] = {dims[0]};
        // The vector was sized before the read, so a failed read has to clear it, or its zeros
        // would pass for wavelengths.
        if (readDSTyped(h, name, start, count, DS_INT32, out.data()) != 0) out.clear();
    }
    // Reached whether or not the table was usable, so a selected data set is released on both
    // ways.
    endaccessDS(h);
    return out;
}

// Group ids of a netCDF4 file; -1 stands for a group that was not found, and they stay at -1 for
// HDF4.
struct netcdf_ids {
    int root = -1;
    int geophysical = -1;
    int band_parameters = -1;
};

// The attribute's values as doubles (at most max of them).
std::vector<double> attr_doubles(ds_handle h, const char *name, int32_t max) {
    std::vector<double> v(static_cast<size_t>(max));
    const int32_t n = readAttrTyped(h, name, DS_FLOAT64, max, v.data());
    // A negative result, like a count of zero, gives an empty vector; otherwise the unused tail of
    // the max slots is cut off.
    v.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return v;
}

// Limits what is taken from "_FillValue" and from "missing_value" of a float product, each on its
// own, so p.missing gets at most sixteen values from the two.
constexpr int32_t MAX_MISSING_VALUES = 8;

// What the reader applies to a product (scale, offset and bad value of stored
// integers; nothing to floats), what the tool treats as missing, and the
// file's own attributes besides.
void describe_values(product_desc &p, file_format fmt, ds_handle ah) {
    const int32_t fftype = fmt == file_format::hdf4 ? DS_FMT_HDF4 : DS_FMT_NETCDF4;
    // Stored type codes differ between the formats; the normalised code lets one comparison serve
    // both.
    const int32_t ds_type = normTypeDS(fftype, p.stored_type);
    const bool is_float = ds_type == DS_FLOAT32 || ds_type == DS_FLOAT64;
    const char *const own[] = {"scale_factor",     "add_offset",        "slope",
                               "intercept",        "_FillValue",        "missing_value",
                               "bad_value_scaled", "bad_value_unscaled"};
    // The names of both formats are tried whatever the format is, so p.attrs shows what the file
    // holds, while p.scale, p.offset and p.fill below hold what is applied.
    for (const char *name : own) {
        double v = 0;
        if (attr_double(ah, name, v)) p.attrs.push_back({name, v});
    }
    p.has_valid_min = attr_double(ah, "valid_min", p.valid_min);
    p.has_valid_max = attr_double(ah, "valid_max", p.valid_max);
    // The text is allocated for the caller, so it is copied into the string and then released with
    // free.
    if (char *text = readAttrStr(ah, "long_name")) {
        p.long_name = text;
        std::free(text);
    }
    if (is_float) {
        for (const char *name : {"_FillValue", "missing_value"})
            for (double v : attr_doubles(ah, name, MAX_MISSING_VALUES))
                if (!std::isnan(v)) p.missing.push_back(static_cast<float>(v));  // NaN is missing anyway
        // Floats leave here with scale, offset and fill untouched; their missing values are in
        // p.missing instead.
        return;
    }
    // The reader does not convert such a type, so there is no scale or fill to describe;
    // resolve_products refuses the product when it is asked for.
    if (!p.convertible) return;
    if (fmt == file_format::netcdf4) {
        // The offset is looked up only when there is a "scale_factor": a file with an "add_offset"
        // of 5 and no scale keeps the default offset, though p.attrs still lists the 5.
        if (attr_double(ah, "scale_factor", p.scale)) attr_double(ah, "add_offset", p.offset);
        // Without a "_FillValue" the reader marks the format's default fill of the type.
        if (!attr_double(ah, "_FillValue", p.fill))
            p.fill = static_cast<double>(l2::default_bad(fftype, ds_type));
        p.has_fill = true;
    } else {
        attr_double(ah, "slope", p.scale);
        // A slope of 0 would turn each stored value into the intercept, so it counts as no
        // scaling.
        if (p.scale == 0) p.scale = 1;
        attr_double(ah, "intercept", p.offset);
        // For HDF4 the fallback is one constant for the integer types, where netCDF4 above has a
        // default for each type.
        if (!attr_double(ah, "bad_value_scaled", p.fill)) p.fill = l2::kDefaultBadScaled;
        p.has_fill = true;
    }
}

// Notes chunk sizes and filters for display. If the query fails, the product keeps empty chunks
// and an empty compression text, and is listed all the same.
void describe_storage(product_desc &p, ds_handle h) {
    ds_storage st;
    if (storageDS(h, &st) != 0) return;
    p.chunks.assign(st.chunks, st.chunks + st.chunk_rank);
    std::vector<std::string> parts;
    if (st.deflate) parts.push_back("deflate " + std::to_string(st.deflate));
    // Shuffling only reorders bytes and saves nothing by itself, so it is named only beside a
    // compressor. Deflate level 4 with shuffle reads "deflate 4, shuffle".
    if (st.shuffle && (st.deflate || st.other)) parts.push_back("shuffle");
    if (st.other) parts.push_back("other");
    p.compression = join(parts, ", ");
}

// Gathers one product and appends it to g.products at the end. The wavelength lists of g must be
// filled before, because a 3D product copies its wavelengths from them.
void describe_product(granule_desc &g, ds_handle container, const netcdf_ids &ids, const std::string &name) {
    product_desc p;
    p.name = name;
    int32_t sid = selectDS(container, name.c_str());
    if (sid == -1) return;  // listed but not selectable: leave it out
    ds_handle h = container;
    h.sid = sid;
    getTypeDS(h, name.c_str(), &p.stored_type);
    int32_t rank = getDimsDS(h, name.c_str(), p.dims, 3);
    // A failed query counts as rank 0, which also keeps the product out of the 3D branch below.
    p.rank = rank < 0 ? 0 : rank;
    const int32_t fftype = g.format == file_format::hdf4 ? DS_FMT_HDF4 : DS_FMT_NETCDF4;
    p.convertible = l2::convertible(fftype, normTypeDS(fftype, p.stored_type));
    // Two handles serve one data set: h for its type, dimensions and storage, ah for its
    // attributes.
    ds_handle ah = attr_handle(container, sid);
    describe_values(p, g.format, ah);
    describe_storage(p, h);
    if (char *u = readAttrStr(ah, "units")) {
        p.has_units = true;
        p.units = u;
        std::free(u);
    }
    if (p.rank == 3) {
        bool wave3d = false;
        if (g.format == file_format::netcdf4) {
            // Slices of a 3D product follow "wavelength_3d" when the product runs over that
            // dimension, else the band list.
            int dimids[NC_MAX_VAR_DIMS];
            int ndims = 0;
            // The selected data set's id is used directly as the netCDF variable id in the group.
            // The rank is checked before the dimension ids are used, so the loop reads three
            // filled entries.
            if (nc_inq_varndims(ids.geophysical, sid, &ndims) == NC_NOERR && ndims == 3 &&
                nc_inq_vardimid(ids.geophysical, sid, dimids) == NC_NOERR) {
                for (int k = 0; k < 3; ++k) {
                    char dname[NC_MAX_NAME + 1] = {0};
                    if (nc_inq_dimname(ids.geophysical, dimids[k], dname) == NC_NOERR &&
                        std::strcmp(dname, "wavelength_3d") == 0)
                        wave3d = true;
                }
            }
        } else {
            // Here the length of the last dimension decides: a product with 3 slices goes with a
            // "wavelength_3d" list of 3 entries. When both lists have that length, "wavelength_3d"
            // wins.
            wave3d = static_cast<size_t>(p.dims[2]) == g.wave3d_wavelengths.size();
        }
        p.wavelength_dim = wave3d ? "wavelength_3d" : "wavelength";
        const auto &list = wave3d ? g.wave3d_wavelengths : g.band_wavelengths;
        // Slice k belongs to entry k of the list, so the leading entries are taken. With a list
        // shorter than the dimension the product gets no wavelengths at all, and resolve_products
        // then finds no per-wavelength name for it.
        if (static_cast<size_t>(p.dims[2]) <= list.size())
            p.wavelengths.assign(list.begin(), list.begin() + p.dims[2]);
    }
    endaccessDS(h);
    g.products.push_back(p);
}

// Fills the flag names and, where the file states them, their bits. g.has_flags only says that
// "l2_flags" exists; the names may still be empty.
void describe_flags(granule_desc &g, ds_handle container) {
    int32_t sid = selectDS(container, "l2_flags");
    if (sid == -1) return;
    g.has_flags = true;
    ds_handle ah = attr_handle(container, sid);
    std::string joined;
    if (g.format == file_format::netcdf4) {
        char *text = readAttrStr(ah, "flag_meanings");
        // The attribute may be missing: the names are then empty, and free accepts the null
        // pointer.
        joined = text ? text : "";
        std::free(text);
        // netCDF4 keeps the names in one text parted by blanks; commas bring it to the form the
        // HDF4 branch builds, so that one split serves both.
        for (char &c : joined)
            if (c == ' ') c = ',';
    } else {
        for (int k = 1; k <= MAX_FLAG_ATTRS; ++k) {
            char att[16];
            std::snprintf(att, sizeof att, "f%02d_name", k);
            char *text = readAttrStr(ah, att);
            // The numbering is taken as unbroken: if f05_name is missing, the list ends at
            // f04_name even when f06_name exists.
            if (!text) break;
            if (k > 1) joined += ',';
            joined += text;
            std::free(text);
        }
    }
    g.flag_names = split_names(joined);  // empty names take no bit, as in setupflags
    int32_t type = 0, count = 0;
    // The masks are taken only when there is one for each name and all are read. So g.flag_bits is
    // either empty or runs parallel to g.flag_names, and flag_mask can index it by a flag's
    // position.
    if (infoAttr(ah, "flag_masks", &type, &count) == 0 && count > 0 &&
        static_cast<size_t>(count) == g.flag_names.size()) {
        // Masks are read as 64-bit values so that both signed and unsigned storage fit; the cast
        // then keeps the low 32 bits. A signed mask of -2147483648 becomes 0x80000000, bit 31.
        std::vector<int64_t> masks(static_cast<size_t>(count));
        if (readAttrTyped(ah, "flag_masks", DS_INT64, count, masks.data()) == count)
            for (int64_t m : masks) g.flag_bits.push_back(static_cast<uint32_t>(m));
    }
    ds_handle h = container;
    h.sid = sid;
    endaccessDS(h);
}

}  // namespace

// Turns the reader's last error into one line for the user. "-E- a.c:12 - bad file", a line break
// and "try again" become "bad file; try again". An empty error text gives a general phrase, so the
// caller's message does not end in nothing.
std::string reader_error() {
    std::string text = l2_last_error(), out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Our own messages start "-E- file:line - ": the position means nothing to a user.
        if (line.rfind("-E- ", 0) == 0) {
            // The search starts behind the prefix and stops at the first " - ", the end of the
            // position; later dashes belong to the message and stay.
            size_t dash = line.find(" - ", 4);
            if (dash != std::string::npos) line = line.substr(dash + 3);
        }
        // Blank lines are dropped, since they would leave empty parts between the semicolons.
        if (line.empty()) continue;
        out += (out.empty() ? "" : "; ") + line;
    }
    return out.empty() ? "the reader refused it" : out;
}

// Looks at the reader's last error, so it has to be called after a refused open and before another
// reader call can replace that text. With the marked phrase it throws fresh_process instead of
// file_error; with other errors it returns and leaves the refusal to the caller.
void check_refusal_fits(const std::string &path) {
    if (std::strstr(l2_last_error(), "These must be identical.") != nullptr)
        throw fresh_process("l2swath: " + path + ": " + reader_error());
}

// Opens a granule with the reader set to return its errors, and puts the former mode back on
// success and failure alike. On true the caller owns rec and ends it with closeL2 and freeL2, as
// describe_granule does; on false both have been done already.
bool open_checked(const std::string &path, const char *plist, l2prod_struct *rec) {
    // A refused open may have filled only part of the record; zeroing it first gives the cleanup
    // below defined fields to work on.
    std::memset(rec, 0, sizeof *rec);
    const int32_t before = l2_set_error_mode(L2_ERRORS_RETURN);
    const bool ok = openL2(path.c_str(), plist, rec) == 0;
    if (!ok) {
        // The cleanup comes before the former mode is restored, so that an error within it is
        // returned as well.
        closeL2(rec, rec->file_index);
        freeL2(rec);
    }
    l2_set_error_mode(before);
    return ok;
}

// Compares names exactly, case included. The pointer leads into products, so it is valid only
// while that vector is neither changed nor destroyed.
const product_desc *granule_desc::find(const std::string &name) const {
    for (const auto &p : products)
        if (p.name == name) return &p;
    return nullptr;
}

namespace {

// Whether a granule with a band count of its own was opened in this process:
// the reader keeps its count for the granules without one.
bool band_count_lent = false;

// The mapper of this process, set up once, and the layout it was set up from.
bool mapper_set = false;
// Holds the key from wavelength_layout and the names set_mapper gave back; both mean something
// only once mapper_set is true.
std::string mapper_layout;
std::vector<std::string> mapper_names;

}  // namespace

// To be called for each granule a process is going to read, in that order. A granule without a
// band count may come before one that has it, but not after: then fresh_process is thrown. The
// mark is not taken back when the granule is closed.
void claim_process(const granule_desc &g) {
    if (!g.own_band_count && band_count_lent)
        throw fresh_process("l2swath: " + g.path +
                            ": has no band count of its own, and another granule's would apply");
    band_count_lent = band_count_lent || g.own_band_count;
}

// The order of the steps matters: format, product list, start, groups and sizes, wavelength lists,
// then products and flags, which use what came before.
granule_desc describe_granule(const std::string &path) {
    granule_desc g;
    g.path = path;
    g.format = sniff_format(path);
    const int32_t fftype = g.format == file_format::hdf4 ? DS_FMT_HDF4 : DS_FMT_NETCDF4;

    // The product list first: the access layer keeps the file it opened for
    // the list, and the start below takes that open over. A file that the
    // format library cannot open at all: the reader's open says why.
    char *list = nullptr;
    int32_t flag_type = 0;
    const int32_t listed = getProdlist(path.c_str(), &list, &flag_type);
    std::vector<std::string> names = split_names(list ? list : "");
    std::free(list);
    if (listed != 0) {
        l2prod_struct rec;
        // This branch ends in an exception either way. If the reader refuses the file, its reason
        // is given; if it opens it after all, the record is released before the general message is
        // thrown.
        if (!open_checked(path, nullptr, &rec)) fail(path + ": " + reader_error());
        closeL2(&rec, rec.file_index);
        freeL2(&rec);
        fail(path + ": cannot be read as " + nc_name(g.format));
    }

    // The file stays started while the description lives: the reader's open
    // of the granule shares it.
    ds_handle file{};
    startDS(path.c_str(), fftype, 0, 0, &file);
    // The handle lives on the heap behind a shared pointer, so copies of the description share one
    // open file, and endDS runs once, when the last copy goes.
    g.open = std::shared_ptr<void>(new ds_handle(file), [](void *h) {
        endDS(*static_cast<ds_handle *>(h));
        delete static_cast<ds_handle *>(h);
    });
    netcdf_ids ids;
    // In HDF4 data sets are reached from the file itself; for netCDF4 the two handles are pointed
    // at their groups below.
    ds_handle products = file, bands = file;
    if (g.format == file_format::netcdf4) {
        ids.root = file.fid;
        int gid;
        if (nc_inq_grp_ncid(ids.root, "geophysical_data", &gid) == NC_NOERR) ids.geophysical = gid;
        if (nc_inq_grp_ncid(ids.root, "sensor_band_parameters", &gid) == NC_NOERR) ids.band_parameters = gid;
        products.fid = ids.geophysical;
        bands.fid = ids.band_parameters;
        g.has_title = findAttr(file, "title") != -1;
        g.has_orbit = findAttr(file, "orbit_number") != -1;
        int dim = 0;
        size_t len = 0;
        g.own_band_count = nc_inq_dimid(ids.root, "bands_per_pixel", &dim) == NC_NOERR;
        // Either spelling of the dimension will do, the lower-case one being tried first. With
        // neither, g.lines keeps its default.
        if ((nc_inq_dimid(ids.root, "number_of_lines", &dim) == NC_NOERR ||
             nc_inq_dimid(ids.root, "Number_of_Scan_Lines", &dim) == NC_NOERR) &&
            nc_inq_dimlen(ids.root, dim, &len) == NC_NOERR)
            g.lines = static_cast<int32_t>(len);
        if ((nc_inq_dimid(ids.root, "pixels_per_line", &dim) == NC_NOERR ||
             nc_inq_dimid(ids.root, "Pixels_per_Scan_Line", &dim) == NC_NOERR) &&
            nc_inq_dimlen(ids.root, dim, &len) == NC_NOERR)
            g.pixels = static_cast<int32_t>(len);
    } else {
        readAttrTyped(file, "Number of Scan Lines", DS_INT32, 1, &g.lines);
        readAttrTyped(file, "Pixels per Scan Line", DS_INT32, 1, &g.pixels);
        g.has_title = findAttr(file, "Title") != -1;
        g.has_orbit = findAttr(file, "Orbit Number") != -1;
    }
    // Without the band group the handle's id is -1, which is no container to select from, so the
    // lists stay empty.
    if (g.format == file_format::hdf4 || ids.band_parameters >= 0) {
        g.band_wavelengths = read_int_table(bands, "wavelength");
        g.wave3d_wavelengths = read_int_table(bands, "wavelength_3d");
    }

    // Runs in the order of the product list, so g.products keeps the file's order except for names
    // that cannot be selected.
    for (const auto &n : names) describe_product(g, products, ids, n);
    describe_flags(g, products);
    return g;
}

namespace {

// The names a product request may take: the products and the per-wavelength
// names of the 3D ones.
std::vector<std::string> product_names(const granule_desc &g) {
    std::vector<std::string> out;
    // Plain names go first: suggestion keeps the order of equally close candidates, so a product
    // is offered before its per-wavelength names.
    for (const auto &p : g.products) out.push_back(p.name);
    for (const auto &p : g.products)
        for (int32_t w : p.wavelengths) out.push_back(p.name + "_" + std::to_string(w));
    return out;
}

}  // namespace

// Turns names into requests in the order given and throws at the first that cannot be served. A
// product spelled exactly so wins over the per-wavelength reading: if the file has a product
// "Rrs_443", that name means it and not a slice of "Rrs".
std::vector<product_request> resolve_products(const granule_desc &g, const std::vector<std::string> &names) {
    std::vector<product_request> out;
    for (const auto &n : names) {
        product_request r;
        r.name = r.base = n;
        if (!g.find(n)) {
            // A per-wavelength name: the product, "_", and one of its wavelengths in nm.
            size_t us = n.rfind('_');
            // Splitting at the last underscore lets the product's own name hold others: "a_b_443"
            // is looked up as "a_b" with the digits "443".
            const product_desc *base = us == std::string::npos ? nullptr : g.find(n.substr(0, us));
            std::string digits = us == std::string::npos ? "" : n.substr(us + 1);
            // Fewer than ten digits means at most 999999999, which fits int32_t, so std::stol
            // below cannot throw.
            bool numeric = !digits.empty() && digits.size() < 10 &&
                           digits.find_first_not_of("0123456789") == std::string::npos;
            bool found = false;
            if (base && base->rank == 3 && numeric) {
                r.base = base->name;
                r.wavelength = static_cast<int32_t>(std::stol(digits));
                for (int32_t w : base->wavelengths) found = found || w == r.wavelength;
            }
            if (!found)
                fail("product \"" + n + "\" not found in " + g.path + suggestion(n, product_names(g)));
            // Reached only when product and wavelength both exist, so this message is about the
            // name's form and not about a missing product.
            if (r.base.find('_') != std::string::npos)
                fail("product \"" + n + "\" cannot be read per wavelength: the name of its product \"" +
                     r.base + "\" holds an underscore");
        }
        // Cannot be null: r.base is either a name that find has just accepted or the name of a
        // product it returned.
        const product_desc *p = g.find(r.base);
        if (!p->convertible)
            fail("product \"" + n + "\" of " + g.path + " is stored as " +
                 type_name(g.format, p->stored_type) + ", which the reader does not convert");
        out.push_back(r);
    }
    return out;
}

// Builds a key that is equal only for equal lists. Commas end the numbers and the slash parts the
// lists: {443,555} with {} gives "443,555,/", while {443} with {555} gives "443,/555,".
std::string wavelength_layout(const granule_desc &g) {
    std::string key;
    for (int32_t w : g.band_wavelengths) key += std::to_string(w) + ",";
    key += "/";
    for (int32_t w : g.wave3d_wavelengths) key += std::to_string(w) + ",";
    return key;
}

// Returns the product names to hand to the reader. Without per-wavelength requests these are the
// names as asked for, and no reader state is touched; otherwise the process-wide mapper is set up
// from the first granule.
std::vector<std::string> prepare_reader(const granule_desc &first, const std::vector<product_request> &req) {
    std::vector<std::string> names;
    bool per_wavelength = false;
    for (const auto &r : req) {
        names.push_back(r.name);
        // A wavelength of 0 marks a request for a whole product.
        per_wavelength = per_wavelength || r.wavelength != 0;
    }
    if (!per_wavelength) return names;
    if (first.format != file_format::netcdf4)
        fail("per-wavelength products such as \"" + req.front().name + "\" need a netCDF4 granule; " +
             first.path + " is " + nc_name(first.format));
    for (const auto &r : req) {
        const product_desc *p = first.find(r.name);
        if (r.wavelength == 0 && p && p->rank == 3 && r.name.find('_') != std::string::npos)
            fail("3D product \"" + r.name +
                 "\" cannot be read together with per-wavelength products: its name holds an underscore");
    }
    if (mapper_set) {
        // The mapper is set up once for a process, so a later granule must have the same
        // wavelengths. The names returned are those of the first setup, and req is not compared
        // with them: it has to ask for the same products each time.
        if (wavelength_layout(first) != mapper_layout)
            throw fresh_process(
                "l2swath: " + first.path +
                ": its wavelengths differ from those of the granule the products were set up from");
        return mapper_names;
    }
    // With a mapper the reader handles the flags only when asked to.
    set_l2_flags_use("l2_flags");
    std::string list = join(names, ",");
    std::vector<std::string> requested;
    try {
        set_mapper(first.path, list, requested);
    } catch (const std::exception &e) {
        fail(first.path + ": cannot set up per-wavelength products: " + e.what());
    }
    // The state is recorded only after set_mapper has succeeded, so a failed setup is not taken
    // for a finished one by a later call.
    mapper_set = true;
    mapper_layout = wavelength_layout(first);
    mapper_names = requested;
    return requested;
}

namespace {

std::string lower(std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes beyond ASCII can have as char.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Counts the fewest insertions, deletions and replacements of one byte that turn a into b, keeping
// one row of the table: after round i, row[j] is the distance between the first i bytes of a and
// the first j of b. "chlor" and "chlora" give 1.
size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // row[j] still holds the previous round's value here; it is saved because the next
            // column needs it as its diagonal once it is overwritten.
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// The flag of the granule that name means: the one spelled so, else the
// first that differs only in case; -1 for none.
int flag_index(const granule_desc &g, const std::string &name) {
    // Without masks from the file a flag's position is its bit, so names past the 32nd are treated
    // as not found; with masks the position does not matter.
    const size_t usable =
        g.flag_bits.empty() ? std::min<size_t>(g.flag_names.size(), FLAG_WORD_BITS) : g.flag_names.size();
    // The exact pass runs over the whole list first, so flags that differ only in case can each
    // still be named.
    for (size_t k = 0; k < usable; ++k)
        if (g.flag_names[k] == name) return static_cast<int>(k);
    for (size_t k = 0; k < usable; ++k)
        if (lower(g.flag_names[k]) == lower(name)) return static_cast<int>(k);
    return -1;
}

}  // namespace

// Returns the tail of a "not found" message, such as "; did you mean A, B or C?", or an empty
// string when nothing is close, so callers append it without a test.
std::string suggestion(const std::string &name, const std::vector<std::string> &candidates) {
    constexpr size_t MAX_SUGGESTIONS = 3;
    // A third of the name's letters may be wrong, at least one and at most three.
    const size_t limit = std::max<size_t>(1, std::min<size_t>(3, (name.size() + 1) / 3));
    std::vector<std::pair<size_t, std::string>> near;
    const std::string key = lower(name);
    for (const auto &c : candidates) {
        const size_t d = edit_distance(key, lower(c));
        bool seen = false;
        for (const auto &n : near) seen = seen || n.second == c;
        if (d <= limit && !seen) near.emplace_back(d, c);
    }
    // Stable, so equally distant candidates stay in the order the caller listed them.
    std::stable_sort(near.begin(), near.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    if (near.size() > MAX_SUGGESTIONS) near.resize(MAX_SUGGESTIONS);
    std::string out;
    for (size_t k = 0; k < near.size(); ++k)
        out += (k == 0 ? "; did you mean " : k + 1 == near.size() ? " or " : ", ") + near[k].second;
    return out.empty() ? out : out + "?";
}

// Throws for the first name that is no flag of the granule. It belongs before flag_mask, which
// passes over unknown names silently.
void check_mask_names(const granule_desc &g, const std::vector<std::string> &names) {
    for (const auto &n : names) {
        if (flag_index(g, n) >= 0) continue;
        if (!g.has_flags) fail("mask \"" + n + "\": " + g.path + " has no \"l2_flags\"");
        fail("flag \"" + n + "\" not found in " + g.path + suggestion(n, g.flag_names));
    }
}

// Gives the bits of the named flags, from the file's own masks if it has them, else by position
// through setupflags. The result is 0, masking nothing, when no name is known, or when there are
// neither masks nor a flag_names text.
uint32_t flag_mask(const granule_desc &g, const char *flag_names, const std::vector<std::string> &names) {
    std::vector<std::string> spelled;  // as the file spells them
    for (const auto &n : names) {
        const int k = flag_index(g, n);
        if (k >= 0) spelled.push_back(g.flag_names[static_cast<size_t>(k)]);
    }
    if (spelled.empty()) return 0;
    if (!g.flag_bits.empty()) {
        uint32_t mask = 0;
        // The names were spelled as in the file above, so flag_index finds each again and its
        // result can be used as an index.
        for (const auto &n : spelled) mask |= g.flag_bits[static_cast<size_t>(flag_index(g, n))];
        return mask;
    }
    if (!flag_names) return 0;
    std::string use = join(spelled, ",");
    uint32_t mask = 0, marked = 0;
    int32_t status = 0;
    setupflags(flag_names, use.c_str(), &mask, &marked, &status);
    // setupflags matches flag names anywhere in the text ("ICE" inside "CLDICE");
    // keep only the bits of flags named exactly.
    std::set<std::string> wanted(spelled.begin(), spelled.end());
    std::vector<std::string> all = split_names(flag_names);
    uint32_t exact = 0;
    // Bit k belongs to the k-th name. For "ICE" with the text "CLDICE,ICE", setupflags may set
    // both bits, 3; exact is 2, so the result is 2.
    for (size_t k = 0; k < all.size() && k < FLAG_WORD_BITS; ++k)
        if (wanted.count(all[k])) exact |= 1u << k;
    return mask & exact;
}

// Yields the range in converted units, open to infinity at an end the file does not give. With
// scale -2, offset 10, valid_min 0 and valid_max 4 the ends come out as 10 and 2, so lo is 2 and
// hi is 10.
void valid_range_of(const product_desc &p, float &lo, float &hi) {
    // The bounds are stored values: convert them as a line read converts values.
    auto geophysical = [&p](double v) {
        // Each operand is narrowed to float before the arithmetic; computing in double could round
        // a bound differently from a pixel that holds the same stored value.
        return static_cast<float>(v) * static_cast<float>(p.scale) + static_cast<float>(p.offset);
    };
    const float inf = std::numeric_limits<float>::infinity();
    // A negative scale turns the stored minimum into the upper end.
    const float a = p.has_valid_min ? geophysical(p.valid_min) : (p.scale < 0 ? inf : -inf);
    // With the same scale and offset but no valid_max, this is minus infinity, so the range is
    // everything up to 10.
    const float b = p.has_valid_max ? geophysical(p.valid_max) : (p.scale < 0 ? -inf : inf);
    lo = std::min(a, b);
    hi = std::max(a, b);
}

// The format has to come with the code, because HDF4 and the access layer number their types
// differently. A code in neither table is still printed, as "type" and its number.
std::string type_name(file_format fmt, int32_t code) {
    if (fmt == file_format::hdf4) {
        switch (code) {
            case HDF_FLOAT32:
                return "float32";
            case HDF_FLOAT64:
                return "float64";
            case HDF_INT8:
                return "int8";
            case HDF_UINT8:
                return "uint8";
            case HDF_INT16:
                return "int16";
            case HDF_UINT16:
                return "uint16";
            case HDF_INT32:
                return "int32";
            case HDF_UINT32:
                return "uint32";
        }
    } else {
        switch (code) {
            case DS_INT8:
                return "int8";
            case DS_CHAR:
                return "char";
            case DS_INT16:
                return "int16";
            case DS_INT32:
                return "int32";
            case DS_FLOAT32:
                return "float32";
            case DS_FLOAT64:
                return "float64";
            case DS_UINT8:
                return "uint8";
            case DS_UINT16:
                return "uint16";
            case DS_UINT32:
                return "uint32";
            case DS_INT64:
                return "int64";
            case DS_UINT64:
                return "uint64";
        }
    }
    return "type " + std::to_string(code);
}

}  // namespace cli
