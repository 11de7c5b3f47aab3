// netCDF4 writer of the fuzz granule model: dimensions at the root, variables in
// their groups. The only fuzz translation unit that includes netcdf.h.
#include <netcdf.h>

#include <map>

#include "granule_model.h"

namespace fuzzgran {

// Writes a granule description to a netCDF-4 file in two passes: the first defines groups,
// dimensions, variables and attributes, the second generates and stores the data. All dimensions
// are defined at the root, where variables in child groups can use them, and the per-variable ids
// carry the outcome of the first pass into the second. Values arrive already converted to the
// element type, so the type chosen here must have the same width. A refused global attribute,
// group or dimension needed by a variable makes the result false, while a refused variable,
// variable attribute or data write is passed over.
static nc_type nc_of(int type) {
    switch (type) {
        case T_INT8:
            return NC_BYTE;
        case T_CHAR:
            return NC_CHAR;
        case T_INT16:
            return NC_SHORT;
        case T_INT32:
            return NC_INT;
        case T_FLOAT32:
            return NC_FLOAT;
        case T_FLOAT64:
            return NC_DOUBLE;
        case T_UINT8:
            return NC_UBYTE;
        case T_UINT16:
            return NC_USHORT;
        case T_UINT32:
            return NC_UINT;
        case T_INT64:
            return NC_INT64;
        default:
            return NC_UINT64;
    }
}

// Text is written with an explicit length, so no terminator is needed or added. Numbers are held
// as doubles and packed one by one in the target type: three T_INT16 values give 6 bytes, the
// second at offset 2.
static bool put_attr(int ncid, int varid, const attr &a) {
    if (a.type == T_CHAR)
        return nc_put_att_text(ncid, varid, a.name.c_str(), a.text.size(), a.text.data()) == NC_NOERR;
    const size_t es = type_size(a.type);
    std::vector<unsigned char> buf(a.values.size() * es);
    for (size_t k = 0; k < a.values.size(); ++k) store_value(a.type, a.values[k], &buf[k * es]);
    return nc_put_att(ncid, varid, a.name.c_str(), nc_of(a.type), a.values.size(), buf.data()) == NC_NOERR;
}

bool write_netcdf(const granule &g, const std::string &path) {
    int ncid = -1;
    if (nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid) != NC_NOERR) return false;
    bool ok = true;
    std::map<std::string, int> groups;
    std::map<std::string, int> dims;  // name -> id (first size wins; later sizes get new names)
    std::map<std::string, uint64_t> dim_sizes;
    for (const attr &a : g.globals) ok &= put_attr(ncid, NC_GLOBAL, a);
    for (const dim &d : g.dims) {
        int id = -1;
        // A repeated or refused dimension is skipped without failing the write. A refused one
        // stays out of both maps, so a variable that needs it tries the definition again.
        if (dims.count(d.name) || nc_def_dim(ncid, d.name.c_str(), size_t(d.size), &id) != NC_NOERR) continue;
        dims[d.name] = id;
        dim_sizes[d.name] = d.size;
    }
    std::vector<int> varids(g.vars.size(), -1), gids(g.vars.size(), ncid);
    for (size_t i = 0; i < g.vars.size() && ok; ++i) {
        const var &v = g.vars[i];
        int gid = ncid;
        if (!v.group.empty()) {
            auto it = groups.find(v.group);
            if (it == groups.end()) {
                if (nc_def_grp(ncid, v.group.c_str(), &gid) != NC_NOERR) {
                    ok = false;
                    break;
                }
                groups[v.group] = gid;
            } else {
                gid = it->second;
            }
        }
        std::vector<int> dimids;
        for (const dim &d : v.dims) {
            std::string name = d.name;
            // Stops at a name that is free or already has this size. With x recorded as 10 and x_2
            // as 5, a size of 7 ends at x_3, while another 5 reuses x_2.
            for (int k = 2; dim_sizes.count(name) && dim_sizes[name] != d.size; ++k)
                name = d.name + "_" + std::to_string(k);
            if (!dims.count(name)) {
                int id = -1;
                // The library reads a length of 0 as NC_UNLIMITED, so such a dimension gets no
                // fixed size.
                if (nc_def_dim(ncid, name.c_str(), size_t(d.size), &id) != NC_NOERR) {
                    ok = false;
                    break;
                }
                dims[name] = id;
                dim_sizes[name] = d.size;
            }
            dimids.push_back(dims[name]);
        }
        if (!ok) break;
        int varid = -1;
        if (nc_def_var(gid, v.name.c_str(), nc_of(v.type), int(dimids.size()), dimids.data(), &varid) !=
            NC_NOERR) {
            continue;  // a duplicate name in the group: the variable is left out
        }
        for (const attr &a : v.attrs) {
            // netCDF-C 4.9 overruns its own buffer on a "_FillValue" of another
            // type than the variable's; a fill value is one value of that type.
            if (a.name == "_FillValue" && a.type != T_CHAR) {
                attr fill = a;
                // For a text variable this type differs from the variable's, so the test below
                // drops the attribute.
                fill.type = v.type == T_CHAR ? T_INT8 : v.type;
                fill.values.resize(1, 0.0);
                if (fill.type == v.type) put_attr(gid, varid, fill);
                continue;
            }
            if (a.name == "_FillValue") continue;
            put_attr(gid, varid, a);
        }
        varids[i] = varid;
        gids[i] = gid;
    }
    for (size_t i = 0; ok && i < g.vars.size(); ++i) {
        const var &v = g.vars[i];
        if (varids[i] < 0 || !v.write_data) continue;
        const uint64_t n = element_count(v);
        // Above 4194304 elements the variable stays defined but gets no data; a saturated element
        // count ends here too.
        if (n == 0 || n > (1u << 22)) continue;
        std::vector<unsigned char> data;
        make_values(g, v, data);
        std::vector<size_t> start(v.dims.size(), 0), count;
        for (const dim &d : v.dims) count.push_back(size_t(d.size));
        nc_put_vara(gids[i], varids[i], start.data(), count.data(), data.data());
    }
    // The close stands left of && so that it also runs after a failure.
    return nc_close(ncid) == NC_NOERR && ok;
}

}  // namespace fuzzgran
