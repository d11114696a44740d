// info --plot: per-frame sizes as a chart in a PNG file.
#ifndef SORVEL_TOOL_PLOT_H
#define SORVEL_TOOL_PLOT_H

#include <memory>
#include <string>
#include <vector>

#include "io/output_file.h"

namespace sorvel::tool {

struct frame_series {
    std::vector<double> main_bytes, embedded_bytes, desc_rows; // one a frame
};

class plot_output {
public:
    // Opened before the input is read, so that a bad path fails at once.
    explicit plot_output(const std::string &path);
    void write(const std::string &title, const frame_series &series);

private:
    output_stream out_;
};

} // namespace sorvel::tool

#endif
