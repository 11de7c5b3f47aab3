// libFuzzer target for the product-table reader: the input becomes the text of
// a table file in a private temporary directory; the table is read, searched
// for each of its own names and released.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "product_table.h"

namespace {
std::string table_path() {
    static std::string path;
    if (path.empty()) {
        char dir[] = "/tmp/l2fuzz_ptXXXXXX";
        if (!mkdtemp(dir)) std::abort();
        path = std::string(dir) + "/table.txt";
    }
    return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = table_path();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    int32_t n = -5;
    product_table_entry *table = get_product_table(path.c_str(), &n);
    if (table) {
        if (n <= 0) std::abort();
        for (int32_t i = 0; i < n; ++i) {
            const char *name = table[i].search_name;
            if (!name) continue;
            const int32_t at = search_product_table(table, n, name);
            if (at < 0 || at > i || !table[at].search_name || std::strcmp(table[at].search_name, name) != 0)
                std::abort();
        }
        search_product_table(table, n, "");
    } else if (n < 0) {
        std::abort();
    }
    free_product_table(table, n);
    unlink(path.c_str());
    return 0;
}
