// netCDF-4 backend of the sample writer: dimensions at the root, variables in groups.
#include <netcdf.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "sample_internal.h"

namespace l2sample {
namespace {

// Writes a format-neutral layout and its data into a netCDF-4 file. define() must run first: it
// creates dimensions, groups, variables and attributes, and records for each variable the group
// id, variable id and extents in the order of layout::vars. The write calls then address variables
// by that same index, so the layout must keep its order between definition and writing. Attributes
// known only after the data go through put_global(), and close() ends the file. A failing netCDF
// call surfaces as an exception naming the path and the operation.
nc_type nc_type_of(vtype t) {
    switch (t) {
        case vtype::int8:
            return NC_BYTE;
        case vtype::uint8:
            return NC_UBYTE;
        case vtype::int16:
            return NC_SHORT;
        case vtype::int32:
            return NC_INT;
        case vtype::float32:
            return NC_FLOAT;
        case vtype::text:
            return NC_CHAR;
    }
    return NC_CHAR;
}

class netcdf_sink final : public sink {
   public:
    netcdf_sink(const std::string &path, const options &opt) : path_(path), opt_(opt) {
        check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid_), "nc_create");
        int old;
        // Without prefilling, data is not written twice, but any element the driver never writes
        // is left undefined. Each variable must therefore be written in full.
        check(nc_set_fill(ncid_, NC_NOFILL, &old), "nc_set_fill");
    }
    ~netcdf_sink() override {
        // A negative id means close() has already run. The status is dropped here because a
        // destructor must not throw.
        if (ncid_ >= 0) nc_close(ncid_);
    }

    void define(const layout &lay) override {
        // Ids are pushed in layout order, so var::dims can index this vector directly.
        std::vector<int> dimids;
        for (const dim &d : lay.dims) {
            int id;
            check(nc_def_dim(ncid_, d.name.c_str(), d.len, &id), "nc_def_dim " + d.name);
            dimids.push_back(id);
        }
        std::map<std::string, int> groups;
        for (const std::string &g : lay.groups)
            check(nc_def_grp(ncid_, g.c_str(), &groups[g]), "nc_def_grp " + g);
        for (const var &v : lay.vars) {
            // An empty group name puts the variable at the root. A name that is not in lay.groups
            // makes at() throw rather than landing in the wrong place.
            const int grp = v.group.empty() ? ncid_ : groups.at(v.group);
            std::vector<int> ids;
            std::vector<size_t> chunk;
            for (size_t k = 0; k < v.dims.size(); ++k) {
                ids.push_back(dimids[v.dims[k]]);
                const size_t len = lay.dims[v.dims[k]].len;
                // Chunks are split along the first dimension and span the others whole. With
                // chunk_lines 40, a 2030 x 1354 variable gets 40 x 1354 chunks, while a first
                // dimension of 16 is cut down to 16.
                chunk.push_back(k == 0 ? std::min<size_t>(len, opt_.chunk_lines) : len);
            }
            int id;
            check(nc_def_var(grp, v.name.c_str(), nc_type_of(v.type), static_cast<int>(ids.size()),
                             ids.data(), &id),
                  "nc_def_var " + v.name);
            // Deflate works on chunked storage only, so it is nested here, and the shuffle option
            // has no effect when the level is 0. Both settings have to be made before nc_enddef.
            if (v.chunk && opt_.chunked) {
                check(nc_def_var_chunking(grp, id, NC_CHUNKED, chunk.data()),
                      "nc_def_var_chunking " + v.name);
                if (opt_.deflate > 0)
                    check(nc_def_var_deflate(grp, id, opt_.shuffle ? 1 : 0, 1, opt_.deflate),
                          "nc_def_var_deflate " + v.name);
            } else if (!ids.empty()) {
                check(nc_def_var_chunking(grp, id, NC_CONTIGUOUS, nullptr), "nc_def_var_chunking " + v.name);
            }
            for (const attr &a : v.attrs) put_attr(grp, id, a);
            std::vector<size_t> extent;
            for (int d : v.dims) extent.push_back(lay.dims[d].len);
            // Pushed once per variable, which keeps vars_ parallel to layout::vars.
            vars_.push_back({grp, id, std::move(extent)});
        }
        for (const attr &a : lay.globals) put_attr(ncid_, NC_GLOBAL, a);
        for (const auto &ga : lay.group_attrs) put_attr(groups.at(ga.first), NC_GLOBAL, ga.second);
        check(nc_enddef(ncid_), "nc_enddef");
    }

    void write_lines(size_t i, int line0, int nlines, const void *data) override {
        const slot &s = vars_.at(i);
        // The block covers the full extent of every dimension but the first, which is narrowed to
        // the given lines. The variable must therefore have at least one dimension.
        std::vector<size_t> start(s.extent.size(), 0), count = s.extent;
        start[0] = static_cast<size_t>(line0);
        count[0] = static_cast<size_t>(nlines);
        // The untyped call does no conversion: data must already be laid out in the variable's own
        // type.
        check(nc_put_vara(s.grp, s.id, start.data(), count.data(), data), "nc_put_vara");
    }

    void write_whole(size_t i, const void *data) override {
        const slot &s = vars_.at(i);
        check(nc_put_var(s.grp, s.id, data), "nc_put_var");
    }

    void put_global(const attr &a) override { put_attr(ncid_, NC_GLOBAL, a); }

    void close() override {
        const int id = ncid_;
        // Cleared before the status is checked, so that if this throws the destructor does not
        // close the same id again.
        ncid_ = -1;
        check(nc_close(id), "nc_close");
    }

   private:
    struct slot {
        int grp, id;
        std::vector<size_t> extent;
    };

    void check(int status, const std::string &what) const {
        if (status != NC_NOERR)
            throw std::runtime_error("sample granule " + path_ + ": " + what + ": " + nc_strerror(status));
    }

    // Numeric values travel as double and are narrowed to the attribute's type first; integer
    // types truncate, so 2.9 would become 2. Text is written with its length and no terminating
    // null.
    void put_attr(int grp, int varid, const attr &a) {
        const std::string what = "nc_put_att " + a.name;
        const size_t n = a.values.size();
        switch (a.type) {
            case vtype::text:
                check(nc_put_att_text(grp, varid, a.name.c_str(), a.text.size(), a.text.data()), what);
                return;
            case vtype::float32: {
                std::vector<float> v(a.values.begin(), a.values.end());
                check(nc_put_att_float(grp, varid, a.name.c_str(), NC_FLOAT, n, v.data()), what);
                return;
            }
            case vtype::int8: {
                std::vector<signed char> v(a.values.begin(), a.values.end());
                check(nc_put_att_schar(grp, varid, a.name.c_str(), NC_BYTE, n, v.data()), what);
                return;
            }
            case vtype::uint8: {
                std::vector<unsigned char> v(a.values.begin(), a.values.end());
                check(nc_put_att_uchar(grp, varid, a.name.c_str(), NC_UBYTE, n, v.data()), what);
                return;
            }
            case vtype::int16: {
                std::vector<short> v(a.values.begin(), a.values.end());
                check(nc_put_att_short(grp, varid, a.name.c_str(), NC_SHORT, n, v.data()), what);
                return;
            }
            case vtype::int32: {
                std::vector<int> v(a.values.begin(), a.values.end());
                check(nc_put_att_int(grp, varid, a.name.c_str(), NC_INT, n, v.data()), what);
                return;
            }
        }
    }

    std::string path_;
    options opt_;
    int ncid_ = -1;
    std::vector<slot> vars_;
};

}  // namespace

std::unique_ptr<sink> make_netcdf_sink(const std::string &path, const options &opt) {
    return std::make_unique<netcdf_sink>(path, opt);
}

}  // namespace l2sample
