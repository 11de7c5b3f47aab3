/*
 * Turns a raster into one contiguous string and back. pack copies a fixed head with the facts and
 * the two text sizes, then appends name, units and floats; unpack measures the payload against
 * that head before it copies the parts out in the same order. The number of values is not sent:
 * unpack derives it as lines times pixels, so values must hold exactly that many floats.
 */
#include "raster.h"

#include <algorithm>
#include <cstring>

#include "cli.h"

namespace cli {

namespace {

struct raster_head {
    raster_facts facts;
    uint64_t name_size, units_size;
};

}  // namespace

std::string pack(const raster &r) {
    const raster_head h = {r.facts, r.name.size(), r.units.size()};
    std::string out(reinterpret_cast<const char *>(&h), sizeof h);
    out += r.name;
    out += r.units;
    out.append(reinterpret_cast<const char *>(r.values.data()), r.values.size() * sizeof(float));
    return out;
}

// Each size against what is left of the payload, so that no claimed size
// wraps a sum round to the payload's length.
raster unpack(std::string_view payload) {
    const auto cut_short = [] { return file_error("l2swath: a worker's result is cut short"); };
    raster_head h{};
    if (payload.size() < sizeof h) throw cut_short();
    std::memcpy(&h, payload.data(), sizeof h);
    size_t left = payload.size() - sizeof h;
    if (h.name_size > left) throw cut_short();
    left -= h.name_size;
    if (h.units_size > left) throw cut_short();
    left -= h.units_size;
    const size_t lines = static_cast<size_t>(std::max(h.facts.lines, 0)),
                 pixels = static_cast<size_t>(std::max(h.facts.pixels, 0));
    // Dividing keeps lines * pixels from overflowing: with 24 bytes left 6 floats fit, so 3 pixels
    // allow at most 2 lines.
    if (pixels && lines > left / sizeof(float) / pixels) throw cut_short();
    const size_t values = lines * pixels;
    if (left != values * sizeof(float)) throw cut_short();
    raster r;
    r.facts = h.facts;
    const char *at = payload.data() + sizeof h;
    r.name.assign(at, h.name_size);
    r.units.assign(at + h.name_size, h.units_size);
    r.values.resize(values);
    if (values) std::memcpy(r.values.data(), at + h.name_size + h.units_size, values * sizeof(float));
    return r;
}

}  // namespace cli
