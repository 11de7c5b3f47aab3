// Mapper set-up: learns the 3D products and wavelengths of the first file and
// maps every requested name to a variable of "geophysical_data" and a slice.
#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <netcdf>

#include "common/fatal.h"
#include "dataset_access.h"
#include "expand/expand_state.h"
#include "expand3D.h"

namespace {

const char *const GEOPHYSICAL_GROUP = "geophysical_data";
const char *const BAND_GROUP = "sensor_band_parameters";
const char *const WAVELENGTH_3D = "wavelength_3d";
const char *const WAVELENGTH_ALL = "wavelength";

std::string root_text_attribute(const netCDF::NcFile &file, const char *name) {
    std::string value;
    file.getAtt(name).getValues(value);
    return value;
}

// The interface hands back a null group for a missing one and then reads
// nothing from it; a first file without the group is an error for the caller.
netCDF::NcGroup child_group(const netCDF::NcFile &file, const char *name) {
    netCDF::NcGroup group = file.getGroup(name);
    if (group.isNull())
        throw netCDF::exceptions::NcNullGrp((std::string("no group ") + name).c_str(), L2_SRC_FILE, __LINE__);
    return group;
}

// Sorts variables by shape: one with three dimensions lands in exactly one of the two 3D sets,
// depending on whether any dimension, at any position, is named "wavelength_3d". Variables of any
// other rank are recorded only in original_l2_products.
void classify_products(const netCDF::NcGroup &group, l2::expand_state &st) {
    for (const auto &entry : group.getVars()) {
        const netCDF::NcVar &var = entry.second;
        const std::vector<netCDF::NcDim> dims = var.getDims();
        if (dims.size() == 3) {
            bool has_3d = std::any_of(dims.begin(), dims.end(),
                                      [](const netCDF::NcDim &d) { return d.getName() == WAVELENGTH_3D; });
            (has_3d ? st.wv_3d_products : st.wv_all_no_3d_products).insert(var.getName());
        }
        st.original_l2_products.insert(var.getName());
    }
}

void read_wavelengths(const netCDF::NcGroup &group, l2::expand_state &st) {
    for (const auto &entry : group.getVars()) {
        const netCDF::NcVar &var = entry.second;
        const std::string name = var.getName();
        // Stays null until the name matches one of the two wavelength variables; others are
        // skipped before anything is read from them.
        std::vector<int32_t> *dest = nullptr;
        if (name == WAVELENGTH_3D)
            dest = &st.wavelengths_3d;
        else if (name == WAVELENGTH_ALL)
            dest = &st.wavelengths_all;
        else
            continue;
        // Starting at 1 makes a variable without dimensions count as one value, while a dimension
        // of length 0 gives an empty vector and no read.
        size_t count = 1;
        for (const netCDF::NcDim &d : var.getDims()) count *= d.getSize();
        std::vector<int32_t> values(count);
        if (count > 0) var.getVar(values.data());
        *dest = std::move(values);
    }
}

// The multi-line report of a name that neither is a variable nor splits in two.
[[noreturn]] void wrong_label(const std::string &name, const std::vector<std::string> &parts) {
    std::fprintf(stderr, "Wrong product label : %s\n", name.c_str());
    for (size_t i = 0; i < parts.size(); ++i) std::printf("%zu %s\n", i, parts[i].c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(1);
}

// Slice of `wv` in `wavelengths` (first occurrence); the process ends when absent.
l2::slice_range find_slice(const std::string &name, int32_t wv, const std::vector<int32_t> &wavelengths) {
    auto it = std::find(wavelengths.begin(), wavelengths.end(), wv);
    if (it == wavelengths.end())
        l2::fatal(stderr, 1, "Error : WAVELENGTH NOT FOUND: product %s, wv (nm) =  %d\n", name.c_str(), wv);
    // The position becomes a half-open slice of length one: 443 in {412, 443, 490} gives k = 1 and
    // the slice [1, 2).
    int32_t k = static_cast<int32_t>(it - wavelengths.begin());
    return l2::slice_range(k, k + 1);
}

void map_name(const std::string &name, l2::expand_state &st, std::vector<std::string> &parts) {
    // The whole name is tried before any splitting, so a variable whose own name holds an
    // underscore, such as "chlor_a", maps to itself.
    if (st.original_l2_products.count(name) != 0) {
        st.l3d_to_l2_prod_map[name] = name;
        st.l3d_indexes[name] = l2::slice_range(0, 1);
        return;
    }
    // Without compression, adjacent underscores leave an empty part: "Rrs_443" splits into two
    // parts, but "Rrs__443" into three and is rejected below.
    boost::split(parts, name, boost::is_any_of("_"), boost::token_compress_off);
    if (parts.size() != 2) wrong_label(name, parts);
    // Refers into parts, the scratch vector shared by all calls, so parts must not be split again
    // while product is in use.
    const std::string &product = parts[0];
    if (st.original_l2_products.count(product) == 0)
        l2::fatal(stderr, 1, "Product not found : %s\n", name.c_str());
    // std::stoi throws on text that is no number or does not fit an int, and the handler turns
    // that into a fatal report. The host_error that find_slice may raise is not a std::exception,
    // so it passes through with its own message intact.
    try {
        const int32_t wv = std::stoi(parts[1]);
        // Kept when the product is a variable without three dimensions: the name is still mapped,
        // but no wavelength is looked up or recorded.
        l2::slice_range slice(-1, 0);
        if (st.wv_3d_products.count(product) != 0) {
            slice = find_slice(name, wv, st.wavelengths_3d);
            st.wv_requested_3d.push_back(wv);
        } else if (st.wv_all_no_3d_products.count(product) != 0) {
            slice = find_slice(name, wv, st.wavelengths_all);
            st.wv_requested_all_other_no_3d.push_back(wv);
        }
        st.l3d_indexes[name] = slice;
        st.l3d_to_l2_prod_map[name] = product;
    } catch (const std::exception &e) {
        l2::fatal(stderr, 1, "%s\n", e.what());
    }
}

}  // namespace

// The steps depend on each other: the file supplies the sensor, product sets and wavelengths; the
// ranges need the sensor; the expansion needs the product sets and ranges; and the mapping needs
// the final list of names.
void set_mapper(const std::string &path, std::string &product_list, std::vector<std::string> &requested) {
    l2::expand_state &st = l2::expansion();
    st.ini_3d = true;

    {
        // Closed by its destructor on every way out, exceptions included.
        netCDF::NcFile file(path, netCDF::NcFile::read);
        st.instrument = root_text_attribute(file, "instrument");
        st.platform = root_text_attribute(file, "platform");
        // Must be set before create_min_max_values runs, which passes it to the catalogue lookup
        // for default ranges.
        st.sensorID = instrumentPlatform2SensorId(st.instrument.c_str(), st.platform.c_str());
        classify_products(child_group(file, GEOPHYSICAL_GROUP), st);
        read_wavelengths(child_group(file, BAND_GROUP), st);
        file.close();
    }

    requested.clear();
    // Commas and blanks both separate, and a run of them counts as one, so "Rrs, sst" gives two
    // names with no empty one between.
    boost::split(requested, product_list, boost::is_any_of(", "), boost::token_compress_on);
    // Strips the range from each entry, so "sst=0:40" becomes "sst" with (0, 40) stored under that
    // name.
    requested = create_min_max_values(requested);
    expand_l2_requested(requested);

    std::vector<std::string> parts;
    for (const std::string &name : requested) map_name(name, st, parts);

    // The two vectors keep repeats in request order; the set merges them, so a wavelength asked
    // for by several products appears once.
    st.requested_wv.insert(st.wv_requested_all_other_no_3d.begin(), st.wv_requested_all_other_no_3d.end());
    st.requested_wv.insert(st.wv_requested_3d.begin(), st.wv_requested_3d.end());
}
