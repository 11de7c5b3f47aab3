// libFuzzer target for setupflags: the input is a flag-name list and a flag-use
// text separated by the first zero byte. Checks what must hold for any input:
// the status says whether the list had 34 names or more, and no bit beyond the
// 32nd name (or beyond the list) is set.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "readL2scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string in(reinterpret_cast<const char *>(data), size);
    const size_t cut = in.find('\0');
    const std::string names = in.substr(0, cut);
    const std::string use = cut == std::string::npos ? std::string() : in.substr(cut + 1);
    uint32_t want = 0xdeadbeef, req = 0xdeadbeef;
    int32_t status = 7;
    setupflags(names.c_str(), use.c_str(), &want, &req, &status);

    // Non-empty names between commas.
    int count = 0;
    for (size_t k = 0; k < names.size();) {
        const size_t e = names.find(',', k);
        const size_t end = e == std::string::npos ? names.size() : e;
        if (end > k) ++count;
        k = end + 1;
    }
    if (status != (count >= 34 ? -1 : 0)) std::abort();
    const int bits = count < 32 ? count : 32;
    const uint32_t allowed = bits == 32 ? 0xffffffffu : ((1u << bits) - 1u);
    if ((want | req) & ~allowed) std::abort();
    if (want & req) std::abort();  // each name is decided by one occurrence
    return 0;
}
