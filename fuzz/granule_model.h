// A small in-memory description of a swath granule that the reader fuzz harness
// builds from its input bytes and writes as netCDF4 or HDF4. Values are produced
// at write time from a recipe, so a shape or type change keeps the file valid.
#ifndef L2SWATH_FUZZ_GRANULE_MODEL_H
#define L2SWATH_FUZZ_GRANULE_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzgran {

// Element types, as the access layer's DS_* codes (DS_CHAR is text).
enum elem_type : int {
    T_INT8 = 1,
    T_CHAR = 2,
    T_INT16 = 3,
    T_INT32 = 4,
    T_FLOAT32 = 5,
    T_FLOAT64 = 6,
    T_UINT8 = 7,
    T_UINT16 = 8,
    T_UINT32 = 9,
    T_INT64 = 10,
    T_UINT64 = 11
};

// How the values of a variable are made.
enum recipe : int {
    R_LAT = 0,  // plausible latitudes, varying along both axes
    R_LON,      // plausible longitudes
    R_SMALL,    // small non-negative integers
    R_BYTES,    // the input's bytes, cycled
    R_CONST,    // one value everywhere
    R_YEAR,     // per-line times
    R_DAY,
    R_MSEC,
    R_COLUMNS,  // control-point columns 1, 1+step, ...
    R_FLAGS,    // flag words from the bytes with the navigation-failure bit clear
    R_WAVE,     // wavelengths 400, 412, ...
    R_LIST,     // the variable's own list of values, cycled
    N_RECIPES
};

struct dim {
    std::string name;
    uint64_t size;
};

struct attr {
    std::string name;
    int type = T_INT32;
    std::vector<double> values;  // numeric attributes
    std::string text;            // T_CHAR attributes
};

struct var {
    std::string group;  // netCDF group ("" root); ignored for HDF4
    std::string name;
    int type = T_FLOAT32;
    std::vector<dim> dims;
    std::vector<attr> attrs;
    int fill = R_CONST;
    double constant = 0;
    bool write_data = true;
    std::vector<double> list;  // R_LIST values
};

struct granule {
    std::vector<dim> dims;  // defined first (netCDF root); variables refer to them by name
    std::vector<attr> globals;
    std::vector<var> vars;
    std::vector<uint8_t> bytes;  // source of R_BYTES values
};

// Element count of a variable, saturating at UINT64_MAX.
uint64_t element_count(const var &v);

// Fills `out` with the variable's values converted to its type (v.type's
// element size each). Integer targets are clamped, never cast out of range.
void make_values(const granule &g, const var &v, std::vector<unsigned char> &out);

// Stores x converted (clamped) to type at dst.
void store_value(int type, double x, unsigned char *dst);

// Size in bytes of one element of a type.
size_t type_size(int type);

// Writers; false when the format library refused the description.
bool write_netcdf(const granule &g, const std::string &path);
bool write_hdf4(const granule &g, const std::string &path);

}  // namespace fuzzgran

#endif
