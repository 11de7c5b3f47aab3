// allocateMemory: zero-filled memory or the end of the process.
#include <cstdio>
#include <cstdlib>

#include "common/fatal.h"
#include "dataset_access.h"

// calloc, not malloc and memset: large requests come back as untouched zero
// pages and cost nothing until they are written (the registries rely on it).
extern "C" void *allocateMemory(size_t bytes, const char *label) {
    void *p = std::calloc(bytes ? bytes : 1, 1);
    if (!p)
        l2::fatal(stderr, 1, "-E- allocateMemory - could not allocate %zu bytes for %s\n", bytes,
                  label ? label : "(unnamed)");
    return p;
}
