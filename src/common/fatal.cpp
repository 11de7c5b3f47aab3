#include "common/fatal.h"

#include <cstdarg>
#include <cstdlib>
#include <string>

#include "readL2scan.h"

namespace l2 {

namespace {

// The error mode and what it keeps; the library serves one thread.
int32_t error_mode = L2_ERRORS_EXIT;
int entry_depth = 0;
std::string notes;        // lines of a report before its fatal line (host mode)
std::string last_error;   // the last kept report
int32_t last_status = 0;  // the exit status the default mode would have used

bool keeping() { return error_mode == L2_ERRORS_RETURN && entry_depth > 0; }

void append(std::string &to, const char *fmt, std::va_list ap) {
    std::va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return;
    const size_t at = to.size();
    to.resize(at + size_t(n) + 1);
    std::vsnprintf(&to[at], size_t(n) + 1, fmt, ap);
    to.resize(at + size_t(n));
}

// Prints and ends the process, or (host mode) keeps the report and returns.
void report(std::FILE *stream, int status, const char *fmt, std::va_list ap) {
    if (!keeping()) {
        std::vfprintf(stream, fmt, ap);
        std::fflush(stdout);
        std::fflush(stderr);
        std::exit(status);
    }
    std::string text;
    text.swap(notes);
    append(text, fmt, ap);
    last_error.swap(text);
    last_status = status;
}

void report(std::FILE *stream, int status, const char *fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    report(stream, status, fmt, ap);
    va_end(ap);
}

}  // namespace

void fatal(std::FILE *stream, int status, const char *fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    report(stream, status, fmt, ap);
    va_end(ap);
    throw host_error{};
}

void fatal_note(std::FILE *stream, const char *fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    if (keeping())
        append(notes, fmt, ap);
    else
        std::vfprintf(stream, fmt, ap);
    va_end(ap);
}

bool returns_errors() { return error_mode == L2_ERRORS_RETURN; }

bool in_entry() { return entry_depth > 0; }

namespace detail {

entry_scope::entry_scope() {
    ++entry_depth;
    notes.clear();
}

entry_scope::~entry_scope() {
    --entry_depth;
    notes.clear();
}

void unexpected_exception(const entry_point &at, const char *what) {
    report(stdout, 1, "-E- %s:%d - %s - %s\n", at.file, at.line, at.caller, what);
}

}  // namespace detail

}  // namespace l2

extern "C" int32_t l2_set_error_mode(int32_t mode) {
    if (mode != L2_ERRORS_EXIT && mode != L2_ERRORS_RETURN) return L2_ERROR;
    const int32_t previous = l2::error_mode;
    l2::error_mode = mode;
    return previous;
}

extern "C" const char *l2_last_error(void) { return l2::last_error.c_str(); }

extern "C" int32_t l2_last_error_status(void) { return l2::last_status; }

extern "C" void l2_clear_error(void) {
    l2::last_error.clear();
    l2::last_status = 0;
}
