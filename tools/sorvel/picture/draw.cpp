/*
 * Paints shapes, text and scaled copies straight into an image's pixels. Text comes from a table
 * of dot patterns turned into bit masks on first use, and each set dot becomes a small filled
 * square, so draw_text and draw_rect both rest on fill_rect. Shapes partly outside the image lose
 * just the outside part: fill_rect cuts its bounds beforehand, while lines and copied pixels rely
 * on image::set to drop what lies outside. Reading a pixel has no such check, so blit and scaled
 * keep their source coordinates in range themselves.
 */
#include "picture/draw.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace sorvel::tool {

namespace {

// Printable ASCII from ' ' on, drawn for this tool: rows top to bottom, five
// columns each, '#' set; capitals stand in rows 0 to 6, descenders in 7 and 8.
// Rows left out are empty.
const char *const GLYPHS[95] = {
    "",                                                      // ' '
    "..#.. ..#.. ..#.. ..#.. ..#.. ..... ..#..",             // !
    ".#.#. .#.#.",                                           // "
    ".#.#. .#.#. ##### .#.#. ##### .#.#. .#.#.",             // #
    "..#.. .#### #.#.. .###. ..#.# ####. ..#..",             // $
    "##... ##..# ...#. ..#.. .#... #..## ...##",             // %
    ".##.. #..#. #.#.. .#... #.#.# #..#. .##.#",             // &
    "..#.. ..#..",                                           // '
    "...#. ..#.. .#... .#... .#... ..#.. ...#.",             // (
    ".#... ..#.. ...#. ...#. ...#. ..#.. .#...",             // )
    "..... ..#.. #.#.# .###. #.#.# ..#.. .....",             // *
    "..... ..#.. ..#.. ##### ..#.. ..#.. .....",             // +
    "..... ..... ..... ..... ..... .##.. ..#.. .#...",       // ,
    "..... ..... ..... ##### ..... ..... .....",             // -
    "..... ..... ..... ..... ..... .##.. .##..",             // .
    "....# ....# ...#. ..#.. .#... #.... #....",             // /
    ".###. #...# #..## #.#.# ##..# #...# .###.",             // 0
    "..#.. .##.. ..#.. ..#.. ..#.. ..#.. .###.",             // 1
    ".###. #...# ....# ...#. ..#.. .#... #####",             // 2
    "##### ...#. ..#.. ...#. ....# #...# .###.",             // 3
    "...#. ..##. .#.#. #..#. ##### ...#. ...#.",             // 4
    "##### #.... ####. ....# ....# #...# .###.",             // 5
    "..##. .#... #.... ####. #...# #...# .###.",             // 6
    "##### ....# ...#. ..#.. .#... .#... .#...",             // 7
    ".###. #...# #...# .###. #...# #...# .###.",             // 8
    ".###. #...# #...# .#### ....# ...#. .##..",             // 9
    "..... .##.. .##.. ..... .##.. .##.. .....",             // :
    "..... .##.. .##.. ..... .##.. ..#.. .#...",             // ;
    "...#. ..#.. .#... #.... .#... ..#.. ...#.",             // <
    "..... ..... ##### ..... ##### ..... .....",             // =
    ".#... ..#.. ...#. ....# ...#. ..#.. .#...",             // >
    ".###. #...# ....# ...#. ..#.. ..... ..#..",             // ?
    ".###. #...# ....# .##.# #.#.# #.#.# .###.",             // @
    ".###. #...# #...# ##### #...# #...# #...#",             // A
    "####. #...# #...# ####. #...# #...# ####.",             // B
    ".###. #...# #.... #.... #.... #...# .###.",             // C
    "###.. #..#. #...# #...# #...# #..#. ###..",             // D
    "##### #.... #.... ####. #.... #.... #####",             // E
    "##### #.... #.... ####. #.... #.... #....",             // F
    ".###. #...# #.... #.### #...# #...# .####",             // G
    "#...# #...# #...# ##### #...# #...# #...#",             // H
    ".###. ..#.. ..#.. ..#.. ..#.. ..#.. .###.",             // I
    "..### ...#. ...#. ...#. ...#. #..#. .##..",             // J
    "#...# #..#. #.#.. ##... #.#.. #..#. #...#",             // K
    "#.... #.... #.... #.... #.... #.... #####",             // L
    "#...# ##.## #.#.# #.#.# #...# #...# #...#",             // M
    "#...# #...# ##..# #.#.# #..## #...# #...#",             // N
    ".###. #...# #...# #...# #...# #...# .###.",             // O
    "####. #...# #...# ####. #.... #.... #....",             // P
    ".###. #...# #...# #...# #.#.# #..#. .##.#",             // Q
    "####. #...# #...# ####. #.#.. #..#. #...#",             // R
    ".#### #.... #.... .###. ....# ....# ####.",             // S
    "##### ..#.. ..#.. ..#.. ..#.. ..#.. ..#..",             // T
    "#...# #...# #...# #...# #...# #...# .###.",             // U
    "#...# #...# #...# #...# #...# .#.#. ..#..",             // V
    "#...# #...# #...# #.#.# #.#.# #.#.# .#.#.",             // W
    "#...# #...# .#.#. ..#.. .#.#. #...# #...#",             // X
    "#...# #...# .#.#. ..#.. ..#.. ..#.. ..#..",             // Y
    "##### ....# ...#. ..#.. .#... #.... #####",             // Z
    ".###. .#... .#... .#... .#... .#... .###.",             // [
    "#.... #.... .#... ..#.. ...#. ....# ....#",             // backslash
    ".###. ...#. ...#. ...#. ...#. ...#. .###.",             // ]
    "..#.. .#.#. #...#",                                     // ^
    "..... ..... ..... ..... ..... ..... ..... #####",       // _
    ".#... ..#..",                                           // `
    "..... ..... .###. ....# .#### #...# .####",             // a
    "#.... #.... #.##. ##..# #...# #...# ####.",             // b
    "..... ..... .###. #.... #.... #...# .###.",             // c
    "....# ....# .##.# #..## #...# #...# .####",             // d
    "..... ..... .###. #...# ##### #.... .###.",             // e
    "..##. .#..# .#... ###.. .#... .#... .#...",             // f
    "..... ..... .#### #...# #...# #...# .#### ....# .###.", // g
    "#.... #.... #.##. ##..# #...# #...# #...#",             // h
    "..#.. ..... .##.. ..#.. ..#.. ..#.. .###.",             // i
    "...#. ..... ..##. ...#. ...#. ...#. ...#. #..#. .##..", // j
    "#.... #.... #..#. #.#.. ##... #.#.. #..#.",             // k
    ".##.. ..#.. ..#.. ..#.. ..#.. ..#.. .###.",             // l
    "..... ..... ##.#. #.#.# #.#.# #.#.# #.#.#",             // m
    "..... ..... #.##. ##..# #...# #...# #...#",             // n
    "..... ..... .###. #...# #...# #...# .###.",             // o
    "..... ..... ####. #...# #...# #...# ####. #.... #....", // p
    "..... ..... .#### #...# #...# #...# .#### ....# ....#", // q
    "..... ..... #.##. ##..# #.... #.... #....",             // r
    "..... ..... .###. #.... .###. ....# ####.",             // s
    ".#... .#... ###.. .#... .#... .#..# ..##.",             // t
    "..... ..... #...# #...# #...# #..## .##.#",             // u
    "..... ..... #...# #...# #...# .#.#. ..#..",             // v
    "..... ..... #...# #...# #.#.# #.#.# .#.#.",             // w
    "..... ..... #...# .#.#. ..#.. .#.#. #...#",             // x
    "..... ..... #...# #...# #...# #...# .#### ....# .###.", // y
    "..... ..... ##### ...#. ..#.. .#... #####",             // z
    "...#. ..#.. ..#.. .#... ..#.. ..#.. ...#.",             // {
    "..#.. ..#.. ..#.. ..#.. ..#.. ..#.. ..#..",             // |
    ".#... ..#.. ..#.. ...#. ..#.. ..#.. .#...",             // }
    "..... ..... .#... #.#.# ...#. ..... .....",             // ~
};

// Seven rows for capitals and two for descenders. GLYPH_H is 11, so lines of text set that far
// apart at scale 1 keep two blank rows between them.
constexpr int ROWS = 9;

// Each glyph as one bit mask a row, bit 4 the leftmost column.
using glyph = std::array<std::uint8_t, ROWS>;

// The patterns are parsed on the first call and later calls return the same table. C++ runs the
// initialiser of a local static once, even when several threads arrive together.
const std::array<glyph, 95> &glyphs() {
    static const std::array<glyph, 95> table = [] {
        // Zeroed first, so rows that a pattern leaves out stay blank.
        std::array<glyph, 95> t{};
        for (std::size_t i = 0; i < t.size(); ++i) {
            int row = 0, col = 0;
            for (const char *p = GLYPHS[i]; *p != '\0' && row < ROWS; ++p) {
                // A space separates rows, so it moves to the next mask and starts again at the
                // left column.
                if (*p == ' ') {
                    ++row;
                    col = 0;
                    continue;
                }
                // Column 0 sets 0x10 and column 4 sets 0x01: a row .###. becomes 0x08 + 0x04 +
                // 0x02 = 0x0E. draw_text tests the bits in the same order.
                if (*p == '#' && col < 5) t[i][row] |= static_cast<std::uint8_t>(0x10 >> col);
                ++col;
            }
        }
        return t;
    }();
    return table;
}

} // namespace

void fill_rect(image &img, int x, int y, int w, int h, colour c) {
    // Cutting the bounds first keeps the loops to visible pixels: x = -3 with w = 10 fills columns
    // 0 to 6. A width or height of zero or less fills nothing, which draw_rect relies on.
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + w, img.width), y1 = std::min(y + h, img.height);
    for (int yy = y0; yy < y1; ++yy) {
        for (int xx = x0; xx < x1; ++xx) img.set(xx, yy, c);
    }
}

void draw_rect(image &img, int x, int y, int w, int h, colour c, int thickness) {
    // No thicker than half the rectangle, rounded up, so the bars never reach outside it: w = 5, h
    // = 9 and thickness 4 give t = 3, and the two sides meet as a solid block. An empty rectangle
    // gives t of 0 or less and is left undrawn.
    const int t = std::min({thickness, (w + 1) / 2, (h + 1) / 2});
    if (t <= 0) return;
    fill_rect(img, x, y, w, t, c);
    fill_rect(img, x, y + h - t, w, t, c);
    // The sides fill just the rows between the top and bottom bars. When those bars already meet,
    // the height left is zero or negative and fill_rect draws nothing.
    fill_rect(img, x, y + t, t, h - 2 * t, c);
    fill_rect(img, x + w - t, y + t, t, h - 2 * t, c);
}

void draw_line(image &img, int x0, int y0, int x1, int y1, colour c) {
    // Bresenham's line in whole numbers. dy is kept negative so that err, the sum of both,
    // balances steps in x against steps in y, and the signs in sx and sy let one loop serve every
    // direction.
    const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    for (;;) {
        // Drawn before the end test, so both end points are included and a line of zero length
        // still gives one pixel. Points outside the image are walked through but not drawn.
        img.set(x0, y0, c);
        if (x0 == x1 && y0 == y1) break;
        // Taken once, before either test, because the first branch changes err and the second must
        // judge the old value. Both may fire for a diagonal step: from 0,0 to 4,2 the pixels are
        // 0,0 then 1,1 then 2,1 then 3,2 then 4,2.
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

int draw_text(image &img, int x, int y, const std::string &text, colour c, int scale) {
    const auto &table = glyphs();
    for (const char ch : text) {
        // Works byte by byte, so a character that takes two bytes in UTF-8 shows as two question
        // marks, and a line break shows as one too. Bytes above 127 fail the range test whether
        // char is signed or not, which keeps the index within the table.
        const int index = ch >= ' ' && ch <= '~' ? ch - ' ' : '?' - ' ';
        const glyph &g = table[static_cast<std::size_t>(index)];
        for (int row = 0; row < ROWS; ++row) {
            for (int col = 0; col < 5; ++col) {
                if ((g[row] & (0x10 >> col)) != 0) fill_rect(img, x + col * scale, y + row * scale, scale, scale, c);
            }
        }
        // The cell is one column wider than the five that can be set, which leaves the gap between
        // letters.
        x += GLYPH_W * scale;
    }
    return x;
}

// Counts bytes as draw_text does, so the two agree on where text ends; the blank column after the
// last glyph is included, making "100" 18 pixels wide at scale 1.
int text_width(const std::string &text, int scale) { return static_cast<int>(text.size()) * GLYPH_W * scale; }

void blit(image &img, const image &src, int x, int y) {
    for (int yy = 0; yy < src.height; ++yy) {
        // Skips whole rows that miss the image; columns that miss it are dropped one by one in
        // set.
        if (y + yy < 0 || y + yy >= img.height) continue;
        for (int xx = 0; xx < src.width; ++xx) img.set(x + xx, y + yy, src.at(xx, yy));
    }
}

image scaled(const image &src, int width, int height) {
    image out(width, height);
    // An empty source has no pixel to read, so the result stays at the default fill, black.
    if (src.width == 0 || src.height == 0) return out;
    // Maps output pixel i to the source range lo up to, not including, hi. Shrinking 10 to 4 gives
    // 0-2, 2-5, 5-7 and 7-10, with no gap or overlap. Enlarging 2 to 4 would give empty ranges, so
    // lo + 1 makes each hold one pixel: 0, 0, 1, 1. As i stays below `to`, lo stays below `from`
    // and hi never passes it. The products are taken in long long so that large sizes do not
    // overflow int.
    const auto span = [](int i, int to, int from) {
        const int lo = static_cast<int>(static_cast<long long>(i) * from / to);
        const int hi = static_cast<int>(static_cast<long long>(i + 1) * from / to);
        return std::pair<int, int>(lo, std::max(hi, lo + 1));
    };
    for (int y = 0; y < height; ++y) {
        const auto [y0, y1] = span(y, height, src.height);
        for (int x = 0; x < width; ++x) {
            const auto [x0, x1] = span(x, width, src.width);
            // With a 32-bit unsigned, a channel's sum has room for about 16.8 million source
            // pixels per output pixel.
            unsigned sum[3] = {0, 0, 0};
            for (int sy = y0; sy < y1; ++sy) {
                for (int sx = x0; sx < x1; ++sx) {
                    const colour c = src.at(sx, sy);
                    sum[0] += c.r;
                    sum[1] += c.g;
                    sum[2] += c.b;
                }
            }
            // At least 1, since span never returns an empty range, so the divisions below are
            // defined. Adding n / 2 rounds to the nearest value instead of down: 1 and 2 average
            // to (3 + 1) / 2 = 2.
            const unsigned n = static_cast<unsigned>((y1 - y0) * (x1 - x0));
            out.set(x, y,
                    {static_cast<std::uint8_t>((sum[0] + n / 2) / n), static_cast<std::uint8_t>((sum[1] + n / 2) / n),
                     static_cast<std::uint8_t>((sum[2] + n / 2) / n)});
        }
    }
    return out;
}

} // namespace sorvel::tool
