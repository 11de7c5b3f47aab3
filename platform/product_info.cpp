// Product-information catalogue: default valid ranges (and units) of the
// products the binner is most often asked for. A row names one sensor, or
// none for every sensor; a sensor's own row wins over the general one. Rows
// marked per-band also cover the product's per-wavelength names ("Rrs_443").
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "dataset_access.h"

namespace {

struct info_row {
    const char *name;
    const char *sensor;  // sensor name (see sensors.cpp); nullptr: every sensor
    bool per_band;       // also matches name "_" wavelength
    const char *units;
    double valid_min;
    double valid_max;
};

constexpr info_row kProducts[] = {
    {"chlor_a", nullptr, false, "mg m^-3", 0.001, 100.0},
    {"chlor_a", "CZCS", false, "mg m^-3", 0.01, 64.0},
    {"Kd_490", nullptr, false, "m^-1", 0.01, 6.4},
    {"Rrs", nullptr, true, "sr^-1", -0.01, 0.1},
    {"nLw", nullptr, true, "mW cm^-2 um^-1 sr^-1", -5.0, 50.0},
    {"rhos", nullptr, true, "dimensionless", -0.1, 1.5},
    {"aot", nullptr, true, "dimensionless", 0.0, 3.0},
    {"aot_869", nullptr, false, "dimensionless", 0.0, 3.0},
    {"angstrom", nullptr, false, "dimensionless", -0.5, 3.0},
    {"par", nullptr, false, "einstein m^-2 day^-1", 0.0, 130.0},
    {"ipar", nullptr, false, "einstein m^-2 s^-1", 0.0, 0.0032},
    {"nflh", nullptr, false, "mW cm^-2 um^-1 sr^-1", -0.5, 5.0},
    {"poc", nullptr, false, "mg m^-3", 0.0, 1000.0},
    {"pic", nullptr, false, "mol m^-3", 0.0, 0.125},
    {"sst", nullptr, false, "degree_C", -2.0, 45.0},
    {"sst4", "MODISA", false, "degree_C", -2.0, 45.0},
    {"sst4", "MODIST", false, "degree_C", -2.0, 45.0},
};

// name equals row, or (per-band rows) row "_" followed by decimal digits only.
bool name_matches(const info_row &row, const char *name) {
    const size_t n = std::strlen(row.name);
    if (std::strncmp(name, row.name, n) != 0) return false;
    if (name[n] == '\0') return true;
    if (!row.per_band || name[n] != '_' || name[n + 1] == '\0') return false;
    for (const char *p = name + n + 1; *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

}  // namespace

extern "C" product_info *allocateProductInfo(void) {
    return static_cast<product_info *>(std::calloc(1, sizeof(product_info)));
}

extern "C" int32_t findProductInfo(const char *name, int32_t sensor_id, product_info *info) {
    if (name == nullptr || info == nullptr) return 0;
    const info_row *found = nullptr;
    for (const info_row &row : kProducts) {
        if (!name_matches(row, name)) continue;
        if (row.sensor == nullptr) {
            if (found == nullptr) found = &row;
            continue;
        }
        const int32_t row_id = sensorName2SensorId(row.sensor);
        if (row_id >= 0 && row_id == sensor_id) {
            found = &row;
            break;
        }
    }
    if (found == nullptr) return 0;
    info->name = found->name;
    info->units = found->units;
    info->valid_min = found->valid_min;
    info->valid_max = found->valid_max;
    return 1;
}

extern "C" void freeProductInfo(product_info *info) { std::free(info); }
