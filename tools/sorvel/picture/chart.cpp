/*
 * Paints a bar chart from the top down: the title, one plot per panel, then a shared frame axis.
 * Panel positions, image height and the axis label all derive from panel_top, so they stay in step
 * when a spacing constant changes. The first panel sets the frame count, and each later one must
 * hold at least as many values because it is read with the same indexes. With no frames, the title
 * and axis label are still drawn, without bars or ticks.
 */
#include "picture/chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "picture/draw.h"

namespace sorvel::tool {

namespace {

constexpr int PAD = 8;
constexpr int TITLE_H = PAD + GLYPH_H + PAD;
constexpr int PANEL_GAP = GLYPH_H + 12; // the ticks of the panel above, this one's name
constexpr int AXIS_H = 6 + 2 * GLYPH_H + PAD;
constexpr colour BACKGROUND{255, 255, 255}, TEXT{20, 20, 20}, AXIS{90, 90, 90}, GRID{225, 225, 225};

std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

colour paler(colour c) {
    const auto mix = [](std::uint8_t v) { return static_cast<std::uint8_t>((v + 2 * 255) / 3); };
    return {mix(c.r), mix(c.g), mix(c.b)};
}

// Frame ticks 1, 2 or 5 times a power of ten apart, at most ten of them.
std::size_t tick_step(std::size_t frames) {
    // The division truncates and the first step that passes wins: for 250 frames the quotients run
    // 250, 125, 50, 25, 12, 5, so the step is 50.
    for (std::size_t p = 1;; p *= 10) {
        for (const std::size_t m : {1, 2, 5}) {
            if (frames / (m * p) <= 10) return m * p;
        }
    }
}

} // namespace

int panel_top(std::size_t i) { return TITLE_H + static_cast<int>(i) * (PANEL_GAP + PANEL_H) + PANEL_GAP; }

image make_chart(const std::string &title, const std::vector<chart_panel> &panels) {
    // The top of a panel one past the last, less its gap, is the last zero line: one panel gives
    // 193 - 23 + 36 = 206 rows.
    const int height = panel_top(panels.size()) - PANEL_GAP + AXIS_H;
    image img(CHART_W, height, BACKGROUND);
    draw_text(img, PLOT_X, PAD, title, TEXT);
    const std::size_t n = panels.empty() ? 0 : panels.front().values.size();
    // Divides by n, so call it only where n is above 0.
    const auto column_x = [n](double frame) {
        return PLOT_X + static_cast<int>(std::floor(frame * PLOT_W / static_cast<double>(n)));
    };

    for (std::size_t p = 0; p < panels.size(); ++p) {
        const chart_panel &panel = panels[p];
        const int top = panel_top(p), bottom = top + PANEL_H; // bottom: the zero line
        double max = 0, total = 0;
        for (const double v : panel.values) {
            max = std::max(max, v);
            total += v;
        }
        draw_text(img, PLOT_X, top - GLYPH_H - 2,
                  panel.name + " (max " + number(max) + ", total " + number(total) + ")", TEXT);
        fill_rect(img, PLOT_X, top, PLOT_W, 1, GRID);
        const std::string top_label = number(max);
        draw_text(img, PLOT_X - 6 - text_width(top_label), top, top_label, AXIS);
        draw_text(img, PLOT_X - 6 - text_width("0"), bottom - GLYPH_H + 2, "0", AXIS);
        const auto bar_h = [&](double v) {
            // Stopping at PANEL_H - 1 keeps the tallest bar just under the grid line; the max test
            // avoids 0 / 0 in an all-zero panel.
            return max > 0 ? static_cast<int>(std::lround(v / max * (PANEL_H - 1))) : 0;
        };
        for (int c = 0; c < PLOT_W && n > 0; ++c) {
            // The frames column c shows.
            const std::size_t lo = static_cast<std::size_t>(c) * n / PLOT_W;
            // With fewer frames than columns the span can come out empty; lo + 1 makes
            // neighbouring columns repeat one frame.
            const std::size_t hi = std::max(lo + 1, static_cast<std::size_t>(c + 1) * n / PLOT_W);
            double most = 0, least = panel.values[lo];
            for (std::size_t f = lo; f < hi && f < n; ++f) {
                most = std::max(most, panel.values[f]);
                least = std::min(least, panel.values[f]);
            }
            // Bars four columns wide or more stand apart.
            if (n * 4 <= PLOT_W && static_cast<std::size_t>(c + 1) * n / PLOT_W > lo) continue;
            // A column holding a single frame has hm equal to hl, so no paler part is drawn.
            const int x = PLOT_X + c, hm = bar_h(most), hl = bar_h(least);
            if (hm > hl) fill_rect(img, x, bottom - hm, 1, hm - hl, paler(panel.bar));
            if (hl > 0) fill_rect(img, x, bottom - hl, 1, hl, panel.bar);
        }
        fill_rect(img, PLOT_X - 1, top, 1, PANEL_H + 1, AXIS);
        fill_rect(img, PLOT_X - 1, bottom, PLOT_W + 1, 1, AXIS);
        if (n == 0) continue;
        const std::size_t step = tick_step(n);
        for (std::size_t f = 0; f < n; f += step) {
            // The middle of the frame's columns: frame 10 of 100 runs from x 150 to 157, so its
            // tick stands at 153.
            const int x = (column_x(static_cast<double>(f)) + column_x(static_cast<double>(f + 1))) / 2;
            fill_rect(img, x, bottom + 1, 1, 3, AXIS);
            if (p + 1 == panels.size()) {
                const std::string label = std::to_string(f);
                draw_text(img, x - text_width(label) / 2, bottom + 6, label, AXIS);
            }
        }
    }
    const int axis_y = panel_top(panels.size()) - PANEL_GAP + 6 + GLYPH_H;
    const std::string label = "frame (" + std::to_string(n) + " in all)";
    draw_text(img, PLOT_X + (PLOT_W - text_width(label)) / 2, axis_y, label, TEXT);
    return img;
}

} // namespace sorvel::tool
