// The product-information catalogue behind the default valid ranges.
#include <gtest/gtest.h>

#include "dataset_access.h"

TEST(ExpandCatalogue, LooksUpByNameAndSensor) {
    // Identifiers are looked up by name, not written as numbers. A negative result means an
    // unknown sensor, which would make the cases below meaningless.
    const int32_t aqua = instrumentPlatform2SensorId("MODIS", "Aqua");
    const int32_t czcs = instrumentPlatform2SensorId("CZCS", "Nimbus-7");
    ASSERT_GE(aqua, 0);
    ASSERT_GE(czcs, 0);
    // A sensor's own entry wins over the general one: chlor_a is 0.01 to 64 for CZCS but 0.001 to
    // 100 otherwise, even for sensor -1. Rrs_443 is found through Rrs and a numeric suffix, while
    // Kd_443 fails although Kd_490 exists.
    struct {
        const char *name;
        int32_t sensor;
        bool found;
        double min;
        double max;
    } const cases[] = {
        {"chlor_a", 0, true, 0.001, 100.0},  {"chlor_a", aqua, true, 0.001, 100.0},
        {"chlor_a", czcs, true, 0.01, 64.0}, {"chlor_a", -1, true, 0.001, 100.0},
        {"sst4", aqua, true, -2.0, 45.0},    {"sst4", czcs, false, 0, 0},
        {"sst4", -1, false, 0, 0},           {"Rrs", 0, true, -0.01, 0.1},
        {"Rrs_443", 0, true, -0.01, 0.1},    {"Rrs_", 0, false, 0, 0},
        {"Rrs_44a", 0, false, 0, 0},         {"Rrs443", 0, false, 0, 0},
        {"Kd_490", 0, true, 0.01, 6.4},      {"Kd_443", 0, false, 0, 0},
        {"aot_869", 0, true, 0.0, 3.0},      {"CHLOR_A", 0, false, 0, 0},
        {"chlor", 0, false, 0, 0},           {"", 0, false, 0, 0},
        {nullptr, 0, false, 0, 0},
    };
    product_info *info = allocateProductInfo();
    ASSERT_NE(info, nullptr);
    for (const auto &c : cases) {
        const char *label = c.name ? c.name : "null";
        // No case expects -99, so a value left by the previous lookup cannot pass, and a failed
        // lookup must leave it standing.
        info->valid_min = info->valid_max = -99;
        const int32_t found = findProductInfo(c.name, c.sensor, info);
        EXPECT_EQ(found != 0, c.found) << label << " " << c.sensor;
        if (!c.found) {
            EXPECT_EQ(info->valid_min, -99) << label;  // record untouched
            continue;
        }
        EXPECT_EQ(info->valid_min, c.min) << label << " " << c.sensor;
        EXPECT_EQ(info->valid_max, c.max) << label << " " << c.sensor;
        EXPECT_NE(info->units, nullptr) << label;
    }
    freeProductInfo(info);
}
