// Argument parsing and the small text helpers the commands share.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "atomic_file.h"
#include "cli.h"
#include "readL2scan.h"

namespace cli {

// Presence is judged by the pointer and not by the text, because an option that takes no value is
// stored with an empty string and still counts as seen.
bool parsed_args::has(const std::string &long_name) const { return value(long_name) != nullptr; }

// Runs through the whole list without stopping at a match, which is what lets a repeated option
// override the earlier one. The pointer leads into options, so it holds only while this object
// lives and its list is not changed.
const std::string *parsed_args::value(const std::string &long_name) const {
    const std::string *found = nullptr;
    for (const auto &o : options)
        if (o.first == long_name) found = &o.second;
    return found;
}

// Every element of argv is taken as an argument, index 0 included, so the caller passes only what
// follows the command name. Matched options are stored in the order given, under their long name.
parsed_args parse_args(int argc, char **argv, const std::vector<option_spec> &specs) {
    parsed_args out;
    bool options_done = false;
    for (int i = 0; i < argc; ++i) {
        std::string word = argv[i];
        // The size test lets a lone "-" through as a positional word. A negative number standing
        // by itself is taken for an option unless "--" came before it.
        if (options_done || word.size() < 2 || word[0] != '-') {
            out.positional.push_back(word);
            continue;
        }
        if (word == "--") {
            options_done = true;
            continue;
        }
        std::string inline_value;
        bool has_inline = false;
        if (word.compare(0, 2, "--") == 0) {
            // Cuts at the first '=', so "--name=a=b" gives the value "a=b". has_inline records
            // that an '=' was there, which keeps "--name=" an explicit empty value instead of
            // taking the next word.
            size_t eq = word.find('=');
            if (eq != std::string::npos) {
                inline_value = word.substr(eq + 1);
                word = word.substr(0, eq);
                has_inline = true;
            }
        }
        // The whole word must equal a spelling: a value glued to a short option, or a shortened
        // long name, ends as an unknown option.
        const option_spec *opt = nullptr;
        for (const auto &s : specs)
            if ((s.short_name && word == s.short_name) || word == s.long_name) opt = &s;
        if (!opt) throw usage_error("unknown option " + word);
        if (!opt->takes_value) {
            if (has_inline) throw usage_error(std::string(opt->long_name) + " takes no value");
            out.options.emplace_back(opt->long_name, "");
            continue;
        }
        // The next word is taken whatever it looks like, so a value such as "-5" needs no special
        // form; the increment of i keeps it from being parsed again.
        if (!has_inline) {
            if (i + 1 >= argc) throw usage_error(word + " needs a value");
            inline_value = argv[++i];
        }
        out.options.emplace_back(opt->long_name, inline_value);
    }
    return out;
}

// strtoll skips leading blanks and stops quietly at the first odd character, so both are checked
// here: " 5", "5x" and "-" fail, as does a number that overflows. v is left alone on failure.
static bool to_int64(const std::string &text, int64_t &v) {
    if (text.empty()) return false;
    errno = 0;
    char *end = nullptr;
    long long x = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    v = x;
    return true;
}

// Unlike to_int64, this writes v even when it then returns false. The isfinite test turns away
// "inf" and "nan", which strtod reads without complaint, so callers can compare the result with
// plain bounds.
static bool to_double(const std::string &text, double &v) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char *end = nullptr;
    v = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(v);
}

int64_t parse_int(const std::string &option, const std::string &text, int64_t lo, int64_t hi) {
    int64_t v = 0;
    if (!to_int64(text, v) || v < lo || v > hi)
        throw usage_error(option + " wants a whole number from " + std::to_string(lo) + " to " +
                          std::to_string(hi) + ", not \"" + text + "\"");
    return v;
}

// What l2_set_decode_threads accepts.
constexpr int64_t MAX_THREADS = 256;

int64_t decode_threads(const parsed_args &a, size_t workers) {
    if (const std::string *v = a.value("--threads")) return parse_int("--threads", *v, 1, MAX_THREADS);
    // The affinity mask counts the cores this process may use, not those of the machine;
    // hardware_concurrency may return 0, hence the floor of 1.
    cpu_set_t set;
    const int64_t cores = sched_getaffinity(0, sizeof set, &set) == 0
                              ? CPU_COUNT(&set)
                              : std::max<int64_t>(1, std::thread::hardware_concurrency());
    // With 16 cores, 4 workers get 4 threads each; with 4 cores and 8 workers the division gives
    // 0, which the clamp raises to 1.
    return std::clamp<int64_t>(cores / int64_t(std::max<size_t>(workers, 1)), 1, MAX_THREADS);
}

void apply_decode_threads(const parsed_args &a, size_t workers) {
    // Started by the reads, in the workers too.
    l2_set_decode_threads(static_cast<int32_t>(decode_threads(a, workers)));
}

double parse_number(const std::string &option, const std::string &text, double lo, double hi) {
    double v = 0;
    if (!to_double(text, v) || v < lo || v > hi)
        throw usage_error(option + " wants a number from " + format_value(lo) + " to " + format_value(hi) +
                          ", not \"" + text + "\"");
    return v;
}

// An end left out keeps its default: "10:" gives first 10 and last -1, and ":" alone means
// everything.
index_range parse_range(const std::string &option, const std::string &text) {
    const std::string bad = option + " wants FIRST:END (0-based, END excluded), not \"" + text + "\"";
    size_t colon = text.find(':');
    if (colon == std::string::npos) throw usage_error(bad);
    std::string a = text.substr(0, colon), b = text.substr(colon + 1);
    index_range r;
    if (!a.empty() && (!to_int64(a, r.first) || r.first < 0)) throw usage_error(bad);
    if (!b.empty()) {
        if (!to_int64(b, r.last) || r.last < 0) throw usage_error(bad);
        // Empty ranges are refused as well: "5:5" fails, and so does ":0", since first is then 0.
        if (r.last <= r.first) throw usage_error(bad);
    }
    return r;
}

// Both ends are required, as to_double refuses empty text. lo and hi may already be overwritten
// when this throws.
void parse_value_range(const std::string &option, const std::string &text, double &lo, double &hi) {
    const std::string bad = option + " wants MIN:MAX with MIN below MAX, not \"" + text + "\"";
    size_t colon = text.find(':');
    if (colon == std::string::npos) throw usage_error(bad);
    if (!to_double(text.substr(0, colon), lo) || !to_double(text.substr(colon + 1), hi) || !(lo < hi))
        throw usage_error(bad);
}

// The loop also runs with start equal to the size, which handles the empty item after a trailing
// comma; the next start lies past the end and stops it.
std::vector<std::string> split_names(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        size_t a = start, b = comma;  // items keep no surrounding blanks ("chlor_a, sst")
        while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
        while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
        if (b > a) out.push_back(text.substr(a, b - a));
        start = comma + 1;
    }
    return out;
}

std::string join(const std::vector<std::string> &items, const char *sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

void refuse_input_as_output(const std::string &out, const std::vector<std::string> &inputs) {
    if (access(out.c_str(), F_OK) != 0) return;  // a new file is no input
    for (const std::string &in : inputs)
        if (same_file(in, out)) throw usage_error(out + " is also an input");
}

std::string format_value(double v) {
    // Handled apart because printf may write a NaN with a sign.
    if (std::isnan(v)) return "nan";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.7g", v);
    return buf;
}

std::string json_number(double v, bool shorten_single) {
    if (!std::isfinite(v)) return "null";
    // The shortest text that reads back as the value; values that came from
    // single-precision attributes are shortened as single precision unless
    // the reader of the text must get the very double back.
    const bool single = shorten_single && static_cast<double>(static_cast<float>(v)) == v;
    char buf[40];
    // Seventeen digits bring any double back exactly, so the loop cannot end on a wrong text. The
    // float nearest 0.1, held as a double, gives "0.1" when shortened as single and
    // "0.10000000149011612" otherwise.
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, v);
        double back = std::strtod(buf, nullptr);
        if (single ? static_cast<float>(back) == static_cast<float>(v) : back == v) break;
    }
    return buf;
}

// Length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
static size_t utf8_length(const std::string &s, size_t i) {
    const auto at = [&s](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    const unsigned c = at(i);
    size_t n;
    unsigned lo = 0x80, hi = 0xbf;  // range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        // The second byte's range is narrowed for four lead bytes: after e0 and f0 a lower one
        // would be an overlong form, after ed a higher one a surrogate, and after f4 one above
        // U+10FFFF.
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    // at() gives 0 past the end of the string, so a sequence cut short fails here.
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
    return n;
}

// Attributes of older granules hold Latin-1 text ("\xb0C"), and a path may hold
// any bytes: a byte that starts no well-formed UTF-8 sequence is written as the
// code point of the same number (\u00XX), so the output is always JSON.
std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c >= 0x80) {
                    const size_t n = c < 0x80 ? 0 : utf8_length(s, i);
                    if (n) {
                        out.append(s, i, n);
                        // The loop's own increment steps over the last byte of the sequence.
                        i += n - 1;
                    } else {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\u%04x", c);
                        out += buf;
                    }
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
static int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at its end.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and
    // doe 135080; 584388 + 135080 - 719468 gives 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same eras and March-based years. m must be set before
// y, which gains one for January and February.
static void civil_from_days(int64_t z, int64_t &y, unsigned &m, unsigned &d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// day counts from 1, and a day or msec outside its usual range carries into the neighbouring
// dates: day 60 of 2020 is February 29.
std::string iso_time(int32_t year, int32_t day, int32_t msec) {
    int64_t total_ms = static_cast<int64_t>(msec);
    int64_t days = days_from_civil(year, 1, 1) + (day - 1) + total_ms / 86400000;
    total_ms %= 86400000;
    // Division and remainder round toward zero, so a negative msec needs a day borrowed: -1
    // becomes 86399999, or 23:59:59.999 of the day before.
    if (total_ms < 0) {
        total_ms += 86400000;
        --days;
    }
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d,
                  static_cast<int>(total_ms / 3600000), static_cast<int>(total_ms / 60000 % 60),
                  static_cast<int>(total_ms / 1000 % 60), static_cast<int>(total_ms % 1000));
    return buf;
}

}  // namespace cli
