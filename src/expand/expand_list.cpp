// Replacement of whole 3D products in a requested list by per-wavelength names.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "expand/expand_state.h"
#include "expand3D.h"

namespace {

// Builds one name per wavelength: product "Rrs" with wavelengths {412, 443} gives "Rrs_412" and
// "Rrs_443". Each inherits the range of the whole product, so create_min_max_values must have
// recorded that product first, or at() throws.
void append_names(const std::string &product, const std::vector<int32_t> &wavelengths, l2::expand_state &st,
                  std::vector<std::string> &generated) {
    for (int32_t wv : wavelengths) {
        std::string name = product + "_" + std::to_string(wv);
        st.min_max_values[name] = st.min_max_values.at(product);
        generated.push_back(std::move(name));
    }
}

}  // namespace

void expand_l2_requested(std::vector<std::string> &list) {
    l2::expand_state &st = l2::expansion();
    std::unordered_set<std::string> expanded;
    std::vector<std::string> generated;

    // The list is only read here; inserting or erasing inside the loop would invalidate its
    // iterators, so the edits wait until the loop ends.
    for (const std::string &product : list) {
        if (st.wv_3d_products.count(product) != 0) {
            expanded.insert(product);
            append_names(product, st.wavelengths_3d, st, generated);
        }
        if (st.wv_all_no_3d_products.count(product) != 0) {
            expanded.insert(product);
            append_names(product, st.wavelengths_all, st, generated);
        }
    }
    if (expanded.empty()) return;

    for (const std::string &product : expanded) {
        auto it = std::find(list.begin(), list.end(), product);
        if (it != list.end()) list.erase(it);
    }
    // Generated names follow the untouched ones: {"Rrs", "sst"} with wavelengths {412, 443}
    // becomes {"sst", "Rrs_412", "Rrs_443"}.
    list.insert(list.end(), std::make_move_iterator(generated.begin()),
                std::make_move_iterator(generated.end()));
}
