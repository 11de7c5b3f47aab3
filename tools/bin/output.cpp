// Output files written beside their place and renamed into it.
#include "output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace l2bin {

namespace {

constexpr int TEMP_TRIES = 100;

}  // namespace

void write_replacing(const std::string &path, const std::function<void(const std::string &temp)> &write) {
    const std::string fail = "l2swath: cannot write " + path;
    // netCDF reports a missing directory as a permission problem: look first.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (access(dir.c_str(), W_OK) != 0) throw error(fail + ": " + std::strerror(errno));
    std::string temp;
    for (int k = 0;; ++k) {
        if (k == TEMP_TRIES) throw error(fail + ": no free temporary name beside it");
        temp = path + ".part" + std::to_string(getpid()) + "-" + std::to_string(k);
        struct stat st;
        if (lstat(temp.c_str(), &st) != 0) break;
    }
    try {
        write(temp);
        if (std::rename(temp.c_str(), path.c_str()) != 0) throw error(std::strerror(errno));
    } catch (const std::runtime_error &e) {
        unlink(temp.c_str());
        // A writer's own message names the temporary file: keep its reason only.
        std::string why = e.what();
        const std::string own = "l2swath: cannot write " + temp + ": ";
        if (why.compare(0, own.size(), own) == 0) why = why.substr(own.size());
        throw error(fail + ": " + why);
    }
}

}  // namespace l2bin
