// Images: the colour ramp, a small bitmap font, colour-bar ticks and the PNG writer.
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "cli.h"

namespace cli {

namespace {

// Also fixes the bit layout: draw_text takes bit GLYPH_WIDTH - 1 of a row as column 0, in narrower
// glyphs as well.
constexpr int GLYPH_WIDTH = 5;
constexpr int FIRST_GLYPH = 32;
constexpr int LAST_GLYPH = 126;

// 5x7 glyphs of printable ASCII; bit 4 of a row is its left column.
const uint8_t GLYPHS[LAST_GLYPH - FIRST_GLYPH + 1][GLYPH_HEIGHT] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // space
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04},  // !
    {0x0a, 0x0a, 0x0a, 0x00, 0x00, 0x00, 0x00},  // "
    {0x0a, 0x0a, 0x1f, 0x0a, 0x1f, 0x0a, 0x0a},  // #
    {0x04, 0x0f, 0x14, 0x0e, 0x05, 0x1e, 0x04},  // $
    {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03},  // %
    {0x0c, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0d},  // &
    {0x04, 0x04, 0x04, 0x00, 0x00, 0x00, 0x00},  // '
    {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02},  // (
    {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08},  // )
    {0x00, 0x04, 0x15, 0x0e, 0x15, 0x04, 0x00},  // *
    {0x00, 0x04, 0x04, 0x1f, 0x04, 0x04, 0x00},  // +
    {0x00, 0x00, 0x00, 0x00, 0x0c, 0x04, 0x08},  // ,
    {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00},  // -
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c},  // .
    {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00},  // /
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e},  // 0
    {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e},  // 1
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f},  // 2
    {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e},  // 3
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02},  // 4
    {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e},  // 5
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e},  // 6
    {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e},  // 8
    {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c},  // 9
    {0x00, 0x0c, 0x0c, 0x00, 0x0c, 0x0c, 0x00},  // :
    {0x00, 0x0c, 0x0c, 0x00, 0x0c, 0x04, 0x08},  // ;
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02},  // <
    {0x00, 0x00, 0x1f, 0x00, 0x1f, 0x00, 0x00},  // =
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08},  // >
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04},  // ?
    {0x0e, 0x11, 0x01, 0x0d, 0x15, 0x15, 0x0e},  // @
    {0x0e, 0x11, 0x11, 0x11, 0x1f, 0x11, 0x11},  // A
    {0x1e, 0x11, 0x11, 0x1e, 0x11, 0x11, 0x1e},  // B
    {0x0e, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0e},  // C
    {0x1c, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1c},  // D
    {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f},  // E
    {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x10},  // F
    {0x0e, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0f},  // G
    {0x11, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11},  // H
    {0x0e, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e},  // I
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0c},  // J
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11},  // K
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1f},  // L
    {0x11, 0x1b, 0x15, 0x15, 0x11, 0x11, 0x11},  // M
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11},  // N
    {0x0e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e},  // O
    {0x1e, 0x11, 0x11, 0x1e, 0x10, 0x10, 0x10},  // P
    {0x0e, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0d},  // Q
    {0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11},  // R
    {0x0f, 0x10, 0x10, 0x0e, 0x01, 0x01, 0x1e},  // S
    {0x1f, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // T
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e},  // U
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0a, 0x04},  // V
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0a},  // W
    {0x11, 0x11, 0x0a, 0x04, 0x0a, 0x11, 0x11},  // X
    {0x11, 0x11, 0x11, 0x0a, 0x04, 0x04, 0x04},  // Y
    {0x1f, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1f},  // Z
    {0x0e, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0e},  // [
    {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00},  // backslash
    {0x0e, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0e},  // ]
    {0x04, 0x0a, 0x11, 0x00, 0x00, 0x00, 0x00},  // ^
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1f},  // _
    {0x08, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00},  // `
    {0x00, 0x00, 0x0e, 0x01, 0x0f, 0x11, 0x0f},  // a
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1e},  // b
    {0x00, 0x00, 0x0e, 0x10, 0x10, 0x11, 0x0e},  // c
    {0x01, 0x01, 0x0d, 0x13, 0x11, 0x11, 0x0f},  // d
    {0x00, 0x00, 0x0e, 0x11, 0x1f, 0x10, 0x0e},  // e
    {0x06, 0x09, 0x08, 0x1c, 0x08, 0x08, 0x08},  // f
    {0x00, 0x00, 0x0f, 0x11, 0x0f, 0x01, 0x0e},  // g
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11},  // h
    {0x04, 0x00, 0x0c, 0x04, 0x04, 0x04, 0x0e},  // i
    {0x02, 0x00, 0x06, 0x02, 0x02, 0x12, 0x0c},  // j
    {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12},  // k
    {0x0c, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e},  // l
    {0x00, 0x00, 0x1a, 0x15, 0x15, 0x11, 0x11},  // m
    {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11},  // n
    {0x00, 0x00, 0x0e, 0x11, 0x11, 0x11, 0x0e},  // o
    {0x00, 0x00, 0x1e, 0x11, 0x1e, 0x10, 0x10},  // p
    {0x00, 0x00, 0x0d, 0x13, 0x0f, 0x01, 0x01},  // q
    {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10},  // r
    {0x00, 0x00, 0x0e, 0x10, 0x0e, 0x01, 0x1e},  // s
    {0x08, 0x08, 0x1c, 0x08, 0x08, 0x09, 0x06},  // t
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0d},  // u
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x0a, 0x04},  // v
    {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0a},  // w
    {0x00, 0x00, 0x11, 0x0a, 0x04, 0x0a, 0x11},  // x
    {0x00, 0x00, 0x11, 0x11, 0x0f, 0x01, 0x0e},  // y
    {0x00, 0x00, 0x1f, 0x02, 0x04, 0x08, 0x1f},  // z
    {0x02, 0x04, 0x04, 0x08, 0x04, 0x04, 0x02},  // {
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // |
    {0x08, 0x04, 0x04, 0x02, 0x04, 0x04, 0x08},  // }
    {0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00},  // ~
};

// Glyphs beyond ASCII, by code point; a narrower one uses the left columns.
struct extra_glyph {
    char32_t code;
    // Columns in use, counted from the left. Text advances by this plus one, so a narrow
    // superscript takes less room than a letter.
    uint8_t width;
    // Left-aligned in the same five bits as the ASCII glyphs: 0x1c, binary 11100, fills the three
    // columns of a glyph of width 3.
    uint8_t rows[GLYPH_HEIGHT];
};
// Some signs appear under more than one code point, such as micro and mu, so that either spelling
// in a unit text draws the same. The order is free, since the table is searched from end to end.
const extra_glyph EXTRA_GLYPHS[] = {
    {0x00b0, 3, {0x08, 0x14, 0x08, 0x00, 0x00, 0x00, 0x00}},  // degree
    {0x00b1, 5, {0x04, 0x04, 0x1f, 0x04, 0x04, 0x00, 0x1f}},  // plus-minus
    {0x00b2, 3, {0x18, 0x04, 0x08, 0x10, 0x1c, 0x00, 0x00}},  // superscript 2
    {0x00b3, 3, {0x18, 0x04, 0x08, 0x04, 0x18, 0x00, 0x00}},  // superscript 3
    {0x00b5, 5, {0x00, 0x00, 0x11, 0x11, 0x13, 0x1d, 0x10}},  // micro
    {0x00b7, 2, {0x00, 0x00, 0x00, 0x18, 0x18, 0x00, 0x00}},  // middle dot
    {0x00b9, 3, {0x08, 0x18, 0x08, 0x08, 0x1c, 0x00, 0x00}},  // superscript 1
    {0x00c5, 5, {0x04, 0x0a, 0x04, 0x0a, 0x11, 0x1f, 0x11}},  // A with ring
    {0x00d7, 5, {0x00, 0x11, 0x0a, 0x04, 0x0a, 0x11, 0x00}},  // multiplication
    {0x03bc, 5, {0x00, 0x00, 0x11, 0x11, 0x13, 0x1d, 0x10}},  // mu
    {0x2013, 5, {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00}},  // en dash
    {0x2070, 3, {0x08, 0x14, 0x14, 0x14, 0x08, 0x00, 0x00}},  // superscript 0
    {0x2074, 3, {0x14, 0x14, 0x1c, 0x04, 0x04, 0x00, 0x00}},  // superscript 4
    {0x2075, 3, {0x1c, 0x10, 0x18, 0x04, 0x18, 0x00, 0x00}},  // superscript 5
    {0x2076, 3, {0x0c, 0x10, 0x1c, 0x14, 0x1c, 0x00, 0x00}},  // superscript 6
    {0x2077, 3, {0x1c, 0x04, 0x08, 0x08, 0x08, 0x00, 0x00}},  // superscript 7
    {0x2078, 3, {0x1c, 0x14, 0x1c, 0x14, 0x1c, 0x00, 0x00}},  // superscript 8
    {0x2079, 3, {0x1c, 0x14, 0x1c, 0x04, 0x18, 0x00, 0x00}},  // superscript 9
    {0x207a, 3, {0x00, 0x08, 0x1c, 0x08, 0x00, 0x00, 0x00}},  // superscript plus
    {0x207b, 3, {0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x00}},  // superscript minus
    {0x212b, 5, {0x04, 0x0a, 0x04, 0x0a, 0x11, 0x1f, 0x11}},  // angstrom
    {0x2191, 5, {0x04, 0x0e, 0x15, 0x04, 0x04, 0x04, 0x04}},  // up arrow
    {0x2193, 5, {0x04, 0x04, 0x04, 0x04, 0x15, 0x0e, 0x04}},  // down arrow
    {0x2212, 5, {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00}},  // minus
    {0x2219, 2, {0x00, 0x00, 0x00, 0x18, 0x18, 0x00, 0x00}},  // bullet operator
    {0x22c5, 2, {0x00, 0x00, 0x00, 0x18, 0x18, 0x00, 0x00}},  // dot operator
};

// Points into the constant tables above, so it owns nothing and stays valid for the whole run.
struct glyph {
    const uint8_t *rows;
    int width;
};

glyph glyph_of(char32_t c) {
    if (c >= FIRST_GLYPH && c <= LAST_GLYPH) return {GLYPHS[c - FIRST_GLYPH], GLYPH_WIDTH};
    for (const extra_glyph &g : EXTRA_GLYPHS)
        if (g.code == c) return {g.rows, g.width};
    // A character without a glyph still takes up room, as a question mark, so width and drawing
    // agree on it.
    return {GLYPHS['?' - FIRST_GLYPH], GLYPH_WIDTH};
}

// Anchors of the ramp, evenly spaced: dark blue-violet through teal and green
// to yellow, rising steadily in lightness so that order reads at a glance.
const uint8_t RAMP[][3] = {
    {68, 1, 84},    {71, 44, 122}, {59, 81, 139},  {44, 113, 142}, {33, 144, 141},
    {39, 173, 129}, {92, 200, 99}, {170, 220, 50}, {253, 231, 37},
};
// Counted from the table, so anchors can be added or removed without touching ramp_colour.
constexpr int RAMP_ANCHORS = sizeof RAMP / sizeof RAMP[0];

// Layout of the colour-bar panel at scale 1; all of it grows with the text.
constexpr int MARGIN = 8;
constexpr int BAR_TOP = 6;
constexpr int BAR_HEIGHT = 12;
constexpr int TICK_LENGTH = 3;
// The rows build on one another, so a change to one moves those below: the labels start at 6 + 12
// + 4 = 22, and with glyphs of 7 rows the title starts at 32 and the panel is 44 high.
constexpr int LABEL_TOP = BAR_TOP + BAR_HEIGHT + 4;
constexpr int TITLE_TOP = LABEL_TOP + GLYPH_HEIGHT + 3;
constexpr int PANEL_HEIGHT = TITLE_TOP + GLYPH_HEIGHT + 5;
constexpr int NOTE_GAP = 12;  // between the note and the title

const rgba PANEL = {255, 255, 255, 255};
const rgba INK = {0, 0, 0, 255};
const rgba FRAME = {96, 96, 96, 255};

// Encodes in one to three bytes, which covers code points below 0x10000; the signs passed here lie
// within that. U+207B becomes e2 81 bb.
void append_utf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// "10" and the exponent in superscript digits: "10⁻⁵".
std::string power_of_ten(int k) {
    // Indexed by digit. A table is needed because superscript 1, 2 and 3 have code points away
    // from the run that holds the others.
    static const char32_t SUPERSCRIPT[] = {0x2070, 0x00b9, 0x00b2, 0x00b3, 0x2074,
                                           0x2075, 0x2076, 0x2077, 0x2078, 0x2079};
    std::string out = "10";
    if (k < 0) append_utf8(out, 0x207b);
    // The sign is written separately above, so the text of the magnitude holds digits only and
    // each is a valid index.
    for (char d : std::to_string(k < 0 ? -k : k)) append_utf8(out, SUPERSCRIPT[d - '0']);
    return out;
}

// Powers from 10^0 to 10^22 can be held exactly in a double, while negative ones cannot;
// grid_value is built around that.
double exact_power(int k) { return std::pow(10.0, k); }

// A tick value on a grid of step 10^e: plain decimals with as many places as
// the step needs, or "2.5×10¹²" where those would be long.
std::string tick_label(double v, int e) {
    char buf[64];
    // Plain decimals: 0.25 on a grid of e = -2 prints as "0.25", and 300 with e = 2 as "300",
    // since a step of one or more needs no places.
    if (e >= -4 && e <= 5 && std::fabs(v) < 1e6) {
        // True for negative zero as well, which is replaced by positive zero.
        if (v == 0) v = 0;  // no "-0.0"
        std::snprintf(buf, sizeof buf, "%.*f", std::max(0, -e), v);
        return buf;
    }
    // Zero has no logarithm, so it must not reach the next step.
    if (v == 0) return "0";
    // The small addend keeps a power of ten whose logarithm comes out a hair low from falling into
    // the decade below.
    const int x = static_cast<int>(std::floor(std::log10(std::fabs(v)) + 1e-9));
    // The mantissa gets as many places as the step needs: 2.5e12 on a grid of e = 11 has x = 12
    // and one place, giving "2.5" before the power.
    std::snprintf(buf, sizeof buf, "%.*f", std::max(0, x - e), v / exact_power(x));
    const std::string mantissa = buf;
    // Only a mantissa printed without decimals is dropped. On a finer grid 1e7 stays "1.0×10⁷", in
    // line with its neighbour "1.5×10⁷".
    if (mantissa == "1") return power_of_ten(x);
    if (mantissa == "-1") return "-" + power_of_ten(x);
    std::string out = mantissa;
    append_utf8(out, 0x00d7);
    return out + power_of_ten(x);
}

// m * 10^e * k, rounded once, so that the ticks are the decimals they stand for.
double grid_value(int64_t k, int m, int e) {
    // The product is a whole number, so the one division or multiplication below does the only
    // rounding. With k = 3, m = 1 and e = -1 it gives 3 / 10 = 0.3, where 3 * 0.1 would give
    // 0.30000000000000004.
    const double km = static_cast<double>(k * m);
    return e >= 0 ? km * exact_power(e) : km / exact_power(-e);
}

}  // namespace

// Maps 0 to 1 onto the ramp by linear mixing between neighbouring anchors, and clamps values
// outside. With nine anchors t = 0.5 gives x = 4, exactly the middle one, {33, 144, 141}.
rgba ramp_colour(double t) {
    if (!(t > 0)) t = 0;  // NaN too
    if (t > 1) t = 1;
    double x = t * (RAMP_ANCHORS - 1);
    int k = static_cast<int>(x);
    // At t = 1, x is 8 and k + 1 would lie past the table; stepping back to k = 7 makes f = 1,
    // which yields the last anchor.
    if (k >= RAMP_ANCHORS - 1) k = RAMP_ANCHORS - 2;
    double f = x - k;
    auto mix = [&](int c) {
        // The table's bytes are promoted to int before the subtraction, so a channel that falls
        // from one anchor to the next mixes correctly too.
        return static_cast<uint8_t>(std::lround(RAMP[k][c] + f * (RAMP[k + 1][c] - RAMP[k][c])));
    };
    return {mix(0), mix(1), mix(2), 255};
}

// Whole steps only: images below 600 pixels wide use scale 1, one of 900 uses 3.
int text_scale(int width) { return std::max(1, width / 300); }

// Decodes UTF-8 and does not fail: a byte that starts no valid sequence yields U+FFFD and decoding
// goes on with the next byte. Since text_width and draw_text both decode through here, they see
// the same characters.
std::vector<char32_t> code_points(const std::string &utf8) {
    static const char32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};  // no overlong forms
    std::vector<char32_t> out;
    const size_t n = utf8.size();
    for (size_t i = 0; i < n;) {
        const unsigned char b = static_cast<unsigned char>(utf8[i]);
        // The count of leading one bits gives the length. A continuation byte, or one from 0xf8
        // up, starts nothing and gets 0.
        const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
        // A sequence cut off by the end of the text is refused here, before its missing bytes are
        // read.
        bool ok = len > 0 && i + len <= n;
        for (int k = 1; ok && k < len; ++k) {
            const unsigned char t = static_cast<unsigned char>(utf8[i + k]);
            ok = (t & 0xc0) == 0x80;
            c = (c << 6) | (t & 0x3f);
        }
        // Refuses forms longer than needed, such as c0 80 for 0, which is below LEAST[2] = 0x80,
        // as well as surrogates and values beyond Unicode's end.
        ok = ok && c >= LEAST[len] && c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff);
        out.push_back(ok ? c : 0xfffd);
        // After an error only one byte is skipped, so a good character behind a broken start
        // survives: e2 followed by "A" gives U+FFFD and "A".
        i += ok ? len : 1;
    }
    return out;
}

// Tells a real glyph from the question mark that glyph_of falls back to. It must accept the same
// characters as glyph_of, so the two change together.
bool has_glyph(char32_t c) {
    if (c >= FIRST_GLYPH && c <= LAST_GLYPH) return true;
    for (const extra_glyph &g : EXTRA_GLYPHS)
        if (g.code == c) return true;
    return false;
}

// Each glyph is followed by one empty column, except that the last one's is not counted: "10" is 5
// + 1 + 5 = 11 columns, or 22 pixels at scale 2.
int text_width(const std::string &text, int scale) {
    int w = 0;
    for (char32_t c : code_points(text)) w += glyph_of(c).width + 1;
    return w == 0 ? 0 : (w - 1) * scale;
}

// Draws with x and y as the top left corner and leaves pixels between the strokes as they were.
// Each pixel is checked against the image, so text may start at a negative position or run over an
// edge. The image must hold width * height pixels.
void draw_text(std::vector<rgba> &image, int width, int height, int x, int y, const std::string &text,
               rgba colour, int scale) {
    int gx = x;
    for (char32_t c : code_points(text)) {
        const glyph g = glyph_of(c);
        for (int row = 0; row < GLYPH_HEIGHT; ++row)
            for (int col = 0; col < g.width; ++col) {
                // Column 0 tests bit 4 and column 4 bit 0.
                if (!(g.rows[row] & (1u << (GLYPH_WIDTH - 1 - col)))) continue;
                for (int py = y + row * scale; py < y + (row + 1) * scale; ++py)
                    for (int px = gx + col * scale; px < gx + (col + 1) * scale; ++px)
                        if (px >= 0 && py >= 0 && px < width && py < height)
                            image[static_cast<size_t>(py) * width + px] = colour;
            }
        // The same advance as in text_width; if the two differed, centred titles and the gaps
        // between labels would be off.
        gx += (g.width + 1) * scale;
    }
}

// Tries steps of 1, 2 and 5 times growing powers of ten and takes the first that gives at most
// max_ticks. From 0 to 1 with 5 ticks it starts at 0.01; 0.1 gives 11 ticks and 0.2 gives 6, so
// 0.5 is taken, with the labels "0.0", "0.5" and "1.0".
std::vector<tick> linear_ticks(double lo, double hi, int max_ticks) {
    std::vector<tick> out;
    // NaN, infinite, equal or reversed ends give no ticks; draw_colour_bar then falls back to
    // labelling the two ends.
    if (!(std::isfinite(lo) && std::isfinite(hi) && hi > lo)) return out;
    max_ticks = std::max(2, max_ticks);
    // Ticks within a millionth of a step of an end still count.
    constexpr double SLACK = 1e-6;
    // One decade below the estimate, so that the search comes from steps that are too fine and the
    // first fit is the finest.
    int e = static_cast<int>(std::floor(std::log10((hi - lo) / max_ticks))) - 1;
    for (int tries = 0; tries < 12; ++e, ++tries)
        for (int m : {1, 2, 5}) {
            const double step = m * exact_power(e);
            // first and last count steps from zero and not from lo, so ticks fall on round
            // multiples of the step.
            const double first = std::ceil(lo / step - SLACK), last = std::floor(hi / step + SLACK);
            // Steps that the range's magnitude drowns get no ticks.
            if (!(std::fabs(first) < 1e15 && std::fabs(last) < 1e15)) return out;
            if (last - first + 1 > max_ticks) continue;
            // Both ends are below 1e15 in size here, so they fit int64_t and are held exactly as
            // doubles.
            for (int64_t k = static_cast<int64_t>(first); k <= static_cast<int64_t>(last); ++k) {
                const double v = grid_value(k, m, e);
                out.push_back({v, tick_label(v, e)});
            }
            return out;
        }
    return out;
}

// Chooses among three ways: powers of ten when at least two lie in the range, else 1, 2 and 5
// times powers of ten, else linear ticks.
std::vector<tick> log_ticks(double lo, double hi, int max_ticks) {
    std::vector<tick> out;
    // A logarithmic axis needs a positive lower end; the comparison also turns away NaN.
    if (!(lo > 0 && std::isfinite(hi) && hi > lo)) return out;
    max_ticks = std::max(2, max_ticks);
    // k0 and k1 are the lowest and highest exponents whose powers lie in the range, with a little
    // slack so that an end which is itself a power of ten counts. Without such a power in the
    // range k1 is below k0.
    const int k0 = static_cast<int>(std::ceil(std::log10(lo) - 1e-9)),
              k1 = static_cast<int>(std::floor(std::log10(hi) + 1e-9));
    if (k1 > k0) {
        // Keeps exponents that are multiples of every, counted from 10^0 and not from k0, so the
        // choice does not shift with the start of the range.
        auto kept = [](int k, int every) { return ((k % every) + every) % every == 0; };
        int every = 1;
        for (int n = 0; n < 12; ++n) {
            // Runs through 1, 2, 5, 10, 20, 50 and so on until few enough powers are left.
            every = (n % 3 == 0 ? 1 : n % 3 == 1 ? 2 : 5) * static_cast<int>(exact_power(n / 3));
            int count = 0;
            for (int k = k0; k <= k1; ++k) count += kept(k, every);
            if (count <= max_ticks) break;
        }
        // From 10^-3 to 10^3 the labels are plain, such as "0.001" and "1000"; min(k, 0) gives
        // whole numbers no decimals. Powers beyond are written with an exponent.
        for (int k = k0; k <= k1; ++k)
            if (kept(k, every))
                out.push_back({exact_power(k), k >= -3 && k <= 3 ? tick_label(exact_power(k), std::min(k, 0))
                                                                 : power_of_ten(k)});
        return out;
    }
    // Starts a decade early, as 2 or 5 times the power below k0 can lie in the range. From 0.2 to
    // 3, k0 and k1 are both 0 and the ticks are 0.2, 0.5, 1 and 2.
    for (int k = k0 - 1; k <= k1; ++k)
        for (int m : {1, 2, 5}) {
            const double v = grid_value(1, m, k);
            if (v >= lo * (1 - 1e-9) && v <= hi * (1 + 1e-9)) out.push_back({v, tick_label(v, k)});
        }
    // One tick alone does not show a scale, and too many would not fit; both cases go to linear
    // steps.
    if (out.size() >= 2 && static_cast<int>(out.size()) <= max_ticks) return out;
    return linear_ticks(lo, hi, max_ticks);
}

int colour_bar_height(int scale) { return PANEL_HEIGHT * scale; }

int colour_bar_min_width(const colour_bar &bar, int scale) {
    // The title is centred and the note stands at the left margin, so the note's width and gap are
    // needed on both sides of the title to keep the two apart.
    const int note = bar.note.empty() ? 0 : 2 * (text_width(bar.note, scale) + NOTE_GAP * scale);
    return text_width(bar.title, scale) + note + 2 * MARGIN * scale;
}

// Paints the panel over the full width from row top down, then ramp, ticks, labels, title and
// note. The ramp's pixels are written without a bounds test, so the image must have room for the
// bar below top, and colour_bar_min_width gives the width at which title and note fit.
void draw_colour_bar(std::vector<rgba> &image, int width, int height, int top, const colour_bar &bar,
                     int scale) {
    const int s = scale;
    for (int y = top; y < top + colour_bar_height(s) && y < height; ++y)
        for (int x = 0; x < width; ++x) image[static_cast<size_t>(y) * width + x] = PANEL;
    // The corners are inclusive: at width 300 and scale 1 the bar runs from column 8 to column
    // 291.
    const int x0 = MARGIN * s, x1 = width - MARGIN * s - 1, y0 = top + BAR_TOP * s,
              y1 = y0 + BAR_HEIGHT * s - 1;
    const int line = std::max(1, s / 2);  // frame and tick marks
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            bool edge = x < x0 + line || x > x1 - line || y < y0 + line || y > y1 - line;
            // The position runs from 0 at x0 to 1 at x1, the same mapping x_of uses, so a tick
            // stands under the colour of its value. It needs x1 > x0.
            image[static_cast<size_t>(y) * width + x] =
                edge ? FRAME : ramp_colour(static_cast<double>(x - x0) / (x1 - x0));
        }
    const int label_top = top + LABEL_TOP * s;
    // Without labels bar.lo and bar.hi are not used at all, so they need not be meaningful then.
    if (!bar.labelled) {
        draw_text(image, width, height, x0, label_top, "no data", INK, s);
    } else {
        // On a logarithmic bar positions go by the logarithm, so lo must be positive; in both
        // cases hi must differ from lo, as the span is a divisor.
        const double span_lo = bar.log ? std::log10(bar.lo) : bar.lo,
                     span_hi = bar.log ? std::log10(bar.hi) : bar.hi;
        // Clamped, because ticks a hair outside the range are allowed and must not leave the bar.
        auto x_of = [&](double v) {
            const double f = ((bar.log ? std::log10(v) : v) - span_lo) / (span_hi - span_lo);
            return x0 + static_cast<int>(std::lround(std::min(1.0, std::max(0.0, f)) * (x1 - x0)));
        };
        struct placed {
            int x, at;  // label's left edge, tick's column
            const tick *t;
        };
        // As many ticks as leave a glyph's width between neighbouring labels.
        const int gap = (GLYPH_WIDTH + 1) * s;
        std::vector<tick> ticks;
        std::vector<placed> labels;
        // Starts at about one tick for each four gaps of width, 283 / 24 = 11 at width 300 and
        // scale 1, and asks for one fewer each round until the labels fit.
        for (int n = std::max(2, (x1 - x0) / (4 * gap));; --n) {
            ticks = bar.log ? log_ticks(bar.lo, bar.hi, n) : linear_ticks(bar.lo, bar.hi, n);
            if (ticks.empty()) {  // a range too narrow for its magnitude: its ends
                char lo_text[32], hi_text[32];
                std::snprintf(lo_text, sizeof lo_text, "%.4g", bar.lo);
                std::snprintf(hi_text, sizeof hi_text, "%.4g", bar.hi);
                ticks = {{bar.lo, lo_text}, {bar.hi, hi_text}};
            }
            // The entries point into ticks, which each round replaces, so those of the round
            // before must go.
            labels.clear();
            bool fits = true;
            int free_from = 0;
            for (const tick &t : ticks) {
                const int w = text_width(t.label, s), at = x_of(t.value);
                // Centred under the tick, then moved inwards if it would cross an edge of the
                // image; the tick mark itself stays at its true column.
                const int x = std::min(std::max(at - w / 2, 0), width - w);
                if (x < free_from) {
                    fits = false;
                    continue;  // what still overlaps at the fewest ticks is left out
                }
                labels.push_back({x, at, &t});
                // Labels come from left to right, so remembering where the next may start is
                // enough to find overlaps.
                free_from = x + w + gap;
            }
            // The count starts at 2 or more and falls by one, so the loop ends here at 2 at the
            // latest, with whatever labels were placed.
            if (fits || n <= 2) break;
        }
        for (const placed &p : labels) {
            // Marks start in the row below the bar and are as thick as the frame, centred on the
            // tick's column.
            for (int y = y1 + 1; y <= y1 + TICK_LENGTH * s && y < height; ++y)
                for (int x = p.at - line / 2; x < p.at - line / 2 + line; ++x)
                    if (x >= 0 && x < width) image[static_cast<size_t>(y) * width + x] = FRAME;
            draw_text(image, width, height, p.x, label_top, p.t->label, INK, s);
        }
    }
    const int title_top = top + TITLE_TOP * s;
    // For a title wider than the image the start is negative, and draw_text cuts it at both sides.
    draw_text(image, width, height, (width - text_width(bar.title, s)) / 2, title_top, bar.title, INK, s);
    if (!bar.note.empty()) draw_text(image, width, height, x0, title_top, bar.note, INK, s);
}

namespace {

// libpng's own handler prints to stderr; ours keeps the system's reason of a
// failed write (errno right after it) for the message.
[[noreturn]] void png_failed(png_structp png, png_const_charp) {
    *static_cast<int *>(png_get_error_ptr(png)) = errno;
    png_longjmp(png, 1);
}

// Does nothing, so that libpng's warnings do not appear among the tool's own output.
void png_warned(png_structp, png_const_charp) {}

}  // namespace

// Writes the pixels as an 8-bit RGBA file, top row first, replacing an existing one. The image
// must hold width * height pixels. Failures to open, encode or close are thrown as file_error with
// the path.
void write_png(const std::string &path, const std::vector<rgba> &image, int width, int height) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) throw file_error("l2swath: cannot write " + path + ": " + std::strerror(errno));
    int failure = 0;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, png_failed, png_warned);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Reached in two ways: directly, when libpng could not create its structs, and by the jump
    // from png_failed during a later call. The order of the tests keeps setjmp from being used on
    // a null struct.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        // errno can hold something unrelated when libpng itself found the error, so the system's
        // reason is given only if the stream reports a failure too. It has to be asked before
        // fclose ends the stream.
        const bool io = std::ferror(f) && failure != 0;
        std::fclose(f);
        throw file_error("l2swath: cannot write " + path + ": " +
                         (io ? std::strerror(failure) : "PNG encoding failed"));
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        // Hands the pixels over as bytes without copying, so rgba must stay four bytes in the
        // order red, green, blue, alpha, with no padding.
        auto row = reinterpret_cast<png_const_bytep>(&image[static_cast<size_t>(y) * width]);
        png_write_row(png, row);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may be written only now, so a full disk can first show here, and the file
    // counts as written only once this succeeds.
    if (std::fclose(f) != 0) throw file_error("l2swath: cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace cli
