// libFuzzer target for create_min_max_values on entries that stay clear of its
// exit: the input bytes choose names, whether a range follows, and its bounds as
// valid numbers, with at most one ":" group in a range. Checks that every entry
// yields its bare name, in order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "expand3D.h"

namespace {
struct bytes_in {
    const uint8_t *p;
    size_t n;
    bool more() const { return n > 0; }
    uint8_t u8() {
        if (!n) return 0;
        --n;
        return *p++;
    }
};

std::string number(bytes_in &in) {
    char buf[64];
    const uint8_t kind = in.u8();
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) bits = (bits << 8) | in.u8();
    switch (kind % 6) {
        case 0:
            std::snprintf(buf, sizeof buf, "%d", int(int16_t(bits)));
            break;
        case 1:
            std::snprintf(buf, sizeof buf, "%g", double(int32_t(bits)) / 1000.0);
            break;
        case 2:
            std::snprintf(buf, sizeof buf, "%.3e", double(int32_t(bits)) * 1e-30);
            break;
        case 3:
            std::snprintf(buf, sizeof buf, "0x%xp-4", bits & 0xffff);
            break;
        case 4:
            std::snprintf(buf, sizeof buf, " %u.5junk", bits % 1000);
            break;
        default:
            std::snprintf(buf, sizeof buf, "%s", (bits & 1) ? "inf" : "-nan");
            break;
    }
    return buf;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bytes_in in{data, size};
    std::vector<std::string> entries, names;
    while (in.more() && entries.size() < 64) {
        // Names come from a small set: the range map lives for the process, and
        // the name does not steer the parsing of the range.
        static const char *const stems[] = {"", "chlor_a", "Rrs_443", "sst", "depth", "a b", "x,y", "~q"};
        const uint8_t pick = in.u8();
        std::string name = stems[pick % 8];
        if (pick & 0x08) name += char('0' + (pick >> 4) % 10);
        const uint8_t form = in.u8();
        std::string entry = name;
        // An "=" or run of "=" after a name starts the range; a name cannot hold one.
        switch (form % 8) {
            case 0:
                break;
            case 1:
                entry += "=" + number(in);
                break;
            case 2:
                entry += "=:" + number(in);
                break;
            case 3:
                entry += "=" + number(in) + ":";
                break;
            case 4:
                entry += "=" + number(in) + ":" + number(in);
                break;
            case 5:
                entry += "==" + number(in) + "::" + number(in);
                break;
            case 6:
                entry += "=:";
                break;
            default:
                entry += "=" + number(in) + "=" + number(in);
                break;
        }
        // A bare name that is empty and followed by "=" would start with the range.
        if (name.empty() && form % 8 != 0) continue;
        entries.push_back(entry);
        names.push_back(name);
    }
    std::vector<std::string> out;
    try {
        out = create_min_max_values(entries);
    } catch (const std::out_of_range &) {
        return 0;  // a bound beyond single precision: the documented "stof" error
    }
    if (out != names) std::abort();
    return 0;
}
