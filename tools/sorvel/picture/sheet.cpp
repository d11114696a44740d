/*
 * Measures first and paints second: make_sheet works out the column positions, row height and
 * image size from the rows and header, then draws each row into its strip from left to right.
 * Cells go through draw_cell and the description through draw_table. With boxes on, draw_boxes
 * marks the main picture before it is placed, and box_colour gives a box and its table line the
 * same colour. No state is kept between calls.
 */
#include "picture/sheet.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "picture/draw.h"

namespace sorvel::tool {

namespace {

constexpr int PAD = 8;
constexpr int LABEL_W = 14 * GLYPH_W; // "frame 12345678"
// A six-value line takes 3 + 4 * 6 + 2 * 4 = 35 characters, so one is to spare.
constexpr int TABLE_CHARS = 36;       // "#", six values, spaces
constexpr colour BACKGROUND{24, 24, 24}, TEXT{225, 225, 225}, DIM{140, 140, 140}, EMPTY{60, 60, 60}, RULE{70, 70, 70};
constexpr colour BOXES[] = {{255, 230, 0},  {0, 230, 255}, {255, 60, 200},
                            {120, 255, 60}, {255, 140, 0}, {170, 130, 255}};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string size_text(const char *what, const sheet_cell &cell) {
    if (cell.picture.width == 0) return what;
    return format("%s %dx%d", what, cell.source_w, cell.source_h);
}

// The description's rows, one a line, as many as `lines` allow.
void draw_table(image &img, int x, int y, int lines, const sheet_row &row, bool boxes) {
    if (!row.desc) {
        draw_text(img, x, y, "no description", DIM);
        return;
    }
    const builder::description &d = *row.desc;
    draw_text(img, x, y, format("channel %u ext %u param %u", d.channel_num, d.desc_ext, d.desc_param), TEXT);
    y += GLYPH_H;
    const std::size_t n = d.rows.size();
    draw_text(img, x, y, n == 0 ? std::string("no rows") : format("%zu row%s", n, n == 1 ? "" : "s"), TEXT);
    y += GLYPH_H;
    // The two lines above are spent; a heading needs room for at least one line under it.
    lines -= 2;
    if (n == 0 || lines < 2) return;
    const bool six = d.desc_ext != 0;
    draw_text(img, x, y, six ? "  #    v0    v1    v2    v3  v4  v5" : "  #    v0    v1    v2    v3", DIM);
    y += GLYPH_H;
    --lines;
    // When the rows don't fit, the last line is kept for the count left out: 8 rows in 5 lines
    // give 4 rows and "... 4 more", while 5 rows are all shown. lines is at least 1 here, so lines
    // - 1 cannot wrap in the cast.
    const std::size_t shown = n <= static_cast<std::size_t>(lines) ? n : static_cast<std::size_t>(lines - 1);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto &r = d.rows[i];
        std::string line = format("%3zu %5u %5u %5u %5u", i, r[0], r[1], r[2], r[3]);
        if (six) line += format(" %3u %3u", r[4], r[5]);
        draw_text(img, x, y, line, boxes ? box_colour(i) : TEXT);
        y += GLYPH_H;
    }
    if (shown < n) draw_text(img, x, y, format("... %zu more", n - shown), DIM);
}

// Each row's first four values as x, y, w, h in the picture's own pixels.
void draw_boxes(image &cell, const sheet_cell &main, const builder::description &d) {
    // Both source sizes must be above zero, which make_sheet checks. A 1920 wide source in a 320
    // wide cell gives 1/6, so an x of 600 lands on 100.
    const double sx = static_cast<double>(cell.width) / main.source_w;
    const double sy = static_cast<double>(cell.height) / main.source_h;
    for (std::size_t i = 0; i < d.rows.size(); ++i) {
        const auto &r = d.rows[i];
        const int x = static_cast<int>(std::lround(r[0] * sx)), y = static_cast<int>(std::lround(r[1] * sy));
        // A size that rounds to 0 is still drawn, one pixel wide.
        const int w = std::max(1, static_cast<int>(std::lround(r[2] * sx)));
        const int h = std::max(1, static_cast<int>(std::lround(r[3] * sy)));
        draw_rect(cell, x, y, w, h, box_colour(i), w >= 8 && h >= 8 ? 2 : 1);
    }
}

void draw_cell(image &img, int x, int y, int w, int h, const sheet_cell &cell) {
    // A picture goes in at its own size; w and h shape only the empty cell.
    if (cell.picture.width > 0) {
        blit(img, cell.picture, x, y);
        return;
    }
    fill_rect(img, x, y, w, h, EMPTY);
    const int tw = text_width(cell.missing);
    // Text wider than the cell starts at its left edge instead of left of it.
    draw_text(img, x + std::max(0, (w - tw) / 2), y + (h - GLYPH_H) / 2, cell.missing, DIM);
}

} // namespace

// Colours repeat after six: row 6 looks like row 0.
colour box_colour(std::size_t i) { return BOXES[i % (sizeof BOXES / sizeof BOXES[0])]; }

image make_sheet(const std::vector<sheet_row> &rows, const sheet_layout &layout) {
    const int mw = layout.main_w, mh = layout.main_h;
    int ew = 0;
    for (const auto &r : rows) ew = std::max(ew, r.embedded.picture.width);
    if (ew == 0) ew = mh;
    for (const auto &r : rows) {
        // Empty cells need their message to fit as well; centred, it has at least PAD / 2 on each
        // side.
        if (r.embedded.picture.width == 0) ew = std::max(ew, text_width(r.embedded.missing) + PAD);
    }

    std::vector<std::string> header{layout.title};
    if (layout.boxes) {
        header.emplace_back("boxes: each description row's first four values taken as x, y, w, h");
        header.emplace_back("in main-picture pixels (the format does not fix their meaning)");
    }
    const int header_h = PAD + static_cast<int>(header.size()) * GLYPH_H + PAD / 2;
    const int main_x = PAD + LABEL_W, emb_x = main_x + mw + PAD, table_x = emb_x + ew + PAD;
    const int row_h = PAD + mh + 2 + GLYPH_H;
    int width = table_x + TABLE_CHARS * GLYPH_W + PAD;
    for (const auto &line : header) width = std::max(width, PAD + text_width(line) + PAD);
    const int height = header_h + static_cast<int>(rows.size()) * row_h + PAD / 2;

    image img(width, height, BACKGROUND);
    int y = PAD;
    for (const auto &line : header) {
        draw_text(img, PAD, y, line, TEXT);
        y += GLYPH_H;
    }
    y = header_h;
    for (const auto &r : rows) {
        // The rule lies in the gap between rows, 3 pixels down, while the row's content starts at
        // 8.
        fill_rect(img, PAD, y + PAD / 2 - 1, width - 2 * PAD, 1, RULE);
        const int top = y + PAD;
        draw_text(img, PAD, top, format("frame %llu", static_cast<unsigned long long>(r.frame)), TEXT);
        draw_text(img, PAD, top + GLYPH_H, r.pts ? format("pts %.3f", *r.pts) : std::string("pts -"), DIM);

        // The rows are const, so the boxes go on a copy of the cell.
        sheet_cell main = r.main;
        if (layout.boxes && r.desc && main.picture.width > 0 && main.source_w > 0 && main.source_h > 0) {
            draw_boxes(main.picture, main, *r.desc);
        }
        draw_cell(img, main_x, top, mw, mh, main);
        draw_text(img, main_x, top + mh + 2, size_text("main", r.main), DIM);
        const int cw = r.embedded.picture.width > 0 ? r.embedded.picture.width : ew;
        draw_cell(img, emb_x, top, cw, mh, r.embedded);
        draw_text(img, emb_x, top + mh + 2, size_text("embedded", r.embedded), DIM);
        draw_table(img, table_x, top, (mh + 2 + GLYPH_H) / GLYPH_H, r, layout.boxes);
        y += row_h;
    }
    return img;
}

} // namespace sorvel::tool
