// Sensor identification: a small table of the instruments we know, by
// sensor name, instrument and platform. Matching is exact and
// case-sensitive. To add a sensor, add a row; a sensor that flies under two
// platform names gets one row per name with the same identifier (the first
// row of an identifier gives its sensor name and instrument).
#include <cstdint>
#include <cstring>

#include "dataset_access.h"

namespace {

struct sensor_row {
    const char *sensor;
    const char *instrument;
    const char *platform;
    int32_t id;
};

// Identifiers are our own; 0 is left unused so that "no sensor identified"
// never names a real one.
constexpr sensor_row kSensors[] = {
    {"SeaWiFS", "SeaWiFS", "OrbView-2", 1},
    {"MODISA", "MODIS", "Aqua", 2},
    {"MODIST", "MODIS", "Terra", 3},
    {"VIIRSN", "VIIRS", "Suomi-NPP", 4},
    {"VIIRSJ1", "VIIRS", "NOAA-20", 5},
    {"VIIRSJ1", "VIIRS", "JPSS-1", 5},
    {"OCI", "OCI", "PACE", 6},
    {"OLCIS3A", "OLCI", "Sentinel-3A", 7},
    {"CZCS", "CZCS", "Nimbus-7", 8},
};

constexpr int32_t kUnknownId = -1;
constexpr const char *kUnknownText = "unknown";

bool same(const char *a, const char *b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

const sensor_row *by_pair(const char *instrument, const char *platform) {
    for (const sensor_row &r : kSensors)
        if (same(r.instrument, instrument) && same(r.platform, platform)) return &r;
    return nullptr;
}

}  // namespace

extern "C" int32_t sensorName2SensorId(const char *name) {
    for (const sensor_row &r : kSensors)
        if (same(r.sensor, name)) return r.id;
    return kUnknownId;
}

extern "C" const char *sensorId2InstrumentName(int32_t id) {
    for (const sensor_row &r : kSensors)
        if (r.id == id) return r.instrument;
    return kUnknownText;
}

// An unknown pair gives the instrument's own name (the closest thing to a
// sensor name the file offers), or "unknown" without one.
extern "C" const char *instrumentPlatform2SensorName(const char *instrument, const char *platform) {
    if (const sensor_row *r = by_pair(instrument, platform)) return r->sensor;
    return instrument != nullptr ? instrument : kUnknownText;
}

extern "C" int32_t instrumentPlatform2SensorId(const char *instrument, const char *platform) {
    const sensor_row *r = by_pair(instrument, platform);
    return r != nullptr ? r->id : kUnknownId;
}
