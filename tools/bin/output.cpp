// Output files written beside their place and renamed into it.
#include "output.h"

#include "atomic_file.h"

namespace l2bin {

void write_replacing(const std::string &path, const std::function<void(const std::string &temp)> &write) {
    try {
        cli::write_atomically(path, write);
    } catch (const cli::write_error &e) {
        throw error(e.what());
    }
}

}  // namespace l2bin
