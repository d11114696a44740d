// Raw Annex B outputs: the access units' bytes, nothing else.
#ifndef SORVEL_TOOL_OUTPUT_RAW_SINK_H
#define SORVEL_TOOL_OUTPUT_RAW_SINK_H

#include "io/output_file.h"
#include "output/sink.h"

namespace sorvel::tool {

class raw_sink final : public au_sink {
public:
    // each_unit: every access unit written out as it comes, for a reader
    // that follows the output (a live input).
    raw_sink(const std::string &path, placement where, bool each_unit) : out_(path, where), each_unit_(each_unit) {}
    void write(const std::uint8_t *data, std::size_t size, const au_time &) override {
        out_.write(data, size);
        if (each_unit_) out_.flush();
    }
    void flush() override { out_.flush(); }
    void finish() override { out_.flush(); }
    void commit() override { out_.commit(); }
    const std::string &name() const override { return out_.name(); }
    std::uint64_t bytes_written() const override { return out_.bytes_written(); }

private:
    output_stream out_;
    bool each_unit_;
};

} // namespace sorvel::tool

#endif
