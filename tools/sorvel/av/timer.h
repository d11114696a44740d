// The au_timer (endpoints.h) that output/timing.h's paired_outputs takes:
// presentation times from the pictures' order, decode times from the
// presentation times, with libavcodec's parser (order counts) and decoder
// (the SPS's reorder depth). Built into the libavformat module.
#ifndef SORVEL_TOOL_OUTPUT_STREAM_TIMER_H
#define SORVEL_TOOL_OUTPUT_STREAM_TIMER_H

#include <cstdint>
#include <deque>
#include <set>
#include <vector>

#include "av/parser.h"
#include "endpoints.h"

namespace sorvel::tool {

// Completes the times of one stream's access units, in decode order.
class stream_timer final : public au_timer {
public:
    explicit stream_timer(codec_id codec);
    stream_timer(const stream_timer &) = delete;
    stream_timer &operator=(const stream_timer &) = delete;

    // Presentation times made from the pictures' order are the decode times
    // of their slots plus this (the embedded stream: the main stream's lead).
    void set_offset(std::int64_t offset) override { offset_ = offset; }
    // An access unit in decode order with what the input says of its times.
    // Units whose times are complete go to `emit` in decode order, this one
    // perhaps among them; one that waits is copied.
    void push(const std::uint8_t *data, std::size_t size, const au_time &time, const emit_fn &emit) override;
    // The end of the stream: every unit still waiting goes out.
    void finish(const emit_fn &emit) override;
    // pts - dts of the first unit out; NO_TIME before.
    std::int64_t lead() const override { return lead_; }

private:
    enum class mode { unknown, given, from_order, from_pts };
    struct unit {
        std::vector<std::uint8_t> data;
        au_time time;
        int poc = 0;
        std::int8_t key = 0;     // the parser's key frame verdict, handed on (au_time::parsed_key)
        std::uint64_t index = 0; // in decode order
        std::int64_t slot = -1;  // in presentation order, once known
    };

    bool parse(const std::uint8_t *data, std::size_t size, unit &u);
    int reorder_depth(const std::uint8_t *data, std::size_t size) const;
    std::size_t unplaced() const;
    void bump();
    std::int64_t grid(std::uint64_t slot) const;
    void emit_ready(const emit_fn &emit);
    void out(const std::uint8_t *data, std::size_t size, au_time time, const emit_fn &emit);

    codec_id codec_;
    mode mode_ = mode::unknown;
    au_parser parser_;
    int depth_ = -1; // -1: no SPS seen yet
    std::int64_t offset_ = 0;
    std::deque<unit> pending_;                 // decode order, not yet out
    std::deque<std::int64_t> grid_;            // times by slot, from grid_base_ on (see emit_ready)
    std::multiset<std::int64_t> unplaced_pts_; // from_pts: presentation times without a slot
    std::set<std::int64_t> held_;              // from_order: the slots of the units waiting
    std::uint64_t grid_base_ = 0, arrived_ = 0;
    std::int64_t next_slot_ = 0;
    std::int64_t step_ = 0; // one frame in time-base units, once known
    int back_ = -1;         // decode times run this many slots behind, once fixed
    bool finishing_ = false;
    std::int64_t lead_ = NO_TIME;
};

} // namespace sorvel::tool

#endif
