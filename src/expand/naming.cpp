// Product naming for the binner: each requested name becomes a 2D product.
#include <cstring>

#include "common/fatal.h"
#include "expand/expand_state.h"
#include "expand3D.h"

void set_prodname_3d_to_tilegrid(const input_struct & /*input*/, const std::vector<std::string> &list,
                                 const l2prod_struct &l2, std::vector<std::string> &prodnames,
                                 std::vector<std::string> &l2_prodnames, std::vector<int32_t> &flags,
                                 std::vector<float> &min_values, std::vector<float> &max_values) {
    const l2::expand_state &st = l2::expansion();
    // Each pass appends one element to all five output vectors, so the same index describes the
    // same product in each of them.
    for (const std::string &name : list) {
        const int32_t j = get_l2prod_index(l2, name.c_str());
        // Checked before j is used as an index. The precision in the message stops the print at
        // the size of file_name, even if no terminator is found.
        if (j < 0)
            l2::fatal(stdout, 1, "-E- Product: %s was not found in the L2 file: %.*s\n", name.c_str(),
                      static_cast<int>(sizeof l2.file_name), l2.file_name);
        if (l2.values_per_pixel[j] != 1)
            l2::fatal(stderr, 1, "All products must be 2D. Error for %s\n", name.c_str());
        prodnames.push_back(name);
        l2_prodnames.push_back(name);
        flags.push_back(0);
        // Relies on set_mapper having stored a range for this name, either from its own entry or
        // copied from its 3D product; at() throws otherwise.
        const l2::value_range &range = st.min_max_values.at(name);
        min_values.push_back(range.first);
        max_values.push_back(range.second);
    }
}
