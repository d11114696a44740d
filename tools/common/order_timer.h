// The embedded stream's times, without FFmpeg: as the tool's container
// outputs give them. Each unit is decoded at its carrier's decode time,
// running as many slots behind as the stream reorders (less the main
// stream's lead), and presented, in its own order by order count, at the
// decode time of its slot plus the main stream's lead. A unit waits until
// its slot is known: at most the reorder depth, or all of them ahead of the
// first SPS.
#ifndef SORVEL_TOOLS_ORDER_TIMER_H
#define SORVEL_TOOLS_ORDER_TIMER_H

#include <algorithm>
#include <cstdint>
#include <deque>
#include <set>
#include <utility>

#include "picture_type.h"

namespace sorvel::tool {

template <typename T> class order_timer {
public:
    // Units ahead of the first SPS wait for it; past this many the stream is
    // taken to reorder as deep as any may.
    static constexpr std::size_t MAX_WAITING = 600;

    explicit order_timer(codec_id codec) : reader_(codec) {}

    // The main stream's lead (pts - dts of its first unit with both).
    void set_offset(std::int64_t offset) { offset_ = offset; }
    std::size_t waiting() const { return pending_.size(); }
    // A unit in decode order with its carrier's decode time and duration (0:
    // none). emit(T, pts, dts, duration) gets each unit whose times are
    // known, in decode order.
    template <typename Emit>
    void push(T payload, const std::uint8_t *data, std::size_t size, std::int64_t dts, std::int64_t duration,
              Emit &&emit) {
        const picture_kind k = reader_.read(data, size);
        if (depth_ < 0) depth_ = reader_.reorder_depth();
        if (k.reset && depth_ >= 0) {
            // Everything before an IDR picture is presented before it.
            while (unplaced_ > 0) bump();
        }
        if (depth_ < 0 && pending_.size() >= MAX_WAITING) depth_ = picture_reader::DEEPEST;
        grid_.push_back(dts);
        pending_.push_back(unit{std::move(payload), k.poc, arrived_++, -1, duration});
        ++unplaced_;
        if (depth_ >= 0) {
            while (unplaced_ > static_cast<std::size_t>(depth_)) bump();
        }
        emit_ready(emit);
    }

    // The end of the stream, or a break in it: every unit waiting goes out,
    // and the timer starts over with the next unit.
    template <typename Emit> void finish(Emit &&emit) {
        if (depth_ < 0) depth_ = 0;
        finishing_ = true;
        while (unplaced_ > 0) bump();
        emit_ready(emit);
        // The parameter sets and the depth they say still hold.
        picture_reader reader = std::move(reader_);
        const int depth = depth_;
        const std::int64_t offset = offset_;
        *this = order_timer(reader.codec());
        reader_ = std::move(reader);
        depth_ = depth;
        offset_ = offset;
    }

private:
    struct unit {
        T payload;
        std::int32_t poc;
        std::uint64_t index; // decode order
        std::int64_t slot;   // presentation order, once known
        std::int64_t duration;
    };

    std::int64_t grid(std::uint64_t slot) const { return grid_[static_cast<std::size_t>(slot - grid_base_)]; }

    // The next presentation slot goes to the waiting unit first in
    // presentation order.
    void bump() {
        unit *first = nullptr;
        for (unit &u : pending_) {
            if (u.slot < 0 && (first == nullptr || u.poc < first->poc)) first = &u;
        }
        if (first == nullptr) return;
        first->slot = next_slot_++;
        held_.insert(first->slot);
        --unplaced_;
    }

    template <typename Emit> void emit_ready(Emit &&emit) {
        if (depth_ < 0) return;
        if (back_ < 0 && depth_ > 0 && step_ <= 0) {
            // One frame: the first unit's duration, else the first two times apart.
            if (!pending_.empty() && pending_.front().duration > 0) {
                step_ = pending_.front().duration;
            } else if (grid_base_ == 0 && grid_.size() > 1 && grid(1) > grid(0)) {
                step_ = grid(1) - grid(0);
            } else if (!finishing_) {
                return; // not known yet
            } else {
                step_ = 1;
            }
        }
        if (back_ < 0) {
            // Presentation later by the lead leaves that many fewer frames to go back.
            const std::int64_t covered = depth_ > 0 ? offset_ / step_ : 0;
            back_ = static_cast<int>(std::max<std::int64_t>(0, depth_ - covered));
        }
        const auto back = static_cast<std::uint64_t>(back_);
        while (!pending_.empty() && pending_.front().slot >= 0) {
            unit &u = pending_.front();
            const std::int64_t dts = u.index >= back ? grid(u.index - back)
                                                     : grid(0) - static_cast<std::int64_t>(back - u.index) * step_;
            emit(std::move(u.payload), grid(static_cast<std::uint64_t>(u.slot)) + offset_, dts, u.duration);
            held_.erase(u.slot);
            pending_.pop_front();
        }
        // The grid still needed: the decode slots of the units to come and
        // the slots the waiting ones hold or are still to get.
        const std::uint64_t next = pending_.empty() ? arrived_ : pending_.front().index;
        std::uint64_t keep = next >= back ? next - back : 0;
        const std::int64_t lowest = held_.empty() ? next_slot_ : *held_.begin();
        keep = std::min(keep, static_cast<std::uint64_t>(lowest));
        while (grid_base_ < keep) {
            grid_.pop_front();
            ++grid_base_;
        }
    }

    picture_reader reader_;
    int depth_ = -1; // -1: no SPS seen yet
    std::int64_t offset_ = 0;
    std::deque<unit> pending_;
    std::deque<std::int64_t> grid_; // decode times by slot, from grid_base_ on
    std::set<std::int64_t> held_;   // the slots of the units waiting
    std::uint64_t grid_base_ = 0, arrived_ = 0;
    std::int64_t next_slot_ = 0;
    std::size_t unplaced_ = 0;
    std::int64_t step_ = 0; // one frame, once known
    int back_ = -1;         // decode times run this many slots behind, once fixed
    bool finishing_ = false;
};

} // namespace sorvel::tool

#endif
