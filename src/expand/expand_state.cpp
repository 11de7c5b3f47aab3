// The expansion's process-wide state and its read-only view.
#include "expand/expand_state.h"

namespace l2 {

namespace {
// Built during static initialisation, so an initialiser in another source file must not rely on it
// being ready.
expand_state the_state;
}  // namespace

// Hands out the object itself, without a lock: a change made through this reference shows at once
// in the expand_view functions.
expand_state &expansion() { return the_state; }

namespace expand_view {
bool ini_3d() { return the_state.ini_3d; }
bool use_l2_flags() { return the_state.use_l2_flags; }
const std::string &instrument() { return the_state.instrument; }
const std::string &platform() { return the_state.platform; }
int32_t sensorID() { return the_state.sensorID; }
// The containers are returned by reference, not copied, so a caller that keeps one sees later
// changes and must copy it to hold a snapshot.
const std::unordered_set<std::string> &original_l2_products() { return the_state.original_l2_products; }
const std::unordered_set<std::string> &wv_3d_products() { return the_state.wv_3d_products; }
const std::unordered_set<std::string> &wv_all_no_3d_products() { return the_state.wv_all_no_3d_products; }
const std::vector<int32_t> &wavelengths_3d() { return the_state.wavelengths_3d; }
const std::vector<int32_t> &wavelengths_all() { return the_state.wavelengths_all; }
const std::vector<int32_t> &wv_requested_3d() { return the_state.wv_requested_3d; }
const std::vector<int32_t> &wv_requested_all_other_no_3d() { return the_state.wv_requested_all_other_no_3d; }
const std::unordered_set<int32_t> &requested_wv() { return the_state.requested_wv; }
const std::unordered_map<std::string, value_range> &min_max_values() { return the_state.min_max_values; }
const std::unordered_map<std::string, std::string> &l3d_to_l2_prod_map() {
    return the_state.l3d_to_l2_prod_map;
}
const std::unordered_map<std::string, slice_range> &l3d_indexes() { return the_state.l3d_indexes; }
}  // namespace expand_view

namespace expand_testing {
// Assigning a fresh object covers every field, including ones added later. References to the state
// stay valid, but iterators and references to elements of its containers do not.
void reset() { the_state = expand_state{}; }
}  // namespace expand_testing

}  // namespace l2
