// The tool's pictures: the built-in font and its UTF-8, colour-bar ticks at
// nice numbers, and where the bar draws them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "image.h"
#include "raster.h"

namespace {

using cli::rgba;

const rgba WHITE = {255, 255, 255, 255};
const rgba BLACK = {0, 0, 0, 255};

// Compares the four channels one by one, alpha included, so a transparent black pixel does not
// count as BLACK.
bool same(rgba a, rgba b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

// Text drawn in black on a white canvas just large enough for it.
struct canvas {
    // Declared before px because members are initialised in this order and px takes its size from
    // both.
    int width, height;
    std::vector<rgba> px;
    // Empty text has width 0, so the width is raised to 1 to keep a column of white pixels.
    canvas(const std::string &text, int scale)
        : width(std::max(1, cli::text_width(text, scale))),
          height(cli::GLYPH_HEIGHT * scale),
          px(static_cast<size_t>(width) * height, WHITE) {
        cli::draw_text(px, width, height, 0, 0, text, BLACK, scale);
    }
    // Pixels are stored row by row from the top. There is no bounds check, so callers keep x below
    // width and y below height.
    bool ink(int x, int y) const { return same(px[static_cast<size_t>(y) * width + x], BLACK); }
    // The sizes are compared first, which keeps the index into o.px in range and makes glyphs of
    // different widths unequal at once.
    bool operator==(const canvas &o) const {
        if (width != o.width || height != o.height) return false;
        for (size_t i = 0; i < px.size(); ++i)
            if (!same(px[i], o.px[i])) return false;
        return true;
    }
};

TEST(Font, UnitsInUtf8HaveGlyphsOfTheirOwn) {
    // Units written as whole strings, so their ASCII letters, digits, signs and spaces are looked
    // up as well as the characters outside ASCII.
    const std::vector<std::string> units = {"mg m^-3",
                                            "\u00b5g/L",
                                            "\u03bcmol m\u207b\u00b2 s\u207b\u00b9",
                                            "\u00b0C",
                                            "10\u2070\u2074\u2075\u2076\u2077\u2078\u2079\u207a",
                                            "m\u00b3",
                                            "kg\u00b7m\u207b\u00b2",
                                            "W m\u207b\u00b2 \u00b5m\u207b\u00b9 sr\u207b\u00b9",
                                            "\u00c5 \u212b",
                                            "\u00b1 \u00d7 \u2212 \u2013",
                                            "N \u2191 \u2193 \u22c5 \u2219"};
    const canvas question("?", 1);
    for (const std::string &u : units) {
        SCOPED_TRACE(u);
        for (char32_t c : cli::code_points(u))
            EXPECT_TRUE(cli::has_glyph(c)) << std::hex << static_cast<uint32_t>(c);
    }
    // Each character outside ASCII draws something other than the fallback.
    for (const char *c :
         {"\u00b5", "\u03bc", "\u00b0", "\u00b2", "\u00b3", "\u00b9", "\u2070", "\u2074", "\u2079", "\u207a",
          "\u207b", "\u00b7", "\u00c5", "\u212b", "\u00d7", "\u00b1", "\u2212", "\u2191", "\u2193"}) {
        SCOPED_TRACE(c);
        // Must be a single code point: several would make a wider canvas, which differs from the
        // question mark whatever was drawn.
        ASSERT_EQ(cli::code_points(c).size(), 1u);
        EXPECT_FALSE(canvas(c, 1) == question);
    }
    // Two arrows sharing one glyph would still pass the loop above, so they are compared with each
    // other.
    EXPECT_FALSE(canvas("\u2191", 1) == canvas("\u2193", 1));
}

TEST(Font, BadUtf8AndUnknownCharactersFallBackToAQuestionMark) {
    struct text_case {
        std::string text;
        std::vector<char32_t> points;
    };
    // A bad sequence yields one U+FFFD for each of its bytes: the three bytes of the surrogate
    // give three. The last case is valid UTF-8 and decodes normally, but has no glyph.
    const std::vector<text_case> cases = {
        {"a\u00b5", {U'a', 0xb5}},
        {"\xff", {0xfffd}},
        {"\xc0\xaf", {0xfffd, 0xfffd}},              // overlong "/"
        {"\xed\xa0\x80", {0xfffd, 0xfffd, 0xfffd}},  // a surrogate
        {"\xe2\x81", {0xfffd, 0xfffd}},              // cut short
        {"\u20ac", {0x20ac}},
    };
    for (const text_case &c : cases) EXPECT_EQ(cli::code_points(c.text), c.points) << c.text;
    EXPECT_FALSE(cli::has_glyph(0x20ac));
    // U+FFFD has no glyph either, so bytes that fail to decode take the same fallback as an
    // unknown character.
    EXPECT_FALSE(cli::has_glyph(0xfffd));
    EXPECT_TRUE(canvas("\u20ac", 2) == canvas("?", 2));
    EXPECT_TRUE(canvas("\xff", 1) == canvas("?", 1));
}

TEST(Font, TextGrowsWithTheScale) {
    EXPECT_EQ(cli::text_width("", 3), 0);
    // Two glyphs of 5 columns and a gap of 1 make 11, with no gap after the last. Scale 3
    // multiplies the gap too, giving 33.
    EXPECT_EQ(cli::text_width("ab", 1), 11);
    EXPECT_EQ(cli::text_width("ab", 3), 33);
    // Three full-width glyphs would take 5 + 1 + 5 + 1 + 5 = 17 columns.
    EXPECT_EQ(cli::text_width("m\u207b\u00b3", 1), 13);  // superscripts are narrow
    for (int scale : {1, 3}) {
        const canvas h("H", scale);
        // The box starts inside out, so the first inked pixel sets all four sides. With no ink at
        // all the sizes below come out negative and the checks fail.
        int left = h.width, right = -1, top = h.height, bottom = -1;
        for (int y = 0; y < h.height; ++y)
            for (int x = 0; x < h.width; ++x)
                if (h.ink(x, y)) {
                    left = std::min(left, x), right = std::max(right, x);
                    top = std::min(top, y), bottom = std::max(bottom, y);
                }
        // H touches all four sides of its cell, so its ink measures 5 by 7 at scale 1 and 15 by 21
        // at scale 3.
        EXPECT_EQ(right - left + 1, 5 * scale);
        EXPECT_EQ(bottom - top + 1, 7 * scale);
    }
    struct width_scale {
        int width, scale;
    };
    // The expected scales fit width / 300 rounded down, but at least 1: 599 gives 1, 600 gives 2
    // and 1354 gives 4. The first element names its type so that the list's type can be deduced.
    for (width_scale c : {width_scale{1, 1}, {200, 1}, {599, 1}, {600, 2}, {1354, 4}, {3600, 12}})
        EXPECT_EQ(cli::text_scale(c.width), c.scale) << c.width;
}

// One axis range with the limit on its ticks and the result wanted; values and labels run in
// parallel. The linear and the log tests share it.
struct tick_case {
    double lo, hi;
    int max_ticks;
    std::vector<double> values;
    std::vector<std::string> labels;
};

void expect_ticks(const std::vector<cli::tick> &got, const tick_case &c) {
    std::vector<double> values;
    std::vector<std::string> labels;
    for (const cli::tick &t : got) values.push_back(t.value), labels.push_back(t.label);
    // Negative zero equals zero here, so a tick at -0.0 would only show up in its label.
    EXPECT_EQ(values, c.values);  // exactly the decimals: 0.3, not 0.30000000000000004
    EXPECT_EQ(labels, c.labels);
}

TEST(Ticks, LinearStepsOfOneTwoOrFive) {
    // The finest step that keeps within max_ticks wins. From 0 to 1 a step of 0.2 makes 6 ticks,
    // so a limit of 5 moves on to 0.5 and leaves 3. From 1.2e7 to 1.9e7 a step of 2e6 makes 4, one
    // over the limit, and 5e6 leaves a single tick. Empty or non-finite ranges give none.
    const std::vector<tick_case> cases = {
        {0, 1, 6, {0, 0.2, 0.4, 0.6, 0.8, 1}, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
        {0, 1, 5, {0, 0.5, 1}, {"0.0", "0.5", "1.0"}},
        {0.0123, 4.56, 5, {1, 2, 3, 4}, {"1", "2", "3", "4"}},
        {-3.3, 4.6, 5, {-2, 0, 2, 4}, {"-2", "0", "2", "4"}},
        {23.01, 26.49, 8, {23.5, 24, 24.5, 25, 25.5, 26}, {"23.5", "24.0", "24.5", "25.0", "25.5", "26.0"}},
        {-0.3,
         0.3,
         7,
         {-0.3, -0.2, -0.1, 0, 0.1, 0.2, 0.3},
         {"-0.3", "-0.2", "-0.1", "0.0", "0.1", "0.2", "0.3"}},
        {1e-4, 5e-4, 5, {1e-4, 2e-4, 3e-4, 4e-4, 5e-4}, {"0.0001", "0.0002", "0.0003", "0.0004", "0.0005"}},
        {2e-7,
         9e-7,
         4,
         {2e-7, 4e-7, 6e-7, 8e-7},
         {"2\u00d710\u207b\u2077", "4\u00d710\u207b\u2077", "6\u00d710\u207b\u2077",
          "8\u00d710\u207b\u2077"}},
        {0, 3e7, 4, {0, 1e7, 2e7, 3e7}, {"0", "10\u2077", "2\u00d710\u2077", "3\u00d710\u2077"}},
        {1.2e7, 1.9e7, 3, {1.5e7}, {"1.5\u00d710\u2077"}},
        {5, 5, 5, {}, {}},
        {NAN, 1, 5, {}, {}},
        {0, INFINITY, 5, {}, {}},
        {1e20, 1e20 + 1e5, 5, {}, {}},  // steps below the precision of the ends
    };
    for (const tick_case &c : cases) {
        // std::to_string prints six decimals, so the range from 2e-7 to 9e-7 is traced as 0.000000
        // to 0.000001.
        SCOPED_TRACE(std::to_string(c.lo) + " to " + std::to_string(c.hi));
        const std::vector<cli::tick> t = cli::linear_ticks(c.lo, c.hi, c.max_ticks);
        EXPECT_LE(t.size(), static_cast<size_t>(std::max(2, c.max_ticks)));
        expect_ticks(t, c);
    }
}

TEST(Ticks, DecadesOnALogScale) {
    // Decades are thinned by strides of 1, 2 or 5. From 1e-6 to 1e6 there are 13: every second one
    // leaves 7, which fits a limit of 7 but not of 5, so there the exponents become multiples of
    // 5. A stride of 3 would also leave 5 ticks but is not used. Ranges that start at zero or run
    // backwards give none.
    const std::vector<tick_case> cases = {
        {0.01, 100, 10, {0.01, 0.1, 1, 10, 100}, {"0.01", "0.1", "1", "10", "100"}},
        {0.0005,
         2000,
         10,
         {0.001, 0.01, 0.1, 1, 10, 100, 1000},
         {"0.001", "0.01", "0.1", "1", "10", "100", "1000"}},
        {1e3, 2e5, 5, {1e3, 1e4, 1e5}, {"1000", "10\u2074", "10\u2075"}},
        {1e-6, 1e6, 5, {1e-5, 1, 1e5}, {"10\u207b\u2075", "1", "10\u2075"}},  // every fifth decade
        {1e-6,
         1e6,
         7,
         {1e-6, 1e-4, 0.01, 1, 100, 1e4, 1e6},
         {"10\u207b\u2076", "10\u207b\u2074", "0.01", "1", "100", "10\u2074", "10\u2076"}},
        {0.15, 1.9, 5, {0.2, 0.5, 1}, {"0.2", "0.5", "1"}},  // one decade: 1, 2 and 5 times
        {0.011, 0.09, 5, {0.02, 0.05}, {"0.02", "0.05"}},
        {2, 3, 5, {2, 2.5, 3}, {"2.0", "2.5", "3.0"}},  // too short for 1-2-5: linear
        {0, 10, 5, {}, {}},
        {10, 1, 5, {}, {}},
    };
    for (const tick_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.lo) + " to " + std::to_string(c.hi));
        expect_ticks(cli::log_ticks(c.lo, c.hi, c.max_ticks), c);
    }
}

// Tick marks hang below the bar at the columns of their values, and the
// bar's height follows the scale of the text.
TEST(ColourBar, TicksSitAtTheirValues) {
    struct bar_case {
        double lo, hi;
        bool log;
        std::vector<double> ticks;
    };
    const std::vector<bar_case> cases = {
        {0, 1, false, {0, 0.2, 0.4, 0.6, 0.8, 1}},
        {0.01, 100, true, {0.01, 0.1, 1, 10, 100}},
        {-0.7, 1.3, false, {-0.5, 0, 0.5, 1}},
    };
    const rgba frame = {96, 96, 96, 255};
    for (const bar_case &c : cases) {
        SCOPED_TRACE(c.lo);
        // A top other than 0 shows that the bar is drawn from the offset it is given.
        const int width = 200, top = 5, scale = 1, height = top + cli::colour_bar_height(scale);
        std::vector<rgba> img(static_cast<size_t>(width) * height, rgba{0, 0, 0, 0});
        cli::colour_bar bar;
        bar.lo = c.lo, bar.hi = c.hi, bar.log = c.log, bar.title = "x";
        cli::draw_colour_bar(img, width, height, top, bar, scale);
        auto at = [&](int x, int y) { return img[static_cast<size_t>(y) * width + x]; };
        // The frame's bottom row, found down a column inside the bar.
        int bottom = -1;
        // The last match wins. Tick marks have the frame's colour and hang below it, so a case
        // with a tick in this very column would push bottom too low.
        for (int y = top; y < height; ++y)
            if (same(at(width / 3, y), frame)) bottom = y;
        ASSERT_GT(bottom, top);
        int x0 = -1, x1 = -1;
        // The first and last frame pixels on the bottom row are the columns of lo and hi.
        for (int x = 0; x < width; ++x)
            if (same(at(x, bottom), frame)) {
                if (x0 < 0) x0 = x;
                x1 = x;
            }
        std::vector<int> expected, marks;
        for (double v : c.ticks) {
            // The value's share of the way from lo to hi: -0.5 between -0.7 and 1.3 gives 0.2 / 2
            // = 0.1, and on the log scale 0.1 between 0.01 and 100 gives 1 / 4 = 0.25.
            const double f = c.log
                                 ? (std::log10(v) - std::log10(c.lo)) / (std::log10(c.hi) - std::log10(c.lo))
                                 : (v - c.lo) / (c.hi - c.lo);
            expected.push_back(x0 + static_cast<int>(std::lround(f * (x1 - x0))));
        }
        // Scans the row just under the frame from left to right, so the ticks of a case must be
        // listed in ascending order. A missing, extra or thicker mark fails the comparison as
        // well.
        for (int x = 0; x < width; ++x)
            if (same(at(x, bottom + 1), frame)) marks.push_back(x);
        EXPECT_EQ(marks, expected);
    }
    EXPECT_EQ(cli::colour_bar_height(1), 44);
    EXPECT_EQ(cli::colour_bar_height(4), 4 * 44);
}

// A bar without values says so and draws no ticks; the note widens the
// panel on both sides so that the centred title stays clear of it.
TEST(ColourBar, NoDataAndTheNote) {
    cli::colour_bar bar;
    bar.title = "sst (\u00b0C)";
    // Measured before the note is set, as the width that the note has to add to.
    const int plain = cli::colour_bar_min_width(bar, 2);
    EXPECT_GT(plain, cli::text_width(bar.title, 2));
    bar.note = "N \u2191";
    EXPECT_GE(cli::colour_bar_min_width(bar, 2), plain + 2 * cli::text_width(bar.note, 2));

    bar.labelled = false;
    const int width = 200, height = cli::colour_bar_height(1);
    std::vector<rgba> img(static_cast<size_t>(width) * height);
    cli::draw_colour_bar(img, width, height, 0, bar, 1);
    const canvas no_data("no data", 1);
    int found = 0;
    // Slides a window the size of the rendered words over every position where it fits whole.
    for (int y = 0; y + no_data.height <= height; ++y)
        for (int x = 0; x + no_data.width <= width; ++x) {
            bool match = true;
            for (int j = 0; match && j < no_data.height; ++j)
                for (int i = 0; match && i < no_data.width; ++i)
                    match = no_data.ink(i, j) == same(img[static_cast<size_t>(y + j) * width + x + i], BLACK);
            found += match;
        }
    // Exactly one match: the words are there, and they are not drawn twice.
    EXPECT_EQ(found, 1);
}

// A quick-look raster comes out of its payload as it went in; a payload
// whose sizes do not add up to its own length is refused, also when the
// claimed sizes wrap around to it (a worker's memory may be corrupted), and
// nothing past its end is read.
TEST(QuicklookRaster, PayloadsThatDoNotAddUpAreRefused) {
    cli::raster r;
    r.facts.lines = 2;
    r.facts.pixels = 3;
    r.facts.vmin = -1.5;
    r.facts.vmax = 7;
    r.name = "sst";
    r.units = "degree_C";
    // Holds lines times pixels values, 2 x 3 = 6, with a NaN among them to show that gaps survive.
    r.values = {1, 2, NAN, 4, 5, 6};
    const std::string good = cli::pack(r);
    const cli::raster back = cli::unpack(good);
    EXPECT_EQ(back.name, "sst");
    EXPECT_EQ(back.units, "degree_C");
    EXPECT_EQ(back.facts.lines, 2);
    EXPECT_EQ(back.facts.pixels, 3);
    EXPECT_EQ(back.facts.vmax, 7);
    ASSERT_EQ(back.values.size(), 6u);
    // Compared as bytes because NaN is unequal to itself. The size was asserted first, so memcmp
    // stays inside both buffers.
    EXPECT_EQ(std::memcmp(back.values.data(), r.values.data(), 6 * sizeof(float)), 0);

    // The head: the facts, then the two sizes.
    const size_t sizes_at = sizeof(cli::raster_facts), head = sizes_at + 2 * sizeof(uint64_t);
    // What follows the head: 3 bytes of name, 8 of units and 24 of values, 35 in all.
    const uint64_t body = good.size() - head;
    // Overwrites the claimed sizes in a copy of the good payload and leaves its length alone. It
    // relies on lines and pixels being the first two fields of the facts, four bytes each, and on
    // the name's size coming before that of the units.
    const auto forge = [&](uint64_t name, uint64_t units, int32_t lines = 2, int32_t pixels = 3) {
        std::string p = good;
        std::memcpy(&p[0], &lines, sizeof lines);
        std::memcpy(&p[sizeof lines], &pixels, sizeof pixels);
        std::memcpy(&p[sizes_at], &name, sizeof name);
        std::memcpy(&p[sizes_at + sizeof name], &units, sizeof units);
        return p;
    };
    const uint64_t values = 6 * sizeof(float), far = uint64_t{1} << 20, many = uint64_t{1} << 32;
    struct forged {
        const char *what;
        std::string payload;
    };
    // Sums are modulo 2^64. In the fifth case name and units add up to 35 - 24 = 11, the right
    // total, though each is far too long. In the last, 2^15 x 2^15 floats take 2^32 bytes, which
    // the name's size cancels, so the total is again 35.
    const forged cases[] = {
        {"shorter than its head", good.substr(0, head - 1)},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"a name past the end", forge(body, 3)},
        {"more values than there are", forge(3, 8, 3, 3)},
        {"name and units wrapping round to the length", forge(far, body - values - far)},
        {"values and name wrapping round to the length", forge(body - 8 - many, 8, 1 << 15, 1 << 15)},
    };
    for (const forged &f : cases) {
        SCOPED_TRACE(f.what);
        try {
            cli::unpack(f.payload);
            // Not fatal, so the remaining payloads are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const cli::file_error &e) {
            EXPECT_STREQ(e.what(), "l2swath: a worker's result is cut short");
        }
    }
}

}  // namespace
