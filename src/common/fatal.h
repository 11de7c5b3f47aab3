// Fatal conditions: print the exact message on the named stream, flush, exit;
// or, in the host error mode, keep the message for l2_last_error() and make
// the C entry point that is running return L2_ERROR.
#ifndef L2SWATH_COMMON_FATAL_H
#define L2SWATH_COMMON_FATAL_H

#include <cstdio>
#include <exception>

namespace l2 {

// File name part of a __FILE__ path, for the "-E- %s:%d - " prefixes.
constexpr const char *base_name(const char *path) {
    const char *base = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/') base = p + 1;
    return base;
}

// Formats to `stream`, flushes both standard streams and ends the process. In
// the host error mode, while a C entry point runs, it keeps the message (after
// the notes before it) and throws host_error, which that entry point catches.
[[noreturn]] void fatal(std::FILE *stream, int status, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// A line printed just before a fatal one and part of the same report
// ("Scheme: %d\n" before "Pixel Longitude ..."): printed now in the default
// mode, kept as the start of the message in the host mode.
void fatal_note(std::FILE *stream, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// What fatal throws in the host mode. Deliberately not a std::exception, so
// that no handler for standard errors on the way takes it for one; it never
// leaves the entry point that is running.
struct host_error {};

// Where an entry point is, for the message of an exception that reaches it.
struct entry_point {
    const char *caller;
    const char *file;
    int line;
};

// True in the host error mode (L2_ERRORS_RETURN).
bool returns_errors();

// True while a C entry point runs (an entry point called by another one runs
// inside the outer one's guard).
bool in_entry();

namespace detail {
// Marks a C entry point running for its lifetime and forgets kept notes.
class entry_scope {
   public:
    entry_scope();
    ~entry_scope();
    entry_scope(const entry_scope &) = delete;
    entry_scope &operator=(const entry_scope &) = delete;
};
// An exception other than host_error reached the entry point: a fatal report
// of the reader's own ("-E- file:line - caller - what"), which returns in the
// host mode.
void unexpected_exception(const entry_point &at, const char *what);
}  // namespace detail

// Runs the body of a C entry point: returns what it returns, or `failed` when
// a fatal condition was kept in the host mode. No exception leaves the
// outermost entry point: one that is not ours becomes a fatal condition of it.
// An entry point called by another one (readL2 -> readlonlat) leaves its
// failure to the outer one, which must not go on as if the call had returned.
template <typename R, typename Body>
R guarded(const entry_point &at, R failed, Body &&body) {
    if (in_entry()) return body();
    detail::entry_scope scope;
    try {
        return body();
    } catch (const host_error &) {
    } catch (const std::exception &e) {
        detail::unexpected_exception(at, e.what());
    } catch (...) {
        detail::unexpected_exception(at, "unknown exception");
    }
    return failed;
}

// The same for an entry point without a result.
template <typename Body>
void guarded_void(const entry_point &at, Body &&body) {
    guarded(at, 0, [&] {
        body();
        return 0;
    });
}

}  // namespace l2

#define L2_SRC_FILE (::l2::base_name(__FILE__))
#define L2_ENTRY(caller) (::l2::entry_point{(caller), L2_SRC_FILE, __LINE__})

#endif
