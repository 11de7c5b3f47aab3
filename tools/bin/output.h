// Writing output files safely, and the netCDF helpers of the binning code.
#ifndef L2SWATH_TOOLS_BIN_OUTPUT_H
#define L2SWATH_TOOLS_BIN_OUTPUT_H

#include <netcdf.h>

#include <functional>
#include <string>

#include "grid.h"

namespace l2bin {

// Has write(temp) fill a new file beside `path`, then renames it into place
// (cli::write_atomically), so that a reader never sees half a file and a
// failure or an interruption leaves the old one. A failure removes the new
// file and throws error "l2swath: cannot write PATH: reason".
void write_replacing(const std::string &path, const std::function<void(const std::string &temp)> &write);

// A netCDF status other than success throws error "what: netCDF's message".
inline void check_nc(int status, const std::string &what) {
    if (status != NC_NOERR) throw error(what + ": " + nc_strerror(status));
}

// An open netCDF file, closed on the way out of a failure; close() checks.
struct nc_handle {
    int id = -1;
    nc_handle() = default;
    nc_handle(const nc_handle &) = delete;
    nc_handle &operator=(const nc_handle &) = delete;
    ~nc_handle() {
        if (id >= 0) nc_close(id);
    }
    void close() {
        const int status = nc_close(id);
        id = -1;
        check_nc(status, "closing");
    }
};

// A new netCDF4 file at a temporary path of write_replacing (which holds
// the name with an empty file).
inline void create_nc(const std::string &temp, nc_handle &nc) {
    check_nc(nc_create(temp.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc.id), "creating");
}

inline void put_text(int nc, int var, const char *name, const std::string &text) {
    check_nc(nc_put_att_text(nc, var, name, text.size(), text.c_str()),
             std::string("writing \"") + name + "\"");
}

}  // namespace l2bin

#endif
