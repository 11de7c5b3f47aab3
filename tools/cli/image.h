// Images: the tool's colour ramp, a small bitmap font and the PNG writer,
// shared by the commands and the Level-3 maps.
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
// Draws text in the built-in 5x7 font with its top-left corner at (x, y).
void draw_text(std::vector<rgba> &image, int width, int height, int x, int y, const std::string &text,
               rgba colour);
// Width in pixels of text in the built-in font.
int text_width(const std::string &text);
constexpr int GLYPH_HEIGHT = 7;
// The colour-bar panel below a picture: white, the ramp in a frame with the
// texts at its two ends and a title centred below, in COLOUR_BAR_HEIGHT rows
// from row `top` across the whole width.
constexpr int COLOUR_BAR_HEIGHT = 44;
void draw_colour_bar(std::vector<rgba> &image, int width, int height, int top, const std::string &lo_text,
                     const std::string &hi_text, const std::string &title);
// The width the panel needs for its title.
int colour_bar_min_width(const std::string &title);
// Writes an RGBA image; throws file_error (cli.h) naming the path.
void write_png(const std::string &path, const std::vector<rgba> &image, int width, int height);

}  // namespace cli

#endif
