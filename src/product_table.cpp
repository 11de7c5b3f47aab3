// Product table text files: entry lines start with an upper-case letter and
// hold eight ':'-separated fields. Two passes: count, then fill; both judge
// a line with the same parser, so the count and the array always agree.
#include "product_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kPieceChars = 1023;  // a longer line is read as several lines
constexpr int kFields = 8;

// One piece of a line: at most kPieceChars characters, or up to and
// including a newline.
struct piece_reader {
    std::FILE *fp;
    char buf[kPieceChars + 1];
    int len = 0;
    int line = 0;  // number of the physical line the piece belongs to
    bool at_line_start = true;

    explicit piece_reader(std::FILE *f) : fp(f) {}

    bool next() {
        len = 0;
        int c = 0;
        while (len < kPieceChars && (c = std::getc(fp)) != EOF) {
            buf[len++] = static_cast<char>(c);
            if (c == '\n') break;
        }
        buf[len] = '\0';
        if (len == 0) return false;
        if (at_line_start) ++line;
        at_line_start = buf[len - 1] == '\n';
        return true;
    }
};

enum class content { text, unreadable, binary };

// A directory opens on Linux but cannot be read; a zero byte means binary
// data, which the text parser would silently cut at.
content check_content(std::FILE *fp) {
    char chunk[4096];
    size_t n = 0;
    content result = content::text;
    while (result == content::text && (n = std::fread(chunk, 1, sizeof chunk, fp)) > 0)
        if (std::memchr(chunk, '\0', n) != nullptr) result = content::binary;
    if (std::ferror(fp)) result = content::unreadable;
    std::rewind(fp);
    return result;
}

struct field {
    const char *begin;
    int len;
};

bool is_entry_line(const char *s) { return *s >= 'A' && *s <= 'Z'; }

// Splits an entry line into its eight fields. Runs of ':' are one separator;
// field 8 runs to the end of the line. False when fewer than eight non-empty
// fields are present.
bool split_fields(const char *s, int len, field out[kFields]) {
    if (len > 0 && s[len - 1] == '\n') --len;
    const char *end = s + len;
    const char *p = s;
    for (int i = 0; i < kFields; ++i) {
        while (p < end && *p == ':') ++p;
        if (p == end) return false;
        const char *q = p;
        if (i < kFields - 1)
            while (q < end && *q != ':') ++q;
        else
            q = end;
        out[i] = {p, static_cast<int>(q - p)};
        p = q;
    }
    return true;
}

char *copy_field(const field &f) {
    char *t = static_cast<char *>(std::malloc(static_cast<size_t>(f.len) + 1));
    if (t == nullptr) return nullptr;
    std::memcpy(t, f.begin, static_cast<size_t>(f.len));
    t[f.len] = '\0';
    return t;
}

float field_value(const field &f) {
    char tmp[kPieceChars + 1];
    std::memcpy(tmp, f.begin, static_cast<size_t>(f.len));
    tmp[f.len] = '\0';
    return static_cast<float>(std::strtod(tmp, nullptr));
}

void free_entry(product_table_entry *e) {
    std::free(e->text_1);
    std::free(e->search_name);
    std::free(e->text_3);
    std::free(e->text_4);
    std::free(e->text_7);
    std::free(e->text_8);
}

// Fills e from the fields; false (and e left empty) when a copy fails.
bool fill_entry(product_table_entry *e, const field f[kFields]) {
    *e = product_table_entry{};
    e->text_1 = copy_field(f[0]);
    e->search_name = copy_field(f[1]);
    e->text_3 = copy_field(f[2]);
    e->text_4 = copy_field(f[3]);
    e->value_5 = field_value(f[4]);
    e->value_6 = field_value(f[5]);
    e->text_7 = copy_field(f[6]);
    e->text_8 = copy_field(f[7]);
    if (e->text_1 && e->search_name && e->text_3 && e->text_4 && e->text_7 && e->text_8) return true;
    free_entry(e);
    *e = product_table_entry{};
    return false;
}

}  // namespace

extern "C" product_table_entry *get_product_table(const char *path, int32_t *num_entries) {
    *num_entries = 0;
    std::FILE *fp = std::fopen(path, "r");
    if (fp == nullptr) {
        std::fprintf(stderr, "get_product_table - product table \"%s\" not found.\n", path);
        return nullptr;
    }

    switch (check_content(fp)) {
        case content::text:
            break;
        case content::unreadable:
            std::fprintf(stderr, "get_product_table - could not read product table \"%s\".\n", path);
            std::fclose(fp);
            return nullptr;
        case content::binary:
            std::fprintf(stderr, "get_product_table - product table \"%s\" is not a text file.\n", path);
            std::fclose(fp);
            return nullptr;
    }

    field f[kFields];
    int32_t count = 0;
    {
        piece_reader in(fp);
        while (in.next()) {
            if (!is_entry_line(in.buf)) continue;
            if (split_fields(in.buf, in.len, f))
                ++count;
            else
                std::fprintf(stderr,
                             "get_product_table - line %d of \"%s\" has fewer than eight fields; skipped.\n",
                             in.line, path);
        }
    }
    *num_entries = count;
    if (count == 0) {
        std::fprintf(stderr, "get_product_table - no entries found in file \"%s\"\n", path);
        std::fclose(fp);
        return nullptr;
    }

    auto *table = static_cast<product_table_entry *>(
        std::calloc(static_cast<size_t>(count), sizeof(product_table_entry)));
    if (table == nullptr) {
        std::fprintf(stderr, "get_product_table - could not allocate memory.\n");
        std::fclose(fp);
        return nullptr;
    }

    std::rewind(fp);
    int32_t filled = 0;  // entry lines of this pass; more than count if the file grew
    bool out_of_memory = false;
    {
        piece_reader in(fp);
        while (in.next()) {
            if (!is_entry_line(in.buf) || !split_fields(in.buf, in.len, f)) continue;
            if (filled < count && !fill_entry(&table[filled], f)) {
                out_of_memory = true;
                break;
            }
            ++filled;
        }
    }
    std::fclose(fp);

    if (out_of_memory) {
        std::fprintf(stderr, "get_product_table - could not allocate memory.\n");
        free_product_table(table, count);  // entries not filled are zero
        return nullptr;
    }
    if (filled != count) {
        std::fprintf(stderr, "get_product_table - number_entries does not equal lines read.\n");
        free_product_table(table, count);
        *num_entries = 0;
        return nullptr;
    }
    return table;
}

extern "C" int32_t search_product_table(const product_table_entry *table, int32_t num_entries,
                                        const char *name) {
    if (table == nullptr || name == nullptr) return -1;
    for (int32_t i = 0; i < num_entries; ++i)
        if (table[i].search_name != nullptr && std::strcmp(table[i].search_name, name) == 0) return i;
    return -1;
}

extern "C" void free_product_table(product_table_entry *table, int32_t num_entries) {
    if (table == nullptr) return;
    for (int32_t i = 0; i < num_entries; ++i) free_entry(&table[i]);
    std::free(table);
}
