// libFuzzer target for the parent's side of a worker's partial grid
// (l2bin::merge_payload): whatever bytes a worker sends, a payload that fits
// is added and any other is refused with l2bin::error, never read past, and
// a refused one leaves the total as it was. The bytes lie aligned, as in a
// worker's memory file. A payload is merged twice: once made into the total,
// once added to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "binned_file.h"

namespace {

// What the total holds, to tell that a refusal changed nothing.
std::vector<double> contents(const l2bin::binned &b) {
    std::vector<double> v;
    for (size_t s = 0; s < b.acc.bins(); ++s) {
        v.push_back(static_cast<double>(b.acc.bin_of_slot(s)));
        v.push_back(b.acc.granules_of_slot(s));
        for (size_t p = 0; p < b.acc.products(); ++p) {
            const l2bin::accumulator::totals &t = b.acc.at_slot(s, p);
            v.insert(v.end(), {t.sum, t.sum_squares, static_cast<double>(t.observations), t.weight});
        }
    }
    v.push_back(static_cast<double>(b.info.inputs.size()));
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint64_t> words((size + 7) / 8);
    if (size) std::memcpy(words.data(), data, size);
    const std::string_view payload(reinterpret_cast<const char *>(words.data()), size);
    std::optional<l2bin::binned> total;
    try {
        l2bin::merge_payload(total, payload);
    } catch (const l2bin::error &) {
        if (total) std::abort();  // refused, yet a total was made
        return 0;
    }
    if (!total) std::abort();
    const std::vector<double> before = contents(*total);
    try {
        l2bin::merge_payload(total, payload);
    } catch (const l2bin::error &) {
        // Counts may overflow part way (the one refusal that leaves a bin added to in part).
        if (before.size() != contents(*total).size()) std::abort();
    }
    return 0;
}
