// isodate2ydmsec: "YYYY-MM-DDTHH:MM:SS[.fff][Z]" to year, day of year and
// millisecond of day.
#include <cstdint>

#include "dataset_access.h"

namespace {

// Reads exactly n digits at *p and advances past them.
bool digits(const char *&p, int n, int32_t *value) {
    int32_t v = 0;
    for (int i = 0; i < n; ++i, ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
    }
    *value = v;
    return true;
}

bool expect(const char *&p, char c) { return *p == c ? (++p, true) : false; }

bool leap(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

extern "C" int32_t isodate2ydmsec(const char *date, int32_t *year, int32_t *day, int32_t *msec) {
    static const int32_t month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (!date) return -1;
    const char *p = date;
    int32_t y, mo, d, h, mi, s, ms = 0;
    if (!digits(p, 4, &y) || !expect(p, '-') || !digits(p, 2, &mo) || !expect(p, '-') || !digits(p, 2, &d))
        return -1;
    if (*p != 'T' && *p != ' ') return -1;
    ++p;
    if (!digits(p, 2, &h) || !expect(p, ':') || !digits(p, 2, &mi) || !expect(p, ':') || !digits(p, 2, &s))
        return -1;
    if (*p == '.') {
        // Milliseconds from the first three fraction digits; fewer are padded, more are cut.
        ++p;
        if (*p < '0' || *p > '9') return -1;
        int32_t scale = 100;
        for (; *p >= '0' && *p <= '9'; ++p, scale /= 10) ms += (*p - '0') * scale;
    }
    expect(p, 'Z');
    if (*p != '\0') return -1;
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 60) return -1;  // 60: a leap second
    const int32_t feb = leap(y) ? 1 : 0;
    if (d > month_days[mo - 1] + (mo == 2 ? feb : 0)) return -1;
    int32_t doy = d;
    for (int32_t m = 1; m < mo; ++m) doy += month_days[m - 1] + (m == 2 ? feb : 0);
    *year = y;
    *day = doy;
    *msec = ((h * 60 + mi) * 60 + s) * 1000 + ms;
    return 0;
}
