// getL3units: units of a product, or composed units of a ratio "a/b".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fatal.h"
#include "reader/reader_state.h"

namespace {

constexpr size_t kUnitsChars = 127;                    // a units text from a file is cut here
constexpr size_t kUnitsOut = 2 * kUnitsChars + 3 + 1;  // U1 " / " U2 and the terminator
constexpr const char *kUndefined = "undefined";
constexpr const char *kDimensionless = "dimensionless";
constexpr const char *kUnitsAttr = "units";

// Units of product `name` of file f into u (kUnitsChars + 1 bytes): the
// attribute's text, "undefined" without one, empty for a product the record
// does not hold.
// rec is null for a file index that no open handed out, or a closed one: it holds nothing.
void product_units(const l2prod_struct *rec, int32_t f, const char *name, char *u) {
    u[0] = '\0';
    if (rec == nullptr) return;
    const l2::file_slot &s = l2::slot(f);
    const int32_t j = findprod(rec, name);
    if (j < 0 || j >= s.n_prod) return;
    ds_handle h = s.prod[j].ds_id;
    h.fid = -h.fid;  // the data set's attributes, not the file's
    char *text = readAttrStr(h, kUnitsAttr);
    if (text == nullptr) {
        std::strcpy(u, kUndefined);
        return;
    }
    std::snprintf(u, kUnitsChars + 1, "%s", text);
    std::free(text);
}

int32_t units_of(l2prod_struct *l2_str, int32_t ifile, char *l3_prodname, char *units) {
    // A closed file's handles may belong to another file now: it holds nothing either.
    const l2::reader_context &c = l2::reader();
    const bool opened =
        ifile >= 0 && ifile < c.n_files_open && c.slots[ifile] != nullptr && c.slots[ifile]->open;
    const l2prod_struct *rec = opened ? &l2_str[ifile] : nullptr;

    char u1[kUnitsChars + 1];
    char u2[kUnitsChars + 1];
    char *slash = std::strchr(l3_prodname, '/');
    if (slash != nullptr) *slash = '\0';
    product_units(rec, ifile, l3_prodname, u1);
    if (slash == nullptr) {
        std::strcpy(units, u1);
        return 0;
    }
    product_units(rec, ifile, slash + 1, u2);

    if (std::strcmp(u1, u2) == 0)
        std::strcpy(units, std::strcmp(u1, kUndefined) == 0 ? kUndefined : kDimensionless);
    else if (std::strcmp(u1, kDimensionless) == 0)
        std::snprintf(units, kUnitsOut, "1 / %s", u2);
    else if (std::strcmp(u2, kDimensionless) == 0)
        std::strcpy(units, u1);
    else
        std::snprintf(units, kUnitsOut, "%s / %s", u1, u2);
    *slash = '_';
    return 0;
}

}  // namespace

extern "C" int32_t getL3units(l2prod_struct *l2_str, int32_t ifile, char *l3_prodname, char *units) {
    return l2::guarded(L2_ENTRY("getL3units"), int32_t{L2_ERROR},
                       [&] { return units_of(l2_str, ifile, l3_prodname, units); });
}
