// Per-frame descriptions as JSON Lines, one object per line:
//   {"frame":3,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[[1,2,3,4]]}
// Rows hold four values (0 to 65535), six when desc_ext is not 0 (the last
// two 0 to 255); at most 255 rows. Frames of an input with timestamps also
// have "pts" and "dts", in seconds, after "frame".
#ifndef SORVEL_TOOLS_DESC_JSONL_H
#define SORVEL_TOOLS_DESC_JSONL_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sei_builder.h"
#include "sorvel.h"

namespace sorvel::tool {

struct desc_record {
    std::uint64_t frame = 0;
    builder::description desc;
    std::optional<double> pts = std::nullopt, dts = std::nullopt; // seconds; written after "frame"
};

// One line, without its line end.
std::string format_desc_line(const desc_record &rec);
// The same line appended to `s`.
void append_desc_line(std::string &s, const desc_record &rec);

// Parses one line (a trailing "\r" is allowed). On failure returns false and
// says why in `error`; `out` is then unspecified.
bool parse_desc_line(std::string_view line, desc_record &out, std::string &error);

// The description of slot 1 of a result, if the frame carried one: any of
// channel_num, desc_ext, desc_param or desc_count not 0. A description whose
// four header bytes are all 0 cannot be told from none.
bool desc_from_out(const sorvel_out &out, builder::description &desc);

// Whether `desc` survives the trip: false for one that reads back as none.
bool desc_is_visible(const builder::description &desc);

} // namespace sorvel::tool

#endif
