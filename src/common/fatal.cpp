#include "common/fatal.h"

#include <cstdarg>
#include <cstdlib>

namespace l2 {

void fatal(std::FILE *stream, int status, const char *fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stream, fmt, ap);
    va_end(ap);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}

}  // namespace l2
