// Raw Annex B outputs: the access units' bytes, nothing else.
#ifndef SORVEL_TOOL_OUTPUT_RAW_SINK_H
#define SORVEL_TOOL_OUTPUT_RAW_SINK_H

#include "io.h"
#include "output/sink.h"

namespace sorvel::tool {

class raw_sink final : public au_sink {
public:
    explicit raw_sink(const std::string &path) : out_(path) {}
    void write(const std::uint8_t *data, std::size_t size, const au_time &) override { out_.write(data, size); }
    void flush() override { out_.flush(); }
    void commit() override { out_.commit(); }
    const std::string &name() const override { return out_.name(); }
    std::uint64_t bytes_written() const override { return out_.bytes_written(); }

private:
    output_stream out_;
};

} // namespace sorvel::tool

#endif
