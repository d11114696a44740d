// A description file (JSON Lines, desc_jsonl.h) read line by line, the one
// reader of the tool's mux and the plugin's sorvelmux: blank lines skipped,
// frames rising, each description one that reads back as one, no line past
// any description's length.
#ifndef SORVEL_TOOLS_DESC_FILE_H
#define SORVEL_TOOLS_DESC_FILE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "desc_jsonl.h"

namespace sorvel::tool {

class desc_file {
public:
    // Up to `size` bytes into `data`, 0 at the end; what it throws passes through.
    using read_fn = std::function<std::size_t(std::uint8_t *data, std::size_t size)>;

    // `name` begins each error ("d.jsonl:3: ...").
    desc_file(std::string name, read_fn read);

    // The next description: true with it in `rec`; false at the end, or
    // false with `error` set ("NAME:LINE: why") for a line that is not one.
    bool next(desc_record &rec, std::string &error);

    // "NAME:LINE: ", the line last read.
    std::string where() const;

private:
    bool read_line(std::string &line, std::string &error);

    std::string name_;
    read_fn read_;
    std::vector<std::uint8_t> chunk_;
    std::size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
    std::uint64_t line_no_ = 0;
    bool have_last_ = false;
    std::uint64_t last_ = 0;
};

} // namespace sorvel::tool

#endif
