// Name translation for the reader and the binner's small look-ups. Before a
// mapper set-up every function passes names through unchanged.
#include <cstring>
#include <stdexcept>

#include "expand/expand_state.h"
#include "expand3D.h"
#include "readL2scan.h"

namespace {

// A null name cannot become a key; std::string(nullptr) would be undefined.
std::string key_of(char *const *inprod, const char *caller) {
    if (inprod == nullptr || *inprod == nullptr)
        throw std::logic_error(std::string(caller) + ": null product name");
    return std::string(*inprod);
}

}  // namespace

extern "C" void l3_l2_conversion(char **inprod, char **outprod) {
    const l2::expand_state &st = l2::expansion();
    if (!st.ini_3d) {
        *outprod = *inprod;
        return;
    }
    // The map owns the text and is not changed after the set-up.
    const std::string &var = st.l3d_to_l2_prod_map.at(key_of(inprod, "l3_l2_conversion"));
    *outprod = const_cast<char *>(var.c_str());
}

extern "C" void l3_l2_index(char **inprod, int32_t *start, int32_t *count) {
    const l2::expand_state &st = l2::expansion();
    if (!st.ini_3d) return;
    const l2::slice_range &slice = st.l3d_indexes.at(key_of(inprod, "l3_l2_index"));
    *start = slice.first;
    *count = slice.second - slice.first;
}

extern "C" int32_t get_set_flag(void) { return l2::expansion().ini_3d ? 1 : 0; }

extern "C" int32_t get_l2_flag_use(void) {
    const l2::expand_state &st = l2::expansion();
    if (!st.ini_3d) return 1;
    return st.use_l2_flags ? 1 : 0;
}

bool found_wv(int32_t wv) { return l2::expansion().requested_wv.count(wv) != 0; }

int32_t get_l2prod_index(const l2prod_struct &l2, const char *name) {
    if (name == nullptr) return -1;
    for (int32_t i = 0; i < l2.n_products && i < L2_MAX_PRODUCTS; ++i)
        if (l2.product_names[i] != nullptr && std::strcmp(l2.product_names[i], name) == 0) return i;
    return -1;
}

bool set_l2_flags_use(const std::string &flaguse) {
    l2::expand_state &st = l2::expansion();
    if (!flaguse.empty()) st.use_l2_flags = true;
    return st.use_l2_flags;
}
