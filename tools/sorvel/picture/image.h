// Pictures the tool draws (preview sheets, charts): 8-bit RGB, rows top to
// bottom, no padding; what the libavformat module scales into and encodes
// as PNG.
#ifndef SORVEL_TOOL_PICTURE_IMAGE_H
#define SORVEL_TOOL_PICTURE_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvel::tool {

struct colour {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const colour &o) const { return r == o.r && g == o.g && b == o.b; }
};

struct image {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb; // width * height * 3

    image() = default;
    image(int w, int h, colour fill = {}) : width(w), height(h), rgb(static_cast<std::size_t>(w) * h * 3) {
        for (std::size_t i = 0; i < rgb.size(); i += 3) {
            rgb[i] = fill.r;
            rgb[i + 1] = fill.g;
            rgb[i + 2] = fill.b;
        }
    }
    bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
    colour at(int x, int y) const {
        const std::uint8_t *p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
    void set(int x, int y, colour c) {
        if (!inside(x, y)) return;
        std::uint8_t *p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
};

} // namespace sorvel::tool

#endif
