/*
 * Draws a series' main stream bytes, embedded stream bytes and description rows as one chart and
 * writes it as a PNG.
 */
#include "output/plot.h"

#include "av/loader.h"
#include "picture/chart.h"

namespace sorvel::tool {

namespace {

// Runs in the constructor's initializer list, so "-" is refused before out_ is opened.
const std::string &checked(const std::string &path) {
    if (path == "-") throw usage_error("--plot takes a file name: standard output carries the report");
    return path;
}

} // namespace

plot_output::plot_output(const std::string &path) : out_(checked(path)) {}

void plot_output::write(const std::string &title, const frame_series &series) {
    const av_module &m = require_module("--plot");
    const image chart = make_chart(title, {{"main stream bytes", series.main_bytes, {40, 110, 220}},
                                           {"embedded stream bytes", series.embedded_bytes, {230, 120, 20}},
                                           {"description rows", series.desc_rows, {30, 160, 60}}});
    // The whole image is encoded in memory first; nothing reaches out_ if encoding throws.
    const std::vector<std::uint8_t> png = m.encode_png(chart);
    out_.write(png.data(), png.size());
    out_.commit();
}

} // namespace sorvel::tool
