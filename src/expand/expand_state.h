// Process-wide state of the 3D product expansion. It is created empty at load,
// filled once by set_mapper and only read afterwards; nothing clears it. The
// object itself has internal linkage in expand_state.cpp: the expansion's own
// files reach it through expansion(), tests through the read-only expand_view.
#ifndef L2SWATH_EXPAND_STATE_H
#define L2SWATH_EXPAND_STATE_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace l2 {

// (minimum, maximum) of a product's valid range.
using value_range = std::pair<float, float>;
// Slice [first, end) along a variable's third dimension.
using slice_range = std::pair<int32_t, int32_t>;

struct expand_state {
    bool ini_3d = false;        // set_mapper has started: translate instead of passing through
    bool use_l2_flags = false;  // the caller declared a flag selection
    std::string instrument;     // global attributes of the first file
    std::string platform;
    int32_t sensorID = 0;
    std::unordered_set<std::string> original_l2_products;   // every variable of "geophysical_data"
    std::unordered_set<std::string> wv_3d_products;         // 3 dims, one named "wavelength_3d"
    std::unordered_set<std::string> wv_all_no_3d_products;  // 3 dims, none named "wavelength_3d"
    std::vector<int32_t> wavelengths_3d;                    // "wavelength_3d", file order (nm)
    std::vector<int32_t> wavelengths_all;                   // "wavelength", file order (nm)
    std::vector<int32_t> wv_requested_3d;
    std::vector<int32_t> wv_requested_all_other_no_3d;
    std::unordered_set<int32_t> requested_wv;
    std::unordered_map<std::string, value_range> min_max_values;
    std::unordered_map<std::string, std::string> l3d_to_l2_prod_map;
    std::unordered_map<std::string, slice_range> l3d_indexes;
};

// The one mutable state, for the expansion's own translation units only.
__attribute__((visibility("hidden"))) expand_state &expansion();

}  // namespace l2

// Read-only view of the state for tests and diagnostics.
namespace l2::expand_view {
bool ini_3d();
bool use_l2_flags();
const std::string &instrument();
const std::string &platform();
int32_t sensorID();
const std::unordered_set<std::string> &original_l2_products();
const std::unordered_set<std::string> &wv_3d_products();
const std::unordered_set<std::string> &wv_all_no_3d_products();
const std::vector<int32_t> &wavelengths_3d();
const std::vector<int32_t> &wavelengths_all();
const std::vector<int32_t> &wv_requested_3d();
const std::vector<int32_t> &wv_requested_all_other_no_3d();
const std::unordered_set<int32_t> &requested_wv();
const std::unordered_map<std::string, l2::value_range> &min_max_values();
const std::unordered_map<std::string, std::string> &l3d_to_l2_prod_map();
const std::unordered_map<std::string, l2::slice_range> &l3d_indexes();
}  // namespace l2::expand_view

// For tests only: the state as at load, so that a test binary run whole starts
// every test as a process of its own would.
namespace l2::expand_testing {
void reset();
}  // namespace l2::expand_testing

#endif
