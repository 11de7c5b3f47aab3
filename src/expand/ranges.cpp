// Valid ranges from "name=min:max" entries of the binner's product list.
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cfloat>
#include <memory>

#include "common/fatal.h"
#include "dataset_access.h"
#include "expand/expand_state.h"
#include "expand3D.h"

namespace {

// Range of a product that the catalogue does not know.
constexpr float DEFAULT_MIN = 0.0f;
constexpr float DEFAULT_MAX = FLT_MAX;  // 3.40282347e+38

struct info_release {
    void operator()(product_info *p) const { freeProductInfo(p); }
};

}  // namespace

std::vector<std::string> create_min_max_values(const std::vector<std::string> &entries) {
    l2::expand_state &st = l2::expansion();
    std::vector<std::string> names;
    names.reserve(entries.size());
    // Released also when a bound's conversion throws.
    std::unique_ptr<product_info, info_release> info(allocateProductInfo());
    std::vector<std::string> pieces;
    std::vector<std::string> bounds;

    for (const std::string &entry : entries) {
        boost::split(pieces, entry, boost::is_any_of("="), boost::token_compress_on);
        const std::string &name = pieces[0];

        l2::value_range defaults(DEFAULT_MIN, DEFAULT_MAX);
        if (findProductInfo(name.c_str(), st.sensorID, info.get()) != 0)
            defaults =
                l2::value_range(static_cast<float>(info->valid_min), static_cast<float>(info->valid_max));

        if (pieces.size() == 1) {
            names.push_back(entry);
            st.min_max_values[entry] = defaults;
            continue;
        }
        names.push_back(name);

        boost::split(bounds, pieces[1], boost::is_any_of(":"), boost::token_compress_on);
        l2::value_range range = defaults;
        if (bounds.size() == 1) {
            range.first = std::stof(bounds[0]);
        } else if (bounds.size() == 2) {
            // The maximum is converted first: it decides which error a bad pair raises.
            if (!bounds[1].empty()) range.second = std::stof(bounds[1]);
            if (!bounds[0].empty()) range.first = std::stof(bounds[0]);
        } else {
            l2::fatal(stderr, 1, "Can't parse the product %s\n", entry.c_str());
        }
        st.min_max_values[name] = range;
    }
    return names;
}
