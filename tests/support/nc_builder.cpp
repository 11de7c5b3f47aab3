/*
 * Creates netCDF-4 test files over netCDF-C. Dimensions have to exist before var(), which finds
 * them by name; the ids that group() and var() return are the library's own and go back into put()
 * and the attribute methods. Library statuses go through check(), which throws with the library's
 * message, except in the destructor, which drops its status.
 */
#include "nc_builder.h"

#include <stdexcept>

namespace l2test {

nc_builder::nc_builder(const std::string &path) : path_(path) {
    check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid_), "nc_create", path);
}

nc_builder::~nc_builder() {
    if (ncid_ >= 0) nc_close(ncid_);
}

void nc_builder::check(int status, const char *what, const std::string &name) const {
    if (status != NC_NOERR)
        throw std::runtime_error(std::string(what) + "(" + name + ") in " + path_ + ": " +
                                 nc_strerror(status));
}

// A negative parent stands for the root, since a default argument cannot name ncid_.
int nc_builder::group(const std::string &name, int parent) {
    int grp = -1;
    check(nc_def_grp(parent < 0 ? ncid_ : parent, name.c_str(), &grp), "nc_def_grp", name);
    return grp;
}

int nc_builder::dim(int grp, const std::string &name, size_t len) {
    int id = -1;
    check(nc_def_dim(grp, name.c_str(), len, &id), "nc_def_dim", name);
    return id;
}

int nc_builder::var(int grp, const std::string &name, nc_type type, const std::vector<std::string> &dims,
                    const void *data, const std::vector<size_t> &chunks, int deflate) {
    std::vector<int> dimids;
    for (const auto &d : dims) {
        int id = -1;
        check(nc_inq_dimid(grp, d.c_str(), &id), "nc_inq_dimid", d);
        dimids.push_back(id);
    }
    int id = -1;
    check(nc_def_var(grp, name.c_str(), type, static_cast<int>(dimids.size()), dimids.data(), &id),
          "nc_def_var", name);
    // Chunking and compression are set before data arrives, because netCDF-4 fixes a variable's
    // storage once it is written.
    if (!chunks.empty()) {
        if (chunks.size() != dims.size()) throw std::runtime_error("chunk rank differs for " + name);
        check(nc_def_var_chunking(grp, id, NC_CHUNKED, chunks.data()), "nc_def_var_chunking", name);
    }
    // The two ones turn on the shuffle filter and deflate.
    if (deflate > 0) check(nc_def_var_deflate(grp, id, 1, 1, deflate), "nc_def_var_deflate", name);
    if (data) put(grp, id, data);
    return id;
}

// No conversion takes place: data has to be in the variable's own type.
void nc_builder::put(int grp, int var, const void *data) {
    check(nc_put_var(grp, var, data), "nc_put_var", std::to_string(var));
}

void nc_builder::put(int grp, int var, const std::vector<size_t> &start, const std::vector<size_t> &count,
                     const void *data) {
    check(nc_put_vara(grp, var, start.data(), count.data(), data), "nc_put_vara", std::to_string(var));
}

void nc_builder::att(int grp, int var, const std::string &name, nc_type type, size_t n, const void *vals) {
    check(nc_put_att(grp, var, name.c_str(), type, n, vals), "nc_put_att", name);
}

void nc_builder::att_text(int grp, int var, const std::string &name, const std::string &text) {
    check(nc_put_att_text(grp, var, name.c_str(), text.size(), text.data()), "nc_put_att_text", name);
}

void nc_builder::att_string(int grp, int var, const std::string &name,
                            const std::vector<std::string> &texts) {
    // These pointers borrow from texts and are needed only during the call.
    std::vector<const char *> p;
    for (const auto &t : texts) p.push_back(t.c_str());
    check(nc_put_att_string(grp, var, name.c_str(), p.size(), p.data()), "nc_put_att_string", name);
}

void nc_builder::close() {
    if (ncid_ < 0) return;
    int status = nc_close(ncid_);
    // Cleared before check() can throw, so the destructor does not close the id again.
    ncid_ = -1;
    check(status, "nc_close", path_);
}

}  // namespace l2test
