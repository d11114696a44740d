#include "output/timing.h"

#include <climits>

#include "av/loader.h"
#include "output/sink.h"
#include "run/progress.h"
#include "tool_error.h"

namespace sorvel::tool {

namespace {

// A count of digits, with a decimal fraction of up to six digits: value *
// 10^decimals.
bool parse_decimal(const std::string &text, std::int64_t &value, int &decimals) {
    value = 0;
    decimals = -1;
    bool digits = false;
    for (const char c : text) {
        if (c == '.' && decimals < 0) {
            decimals = 0;
        } else if (c >= '0' && c <= '9' && value < INT32_MAX && decimals < 6) {
            value = value * 10 + (c - '0');
            digits = true;
            if (decimals >= 0) ++decimals;
        } else {
            return false;
        }
    }
    if (decimals < 0) decimals = 0;
    return digits && value <= INT32_MAX;
}

std::int64_t gcd(std::int64_t a, std::int64_t b) { return b == 0 ? a : gcd(b, a % b); }

} // namespace

std::optional<rational> parse_frame_rate(const std::string &text) {
    const std::size_t slash = text.find('/');
    std::int64_t num = 0, den = 1;
    int num_dec = 0, den_dec = 0;
    if (!parse_decimal(text.substr(0, slash), num, num_dec)) return std::nullopt;
    if (slash != std::string::npos && (!parse_decimal(text.substr(slash + 1), den, den_dec) || den_dec != 0)) {
        return std::nullopt;
    }
    for (int k = 0; k < num_dec; ++k) den *= 10;
    if (num <= 0 || den <= 0 || den > INT32_MAX) return std::nullopt;
    const std::int64_t g = gcd(num, den);
    return rational{static_cast<int>(num / g), static_cast<int>(den / g)};
}

output_clock::output_clock(const stream_params &input, const std::optional<rational> &frame_rate, bool quiet)
    : params_(input), from_index_(!input.timed) {
    if (from_index_) {
        const rational rate = frame_rate.value_or(DEFAULT_FRAME_RATE);
        params_.frame_rate = rate;
        params_.time_base = rational{rate.den, rate.num}; // one tick a frame
        params_.timed = true;
    } else if (frame_rate && !quiet) {
        message("sorvel: warning: --framerate: the input has timestamps of its own; they stay");
    }
}

au_time output_clock::main(const au_time &in, std::uint64_t index) const {
    if (!from_index_) return in;
    return au_time{NO_TIME, static_cast<std::int64_t>(index), 1, in.key};
}

paired_outputs::paired_outputs(au_sink *main, au_sink *embedded, codec_id codec) : main_(main), embedded_(embedded) {
    if ((main == nullptr || !main->timed()) && (embedded == nullptr || !embedded->timed())) return;
    const av_module &m = require_module("container outputs");
    main_timer_ = m.make_timer(codec);
    if (embedded != nullptr && embedded->timed()) embedded_timer_ = m.make_timer(codec);
}

void paired_outputs::write(const std::uint8_t *main, std::size_t main_size, const std::uint8_t *embedded,
                           std::size_t embedded_size, const au_time &main_time) {
    // Carried in this main unit, or the next one when this has none. The
    // caller's bytes are borrowed while this main unit is timed (an input
    // with its own times hands it out at once, and the embedded unit with
    // it); only a unit still waiting after that is copied.
    struct forget {
        carried_view &v;
        ~forget() { v = {}; } // a failed write leaves nothing borrowed behind
    } borrowed{current_};
    if (embedded_ != nullptr && embedded_size > 0) {
        if (embedded_->timed()) {
            current_ = {embedded, embedded_size};
        } else {
            embedded_->write(embedded, embedded_size, main_time);
        }
    }
    if (main_size > 0) {
        if (main_ != nullptr && !main_->timed()) main_->write(main, main_size, main_time);
        ++main_in_;
        if (main_timer_) {
            main_timer_->push(main, main_size, main_time,
                              [this](const std::uint8_t *d, std::size_t n, const au_time &t) { main_out(d, n, t); });
        }
    }
    if (current_.data != nullptr) {
        const std::uint64_t carrier = main_size > 0 ? main_in_ - 1 : main_in_;
        waiting_.push_back({carrier, std::vector<std::uint8_t>(current_.data, current_.data + current_.size)});
    }
}

void paired_outputs::main_out(const std::uint8_t *data, std::size_t size, const au_time &time) {
    if (main_ != nullptr && main_->timed()) main_->write(data, size, time);
    if (on_main_time) on_main_time(main_done_, time);
    last_main_ = time;
    release(main_done_++, time);
}

// Embedded units carried up to main unit `upto` are decoded at its decode
// time and presented, in their own order, at the main stream's presentation
// times: decode times plus its lead.
void paired_outputs::release(std::uint64_t upto, const au_time &carrier_time) {
    const auto push = [&](const std::uint8_t *data, std::size_t size) {
        if (!offset_set_) {
            const std::int64_t lead = main_timer_->lead();
            embedded_timer_->set_offset(lead == NO_TIME ? 0 : lead);
            offset_set_ = true;
        }
        embedded_timer_->push(
            data, size, au_time{NO_TIME, carrier_time.dts, carrier_time.duration},
            [this](const std::uint8_t *d, std::size_t n, const au_time &t) { embedded_->write(d, n, t); });
    };
    while (!waiting_.empty() && waiting_.front().carrier <= upto) {
        const carried &c = waiting_.front();
        push(c.data.data(), c.data.size());
        waiting_.pop_front();
    }
    // The unit the main unit being written carries, behind every older one.
    if (current_.data != nullptr && main_in_ > 0 && main_in_ - 1 <= upto) {
        const carried_view c = current_;
        current_ = {};
        push(c.data, c.size);
    }
}

void paired_outputs::drain() {
    if (!main_timer_) return;
    main_timer_->finish([this](const std::uint8_t *d, std::size_t n, const au_time &t) { main_out(d, n, t); });
    // Units behind the last main unit (none in a stream split gives): its times.
    release(UINT64_MAX, last_main_);
    if (embedded_timer_) {
        embedded_timer_->finish(
            [this](const std::uint8_t *d, std::size_t n, const au_time &t) { embedded_->write(d, n, t); });
    }
}

} // namespace sorvel::tool
