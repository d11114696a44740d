// Drawing on an image: what a contact sheet and a chart are made of. All of
// it clips to the image, so callers need not.
#ifndef SORVEL_TOOL_PICTURE_DRAW_H
#define SORVEL_TOOL_PICTURE_DRAW_H

#include <string>

#include "picture/image.h"

namespace sorvel::tool {

// The built-in font: 5x7 glyphs (descenders below) in cells of this size at
// scale 1; printable ASCII, anything else drawn as '?'.
constexpr int GLYPH_W = 6, GLYPH_H = 11;

void fill_rect(image &img, int x, int y, int w, int h, colour c);
// A frame `thickness` pixels wide just inside x, y, w, h.
void draw_rect(image &img, int x, int y, int w, int h, colour c, int thickness = 1);
void draw_line(image &img, int x0, int y0, int x1, int y1, colour c);
// `text` with its top left corner at x, y; `scale` multiplies each glyph pixel.
// Returns the x just past the last glyph.
int draw_text(image &img, int x, int y, const std::string &text, colour c, int scale = 1);
int text_width(const std::string &text, int scale = 1);
// `src` copied with its top left corner at x, y.
void blit(image &img, const image &src, int x, int y);
// `src` at width x height: each pixel the mean of the source pixels it
// covers (the nearest one when it covers none).
image scaled(const image &src, int width, int height);

} // namespace sorvel::tool

#endif
