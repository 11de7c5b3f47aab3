// setupflags: a flag-use text and a file's flag-name list become two masks
// over the 32-bit quality-flag word.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/fatal.h"
#include "readL2scan.h"

namespace {

constexpr int kFlagBits = 32;      // names beyond this many have no bit
constexpr int kMaxFlagNames = 33;  // the longest list a reader builds; one more is an error
constexpr char kMark = '~';

void flag_masks(const char *flagnames, const char *flaguse, uint32_t *flagusemask, uint32_t *required,
                int32_t *status) {
    *flagusemask = 0;
    *required = 0;
    *status = 0;
    if (flagnames == nullptr || flaguse == nullptr) return;

    // The names are looked at in place: the caller's list is never changed.
    const std::string_view use(flaguse);
    const char *p = flagnames;
    int k = 0;
    while (*p) {
        if (*p == ',') {  // runs of commas and leading commas give no name
            ++p;
            continue;
        }
        const char *end = std::strchr(p, ',');
        if (end == nullptr) end = p + std::strlen(p);
        const std::string_view name(p, static_cast<size_t>(end - p));
        p = end;

        if (k < kFlagBits) {
            const size_t at = use.find(name);
            if (at != std::string_view::npos) {
                const uint32_t bit = UINT32_C(1) << k;
                if (at > 0 && use[at - 1] == kMark)
                    *required |= bit;
                else
                    *flagusemask |= bit;
            }
        }
        ++k;
        if (k > kMaxFlagNames) {
            *status = -1;
            return;
        }
    }
}

}  // namespace

extern "C" void setupflags(const char *flagnames, const char *flaguse, uint32_t *flagusemask,
                           uint32_t *required, int32_t *status) {
    const int32_t result = l2::guarded(L2_ENTRY("setupflags"), int32_t{L2_ERROR}, [&] {
        flag_masks(flagnames, flaguse, flagusemask, required, status);
        return int32_t{0};
    });
    if (result == L2_ERROR) *status = L2_ERROR;
}
