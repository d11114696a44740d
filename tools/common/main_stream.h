// The main stream as the tools give it: the access unit less the carriage
// units, in every layout. The library drops every SEI unit of a frame that
// an SEI unit leads (its callers rely on that); behind a delimiter it
// already keeps them. The tool, the GStreamer plugin and the tests share
// this one rule; the Python package follows the same table of cases
// (tests/data/main_stream.json).
#ifndef SORVEL_TOOLS_MAIN_STREAM_H
#define SORVEL_TOOLS_MAIN_STREAM_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec.h"
#include "sorvel.h"

namespace sorvel::tool {

// An SEI unit (`unit` at its NAL header, `size` bytes to the next start
// code's zeros) whose first message has payload type 250 to 255: the
// library reads it as carriage, and it leaves the main stream. Read as the
// library reads it, stop byte trimmed.
bool reads_as_carriage(codec_id codec, const std::uint8_t *unit, std::size_t size);

// An SEI unit whose first message is of another type but which holds a
// message of type 250 to 255 later: the library reads it no further, so it
// stays in the main stream, unread.
bool holds_carriage_behind_other(codec_id codec, const std::uint8_t *unit, std::size_t size);

// What warns of such a unit, once a run, in the tool and the plugin.
extern const char *const MIXED_UNIT_WARNING;

// A part of an access unit, as offsets.
struct au_piece {
    std::size_t offset = 0, size = 0;
};

struct main_view {
    const std::uint8_t *data = nullptr;
    std::size_t size = 0;
    // The same bytes as parts of the access unit, in order, for a caller
    // that can pass them on without a copy; null where the units were not
    // walked. Valid until the next call.
    const std::vector<au_piece> *pieces = nullptr;
    // This frame holds the run's first unit of holds_carriage_behind_other
    // in the units the library walks: warn once.
    bool warn_mixed = false;
};

class main_stream {
public:
    // strip_sei: the library's main stream exactly.
    explicit main_stream(bool strip_sei = false) : strip_(strip_sei) {}

    // The main stream of access unit `au` (Annex B), given the library's
    // result `out` for it. Points into the library's buffer (valid as it
    // is), into `au`, or into this object's buffer (until the next call).
    main_view take(codec_id codec, const std::uint8_t *au, std::size_t size, const sorvel_out &out);

    bool strip_sei() const { return strip_; }

private:
    bool strip_;
    bool warned_ = false;
    std::vector<std::uint8_t> joined_; // kept units that the carriage stood between
    std::vector<au_piece> pieces_;
    main_view with_pieces(main_view v, const std::uint8_t *au);
};

} // namespace sorvel::tool

#endif
