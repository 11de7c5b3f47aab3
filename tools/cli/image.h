// Images: the tool's colour ramp, a small bitmap font, colour-bar ticks and
// the PNG writer, shared by the commands and the Level-3 maps.
#ifndef L2SWATH_TOOLS_IMAGE_H
#define L2SWATH_TOOLS_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct rgba {
    uint8_t r, g, b, a;
};
// Colour of t in [0, 1] on the tool's perceptual ramp (dark blue-violet to yellow).
rgba ramp_colour(double t);

// ---- Text -------------------------------------------------------------------
// A built-in bitmap font: printable ASCII and the characters units are
// written with (µ, °, ·, ², ³, ⁻, ¹, Å, ...), drawn from UTF-8 at a whole
// multiple of its size. Built in, so pictures come out the same everywhere
// and the tool needs no font file at run time.

constexpr int GLYPH_HEIGHT = 7;  // rows of a glyph at scale 1
// Scale of the text on an image `width` pixels across: 1 up to 599 pixels,
// then one more for every 300 so that text keeps its share of the picture.
int text_scale(int width);
// The characters of UTF-8 text; a byte that starts no valid sequence is U+FFFD.
std::vector<char32_t> code_points(const std::string &utf8);
// Whether the font draws c (others are drawn as "?").
bool has_glyph(char32_t c);
// Draws UTF-8 text with its top-left corner at (x, y), each font pixel a
// scale x scale square.
void draw_text(std::vector<rgba> &image, int width, int height, int x, int y, const std::string &text,
               rgba colour, int scale = 1);
// Width in pixels of the text as draw_text draws it.
int text_width(const std::string &text, int scale = 1);

// ---- Ticks --------------------------------------------------------------------

struct tick {
    double value;
    std::string label;
};
// The densest ticks at whole multiples of 1, 2 or 5 times a power of ten in
// [lo, hi] that number at most max_ticks (at least 2); empty for a range
// that is not finite and rising.
std::vector<tick> linear_ticks(double lo, double hi, int max_ticks);
// Ticks for a logarithmic scale over [lo, hi], 0 < lo < hi: the decades
// 10^k in it (every second, fifth, ... one when more than max_ticks); a
// range that holds fewer than two decades gets 1, 2 and 5 times them, and
// failing that linear ticks.
std::vector<tick> log_ticks(double lo, double hi, int max_ticks);

// ---- Colour bar -------------------------------------------------------------

// The colour-bar panel below a picture: white, the ramp in a frame with
// ticks and their values below it, the title centred under them and a note
// (e.g. which way is north) at the left of the title.
struct colour_bar {
    double lo = 0, hi = 1;  // values at the two ends of the ramp; above 0 on a log scale
    bool log = false;
    bool labelled = true;  // false: there are no values, and the panel says so
    std::string title;
    std::string note;
};
// Rows of the panel; it spans the whole width of the image.
int colour_bar_height(int scale);
// The width the panel needs for its title and note.
int colour_bar_min_width(const colour_bar &bar, int scale);
void draw_colour_bar(std::vector<rgba> &image, int width, int height, int top, const colour_bar &bar,
                     int scale);

// Writes an RGBA image; throws file_error (cli.h) naming the path.
void write_png(const std::string &path, const std::vector<rgba> &image, int width, int height);

}  // namespace cli

#endif
