// isodate2ydmsec: "YYYY-MM-DDTHH:MM:SS[.fff][Z|+hh:mm|-hh:mm|+hhmm|+hh]" to
// year, day of year and millisecond of day, in UTC.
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

constexpr int32_t kMsPerDay = 86400000;

// A UTC offset "+hh:mm", "+hhmm" or "+hh" (or "-") in minutes east.
bool utc_offset(const char *&p, int32_t *minutes) {
    const int32_t sign = *p == '-' ? -1 : 1;
    ++p;
    int32_t h = 0, m = 0;
    if (!digits(p, 2, &h)) return false;
    if (*p == ':') {
        ++p;
        if (!digits(p, 2, &m)) return false;
    } else if (*p >= '0' && *p <= '9' && !digits(p, 2, &m)) {
        return false;
    }
    if (h > 23 || m > 59) return false;
    *minutes = sign * (h * 60 + m);
    return true;
}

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
    int32_t offset = 0;
    if (*p == '+' || *p == '-') {
        if (!utc_offset(p, &offset)) return -1;
    } else {
        expect(p, 'Z');
    }
    if (*p != '\0') return -1;
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 60) return -1;  // 60: a leap second
    const int32_t feb = leap(y) ? 1 : 0;
    if (d > month_days[mo - 1] + (mo == 2 ? feb : 0)) return -1;
    int32_t doy = d;
    for (int32_t m = 1; m < mo; ++m) doy += month_days[m - 1] + (m == 2 ? feb : 0);
    // Local time less the offset is UTC, possibly on the day before or after.
    int32_t t = ((h * 60 + mi) * 60 + s) * 1000 + ms - offset * 60000;
    if (t < 0) {
        t += kMsPerDay;
        if (--doy < 1) doy = leap(--y) ? 366 : 365;
    } else if (offset != 0 && t >= kMsPerDay) {
        t -= kMsPerDay;
        if (++doy > (leap(y) ? 366 : 365)) {
            doy = 1;
            ++y;
        }
    }
    *year = y;
    *day = doy;
    *msec = t;
    return 0;
}
