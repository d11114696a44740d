#include "picture_type.h"

#include "annexb_reader.h"

namespace sorvel::tool {

namespace {

// Bits of an RBSP read straight from the NAL unit, emulation prevention
// bytes skipped. Reading past the end fails the reader, not the caller.
class bits {
public:
    bits(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool ok() const { return ok_; }
    unsigned bit() {
        if (bit_ == 0 && !next_byte()) return 0;
        --bit_;
        return (cur_ >> bit_) & 1U;
    }
    std::uint32_t read(int n) {
        std::uint32_t v = 0;
        while (n-- > 0) v = (v << 1) | bit();
        return v;
    }
    std::uint32_t ue() {
        int zeros = 0;
        while (ok_ && bit() == 0) {
            if (++zeros > 31) ok_ = false;
        }
        if (!ok_) return 0;
        return ((1U << zeros) - 1) + read(zeros);
    }

private:
    bool next_byte() {
        if (pos_ < size_ && zeros_ >= 2 && data_[pos_] == 3) {
            ++pos_;
            zeros_ = 0;
        }
        if (pos_ >= size_) {
            ok_ = false;
            return false;
        }
        cur_ = data_[pos_++];
        zeros_ = cur_ == 0 ? zeros_ + 1 : 0;
        bit_ = 8;
        return true;
    }

    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    int zeros_ = 0;
    std::uint8_t cur_ = 0;
    int bit_ = 0;
    bool ok_ = true;
};

char h264_type(std::uint32_t slice_type) {
    switch (slice_type % 5) {
    case 0: case 3: return 'P'; // P, SP
    case 1: return 'B';
    default: return 'I'; // I, SI
    }
}

char h265_type(std::uint32_t slice_type) { return slice_type == 0 ? 'B' : slice_type == 1 ? 'P' : 'I'; }

} // namespace

void picture_reader::learn_pps(const std::uint8_t *unit, std::size_t size) {
    bits b(unit + 2, size - 2);
    const std::uint32_t id = b.ue();
    b.ue(); // pps_seq_parameter_set_id
    b.bit(); // dependent_slice_segments_enabled_flag
    b.bit(); // output_flag_present_flag
    const auto extra = static_cast<std::int8_t>(b.read(3));
    if (b.ok() && id < extra_bits_.size()) extra_bits_[id] = extra;
}

char picture_reader::slice_type(const std::uint8_t *unit, std::size_t size) const {
    const int header = nal_header_len(codec_);
    bits b(unit + header, size - static_cast<std::size_t>(header));
    if (codec_ == codec_id::h264) {
        b.ue(); // first_mb_in_slice
        const std::uint32_t t = b.ue();
        return b.ok() && t <= 9 ? h264_type(t) : '?';
    }
    // The first slice segment of a picture, so no address and no
    // dependent_slice_segment_flag.
    if (b.bit() == 0) return '?';
    if (is_irap(codec_, nal_type(codec_, unit[0]))) b.bit(); // no_output_of_prior_pics_flag
    const std::uint32_t pps = b.ue();
    if (!b.ok() || pps >= extra_bits_.size() || extra_bits_[pps] < 0) return '?';
    b.read(extra_bits_[pps]); // slice_reserved_flag
    const std::uint32_t t = b.ue();
    return b.ok() && t <= 2 ? h265_type(t) : '?';
}

picture_kind picture_reader::read(const std::uint8_t *data, std::size_t size) {
    picture_kind k;
    nal_unit u;
    for (nal_unit_walk walk(data, size); walk.next(u);) {
        if (u.size() <= static_cast<std::size_t>(nal_header_len(codec_))) continue;
        const std::uint8_t *unit = data + u.header;
        const int type = nal_type(codec_, unit[0]);
        if (codec_ == codec_id::h265 && is_pps(codec_, type)) learn_pps(unit, u.size());
        if (is_vcl(codec_, type)) {
            k.key = is_irap(codec_, type);
            k.type = slice_type(unit, u.size());
            break;
        }
    }
    return k;
}

} // namespace sorvel::tool
