// Sensor identification: the built-in table behind the four look-ups.
#include <gtest/gtest.h>

#include <string>

#include "dataset_access.h"

namespace {

struct sensor_case {
    const char *sensor;
    const char *instrument;
    const char *platform;
};

// The sensor column is both the input of the name look-up and the expected result of the pair
// look-up. VIIRSJ1 has two rows because NOAA-20 and JPSS-1 must both lead to the same sensor and
// identifier.
const sensor_case kKnown[] = {
    {"SeaWiFS", "SeaWiFS", "OrbView-2"},
    {"MODISA", "MODIS", "Aqua"},
    {"MODIST", "MODIS", "Terra"},
    {"VIIRSN", "VIIRS", "Suomi-NPP"},
    {"VIIRSJ1", "VIIRS", "NOAA-20"},
    {"VIIRSJ1", "VIIRS", "JPSS-1"},
    {"OCI", "OCI", "PACE"},
    {"OLCIS3A", "OLCI", "Sentinel-3A"},
    {"CZCS", "CZCS", "Nimbus-7"},
};

TEST(Sensors, KnownSensorsAgreeAcrossTheLookUps) {
    for (const sensor_case &c : kKnown) {
        SCOPED_TRACE(c.sensor);
        const int32_t id = sensorName2SensorId(c.sensor);
        // Valid identifiers are positive: failed look-ups give a negative number, and 0 has no
        // instrument.
        EXPECT_GT(id, 0);
        EXPECT_STREQ(sensorId2InstrumentName(id), c.instrument);
        EXPECT_STREQ(instrumentPlatform2SensorName(c.instrument, c.platform), c.sensor);
        EXPECT_EQ(instrumentPlatform2SensorId(c.instrument, c.platform), id);
    }
}

TEST(Sensors, IdentifiersAreDistinctPerSensor) {
    // Both sensors carry the instrument name MODIS, so the identifier has to keep the two
    // platforms apart.
    EXPECT_NE(sensorName2SensorId("MODISA"), sensorName2SensorId("MODIST"));
    EXPECT_NE(sensorName2SensorId("VIIRSN"), sensorName2SensorId("VIIRSJ1"));
}

TEST(Sensors, UnknownNamesAndPairs) {
    EXPECT_LT(sensorName2SensorId("HAL9000"), 0);
    EXPECT_LT(sensorName2SensorId(nullptr), 0);
    EXPECT_LT(sensorName2SensorId("modisa"), 0);  // case-sensitive
    EXPECT_STREQ(sensorId2InstrumentName(0), "unknown");
    EXPECT_STREQ(sensorId2InstrumentName(9999), "unknown");

    // With a known instrument and an unmatched or null platform, the name look-up falls back to
    // the instrument name. The identifier look-up has no such fallback and stays negative.
    EXPECT_STREQ(instrumentPlatform2SensorName("MODIS", "Envisat"), "MODIS");
    EXPECT_STREQ(instrumentPlatform2SensorName("MODIS", nullptr), "MODIS");
    EXPECT_STREQ(instrumentPlatform2SensorName(nullptr, "Aqua"), "unknown");
    EXPECT_STREQ(instrumentPlatform2SensorName(nullptr, nullptr), "unknown");
    EXPECT_LT(instrumentPlatform2SensorId("MODIS", nullptr), 0);
    EXPECT_LT(instrumentPlatform2SensorId(nullptr, nullptr), 0);
    // The pair look-up is case-sensitive too.
    EXPECT_LT(instrumentPlatform2SensorId("modis", "aqua"), 0);
}

}  // namespace
