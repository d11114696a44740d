// A preview's contact sheet: per frame its number and time, the main
// picture, the embedded picture beside it and the description as a table.
#ifndef SORVEL_TOOL_PICTURE_SHEET_H
#define SORVEL_TOOL_PICTURE_SHEET_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "picture/image.h"
#include "sei_builder.h"

namespace sorvel::tool {

struct sheet_cell {
    image picture;                  // scaled to its cell; empty when there is none
    int source_w = 0, source_h = 0; // the decoded picture's size
    std::string missing;            // what an empty cell says
};

struct sheet_row {
    std::uint64_t frame = 0;
    std::optional<double> pts; // seconds
    sheet_cell main, embedded;
    std::optional<builder::description> desc;
};

struct sheet_layout {
    int main_w = 320, main_h = 180; // the main picture's cell
    bool boxes = false;             // description rows drawn on the main picture
    std::string title;
};

// Rows top to bottom; an embedded cell is main_h high and as wide as its
// picture (main_h when no row has one).
image make_sheet(const std::vector<sheet_row> &rows, const sheet_layout &layout);

// The colour of the box of description row `i`.
colour box_colour(std::size_t i);

} // namespace sorvel::tool

#endif
