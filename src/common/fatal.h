// Fatal conditions: print the exact message on the named stream, flush, exit.
#ifndef L2SWATH_COMMON_FATAL_H
#define L2SWATH_COMMON_FATAL_H

#include <cstdio>

namespace l2 {

// File name part of a __FILE__ path, for the "-E- %s:%d - " prefixes.
constexpr const char *base_name(const char *path) {
    const char *base = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/') base = p + 1;
    return base;
}

// Formats to `stream`, flushes both standard streams and ends the process.
[[noreturn]] void fatal(std::FILE *stream, int status, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace l2

#define L2_SRC_FILE (::l2::base_name(__FILE__))

#endif
