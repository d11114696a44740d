// Per-frame values as stacked bar panels over one frame axis: `info
// --plot`'s chart, where a frame without data shows as a gap.
#ifndef SORVEL_TOOL_PICTURE_CHART_H
#define SORVEL_TOOL_PICTURE_CHART_H

#include <string>
#include <vector>

#include "picture/image.h"

namespace sorvel::tool {

struct chart_panel {
    std::string name;
    std::vector<double> values; // one a frame, 0 or more
    colour bar;
};

// The plot area: frame i of n owns columns i * PLOT_W / n up to (i + 1) *
// PLOT_W / n, its bar all of them but the last when they are four or more;
// past PLOT_W frames a column shows the largest of its frames in a paler
// colour and the smallest in `bar`. A frame of value 0 has no bar.
constexpr int CHART_W = 800, PLOT_X = 80, PLOT_W = 704, PANEL_H = 120;

image make_chart(const std::string &title, const std::vector<chart_panel> &panels);

// Top row of panel `i`'s plot area.
int panel_top(std::size_t i);

} // namespace sorvel::tool

#endif
