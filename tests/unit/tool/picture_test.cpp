// The tool's drawing: glyphs, shapes, scaling, and where a sheet and a
// chart put their parts.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "picture/chart.h"
#include "picture/draw.h"
#include "picture/sheet.h"

namespace sorvel::tool {
namespace {

constexpr colour BLACK{0, 0, 0}, WHITE{255, 255, 255}, RED{255, 0, 0};

int count(const image &img, colour c) {
    int n = 0;
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) n += img.at(x, y) == c;
    }
    return n;
}

// The glyph as text, row by row, '#' for set pixels.
std::string glyph_text(char ch) {
    image img(GLYPH_W, GLYPH_H);
    draw_text(img, 0, 0, std::string(1, ch), WHITE);
    std::string text;
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) text += img.at(x, y) == WHITE ? '#' : '.';
        text += '\n';
    }
    return text;
}

TEST(Font, EveryPrintableGlyphIsItsOwnAndStaysInItsCell) {
    std::set<std::string> seen;
    for (char ch = ' '; ch <= '~'; ++ch) {
        image img(3 * GLYPH_W, 3 * GLYPH_H);
        draw_text(img, GLYPH_W, GLYPH_H, std::string(1, ch), WHITE);
        int inside = 0;
        for (int y = 0; y < img.height; ++y) {
            for (int x = 0; x < img.width; ++x) {
                if (!(img.at(x, y) == WHITE)) continue;
                // Five columns of the cell's six, nine rows of its eleven: the
                // rest keeps glyphs and lines apart.
                EXPECT_TRUE(x >= GLYPH_W && x < GLYPH_W + 5 && y >= GLYPH_H && y < GLYPH_H + 9)
                    << "'" << ch << "' at " << x << "," << y;
                ++inside;
            }
        }
        EXPECT_EQ(inside == 0, ch == ' ') << "'" << ch << "'";
        EXPECT_TRUE(seen.insert(glyph_text(ch)).second) << "'" << ch << "' looks like another glyph";
    }
}

TEST(Font, GlyphsReadAsDrawn) {
    EXPECT_EQ(glyph_text('1'),
              "..#...\n.##...\n..#...\n..#...\n..#...\n..#...\n.###..\n......\n......\n......\n......\n");
    EXPECT_EQ(glyph_text('y').substr(6 * 7), ".####.\n....#.\n.###..\n......\n......\n"); // descender
    EXPECT_EQ(glyph_text('\x01'), glyph_text('?'));
}

TEST(Text, AdvancesByCellsAndScales) {
    image img(100, 40);
    EXPECT_EQ(draw_text(img, 10, 0, "abc", WHITE), 10 + 3 * GLYPH_W);
    EXPECT_EQ(text_width("abc"), 3 * GLYPH_W);
    EXPECT_EQ(text_width("abc", 2), 6 * GLYPH_W);
    image one(GLYPH_W, GLYPH_H), two(2 * GLYPH_W, 2 * GLYPH_H);
    draw_text(one, 0, 0, "A", WHITE);
    draw_text(two, 0, 0, "A", WHITE, 2);
    EXPECT_EQ(count(two, WHITE), 4 * count(one, WHITE));
    for (int y = 0; y < two.height; ++y) {
        for (int x = 0; x < two.width; ++x) EXPECT_EQ(two.at(x, y), one.at(x / 2, y / 2)) << x << "," << y;
    }
}

TEST(Shapes, ClipToTheImage) {
    image img(10, 10);
    fill_rect(img, -5, -5, 8, 8, RED); // 3x3 of it inside
    EXPECT_EQ(count(img, RED), 9);
    fill_rect(img, 8, 8, 100, 100, WHITE);
    EXPECT_EQ(count(img, WHITE), 4);
    draw_text(img, -3, 7, "WW", WHITE); // partly outside: no crash, some pixels in
    draw_line(img, -20, -20, 30, 30, WHITE);
    EXPECT_EQ(img.at(5, 5), WHITE);
}

TEST(Shapes, RectangleIsAFrameInsideItsBounds) {
    image img(20, 20);
    draw_rect(img, 2, 3, 10, 8, RED, 2);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 20; ++x) {
            const bool in = x >= 2 && x < 12 && y >= 3 && y < 11;
            const bool hole = x >= 4 && x < 10 && y >= 5 && y < 9;
            EXPECT_EQ(img.at(x, y) == RED, in && !hole) << x << "," << y;
        }
    }
    image small(4, 4);
    draw_rect(small, 0, 0, 1, 1, RED, 2); // thicker than the box: the box
    EXPECT_EQ(count(small, RED), 1);
}

TEST(Shapes, LineJoinsItsEnds) {
    image img(10, 10);
    draw_line(img, 1, 8, 8, 1, RED);
    EXPECT_EQ(count(img, RED), 8);
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(img.at(i, 9 - i), RED);
}

TEST(Scaled, AveragesDownAndRepeatsUp) {
    image src(4, 2);
    fill_rect(src, 0, 0, 2, 2, WHITE); // left half white, right half black
    const image down = scaled(src, 2, 1);
    EXPECT_EQ(down.at(0, 0), WHITE);
    EXPECT_EQ(down.at(1, 0), BLACK);
    const image mean = scaled(src, 1, 1);
    EXPECT_EQ(mean.at(0, 0), (colour{128, 128, 128}));
    const image up = scaled(src, 8, 4);
    EXPECT_EQ(count(up, WHITE), 16);
    EXPECT_EQ(up.at(3, 3), WHITE);
    EXPECT_EQ(up.at(4, 0), BLACK);
}

sheet_row flat_row(std::uint64_t frame, int w, int h, colour main, bool embedded) {
    sheet_row r;
    r.frame = frame;
    r.main.picture = image(w, h, main);
    r.main.source_w = w / 2; // the picture at twice its size
    r.main.source_h = h / 2;
    if (embedded) {
        r.embedded.picture = image(h * 3 / 2, h, WHITE);
        r.embedded.source_w = 3;
        r.embedded.source_h = 2;
    } else {
        r.embedded.missing = "no embedded data";
    }
    return r;
}

// The top left corner of the first pixels of colour c.
std::pair<int, int> find(const image &img, colour c) {
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            if (img.at(x, y) == c) return {x, y};
        }
    }
    return {-1, -1};
}

TEST(Sheet, RowsStackAndBoxesScaleToTheCell) {
    const colour blue{0, 0, 200};
    std::vector<sheet_row> rows{flat_row(0, 80, 60, blue, true), flat_row(7, 80, 60, blue, false)};
    builder::description d;
    d.rows.push_back({5, 4, 10, 8, 0, 0});
    rows[0].desc = d;
    sheet_layout layout;
    layout.main_w = 80;
    layout.main_h = 60;
    layout.boxes = true;
    layout.title = "t";
    const image one = make_sheet({rows[0]}, layout);
    const image two = make_sheet({rows[0], rows[0]}, layout);
    const image both = make_sheet(rows, layout);
    EXPECT_EQ(two.width, one.width);
    const int row_h = two.height - one.height;
    EXPECT_GT(row_h, 60);
    EXPECT_EQ(both.height, two.height);

    const auto [x0, y0] = find(both, blue);
    ASSERT_GE(x0, 0);
    // The box at twice the row's values, two pixels thick.
    const colour box = box_colour(0);
    EXPECT_EQ(both.at(x0 + 10, y0 + 8 + 5), box);
    EXPECT_EQ(both.at(x0 + 11, y0 + 8 + 5), box);
    EXPECT_EQ(both.at(x0 + 12, y0 + 8 + 5), blue);
    EXPECT_EQ(both.at(x0 + 9, y0 + 8 + 5), blue);
    EXPECT_EQ(both.at(x0 + 10 + 19, y0 + 8 + 5), box);
    EXPECT_EQ(both.at(x0 + 10 + 20, y0 + 8 + 5), blue);
    // The second row's main cell one row lower; it has no description, so no box.
    EXPECT_EQ(both.at(x0, y0 + row_h), blue);
    EXPECT_EQ(both.at(x0 + 10, y0 + row_h + 13), blue);
    // Embedded: beside the main cell, 90 wide (3:2 at 60 high); the second
    // row's cell empty, of one colour but for its label.
    const auto [ex, ey] = find(both, WHITE);
    EXPECT_EQ(ey, y0);
    EXPECT_GT(ex, x0 + 80);
    EXPECT_EQ(both.at(ex + 89, ey + 59), WHITE);
    EXPECT_FALSE(both.at(ex + 90, ey + 30) == WHITE);
    const colour empty = both.at(ex + 1, ey + row_h + 1);
    EXPECT_EQ(both.at(ex + 88, ey + row_h + 58), empty);
    EXPECT_FALSE(empty == both.at(0, 0));
}

TEST(Chart, BarsByFrameAndGapsForZeros) {
    const colour bar{10, 100, 200};
    std::vector<double> values(11, 5.0);
    values[4] = 0;
    values[7] = 10;
    const image img = make_chart("t", {{"a", values, bar}, {"b", values, RED}});
    EXPECT_EQ(img.width, CHART_W);
    const int bottom = panel_top(0) + PANEL_H - 1; // the lowest row of bars
    for (std::size_t f = 0; f < values.size(); ++f) {
        const int x = PLOT_X + static_cast<int>((2 * f + 1) * PLOT_W / (2 * values.size()));
        EXPECT_EQ(img.at(x, bottom) == bar, values[f] > 0) << "frame " << f;
        // Frame 7's bar is the panel's full height, the others half of it.
        EXPECT_EQ(img.at(x, panel_top(0) + 1) == bar, f == 7) << "frame " << f;
        EXPECT_EQ(img.at(x, panel_top(0) + PANEL_H / 2 + 2) == bar, values[f] > 0) << "frame " << f;
    }
    EXPECT_EQ(img.at(PLOT_X + PLOT_W / 22, panel_top(1) + PANEL_H - 1), RED);
}

TEST(Chart, ManyFramesToAColumnShowTheirRange) {
    const colour bar{10, 100, 200};
    std::vector<double> values(PLOT_W * 3, 8.0);
    values[30] = 0; // in column 10
    const image img = make_chart("t", {{"a", values, bar}});
    const int bottom = panel_top(0) + PANEL_H - 1;
    EXPECT_EQ(img.at(PLOT_X + 9, bottom), bar);
    EXPECT_FALSE(img.at(PLOT_X + 10, bottom) == bar);          // the smallest, 0, has no bar
    EXPECT_FALSE(img.at(PLOT_X + 10, bottom) == img.at(0, 0)); // the largest is there, paler
}

} // namespace
} // namespace sorvel::tool
