/*
 * Reads the access units of an H.264 or H.265 stream just far enough to tell each picture's slice
 * type, whether it is a key picture or resets the order, and its order count. read() walks the NAL
 * units, stores the parameter sets it meets by id, and stops at the first slice, whose header is
 * decoded through the PPS it names and the SPS that PPS names. Units must come in decode order,
 * because the order count of one picture is worked out from state left by earlier ones. A
 * parameter set that is cut short or out of range is dropped, and a slice that can't be resolved
 * leaves has_poc unset.
 */
#include "picture_type.h"

#include <algorithm>
#include <climits>

#include "annexb_reader.h"

namespace sorvel::tool {

// Bits of an RBSP read straight from the NAL unit, emulation prevention
// bytes skipped. Reading past the end fails the reader, not the caller.
class rbsp_bits {
public:
    rbsp_bits(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool ok() const { return ok_; }
    // bit_ is the number of bits of cur_ still unread, so a new byte is fetched only at 0. Past
    // the end this gives 0 and ok_ stays false for good, which lets callers read a run of fields
    // and check ok() once after it.
    unsigned bit() {
        if (bit_ == 0 && !next_byte()) return 0;
        --bit_;
        return (cur_ >> bit_) & 1U;
    }
    // Most significant bit first. A count above 32 pushes the early bits out of the result, which
    // is harmless for skip(), whose counts go up to 96.
    std::uint32_t read(int n) {
        std::uint32_t v = 0;
        while (n-- > 0) v = (v << 1) | bit();
        return v;
    }
    // Unsigned Exp-Golomb: n zeros, a one, then n more bits, giving 2^n - 1 plus those bits. 00101
    // has two zeros and the tail 01, so 3 + 1 = 4. More than 31 zeros fails the reader, which also
    // keeps the shift within 32 bits.
    std::uint32_t ue() {
        int zeros = 0;
        while (ok_ && bit() == 0) {
            if (++zeros > 31) ok_ = false;
        }
        if (!ok_) return 0;
        return ((1U << zeros) - 1) + read(zeros);
    }
    // Signed values alternate around zero: codes 1, 2, 3, 4 stand for 1, -1, 2, -2.
    std::int32_t se() {
        const std::uint32_t v = ue();
        return (v & 1U) != 0 ? static_cast<std::int32_t>((v + 1) / 2) : -static_cast<std::int32_t>(v / 2);
    }
    void skip(int n) { read(n); }

private:
    bool next_byte() {
        // In 00 00 03 the 03 is dropped and the zero count restarts, so the byte after it is taken
        // as data even if it is 03 too.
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

namespace {

char h264_type(std::uint32_t slice_type) {
    switch (slice_type % 5) {
    case 0: case 3: return 'P'; // P, SP
    case 1: return 'B';
    default: return 'I'; // I, SI
    }
}

char h265_type(std::uint32_t slice_type) { return slice_type == 0 ? 'B' : slice_type == 1 ? 'P' : 'I'; }

// Where an H.264 SPS does not bound reordering, the level's DPB does, in
// macroblocks (libavcodec's table).
int level_depth(int level, int mbs) {
    static constexpr int table[][2] = {{10, 396},    {11, 900},    {12, 2376},   {13, 2376},   {20, 2376},
                                       {21, 4752},   {22, 8100},   {30, 8100},   {31, 18000},  {32, 20480},
                                       {40, 32768},  {41, 32768},  {42, 34816},  {50, 110400}, {51, 184320},
                                       {52, 184320}};
    for (const auto &row : table) {
        // Frames that fit in the level's buffer: at level 40 a picture of 120 by 68 macroblocks is
        // 8160, and 32768 / 8160 gives 4. An unlisted level falls through to DEEPEST.
        if (row[0] == level && mbs > 0) return std::min(row[1] / mbs, picture_reader::DEEPEST);
    }
    return picture_reader::DEEPEST;
}

// The entry count is coded less one, and the closing 20 bits are four lengths of 5 bits. This must
// use up exactly the HRD's bits, or the reorder limit further on in the VUI is read from the wrong
// place.
void skip_hrd(rbsp_bits &b) {
    const std::uint32_t count = b.ue() + 1;
    b.skip(8); // bit_rate_scale, cpb_size_scale
    for (std::uint32_t i = 0; i < count && i < 32 && b.ok(); ++i) {
        b.ue();
        b.ue();
        b.bit();
    }
    b.skip(20);
}

void skip_scaling_list(rbsp_bits &b, int size) {
    std::int32_t last = 8, next = 8;
    for (int j = 0; j < size && b.ok(); ++j) {
        // Once next is 0 the list holds no more deltas, so the remaining rounds read nothing. With
        // last at 8, a first delta of -8 gives (8 - 8 + 256) % 256 = 0 and ends the list at once.
        // The sum is 64 bits wide because a delta can be near the 32-bit limits.
        if (next != 0) next = static_cast<std::int32_t>((last + std::int64_t{b.se()} + 256) % 256);
        last = next == 0 ? last : next;
    }
}

// H.265 profile_tier_level, to its end.
void skip_profile_tier_level(rbsp_bits &b, int sub_layers) {
    b.skip(96); // general_profile_space .. general_level_idc
    std::array<bool, 8> profile{}, level{};
    for (int i = 0; i < sub_layers; ++i) {
        profile[i] = b.bit() != 0;
        level[i] = b.bit() != 0;
    }
    // With any sub-layers present the flag pairs are padded to eight: for 2 sub-layers, 4 flag
    // bits and 12 of padding.
    if (sub_layers > 0) b.skip(2 * (8 - sub_layers));
    for (int i = 0; i < sub_layers; ++i) {
        if (profile[i]) b.skip(88);
        if (level[i]) b.skip(8);
    }
}

// The profiles whose SPS carries chroma format, bit depths and scaling lists. A wrong answer here
// shifts every field behind them.
bool high_profile(std::uint32_t p) {
    switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: return true;
    default: return false;
    }
}

} // namespace

// Fills a local record and stores it only at the end, so a bad SPS leaves the earlier one of the
// same id in force. Most fields are read just to get past them: their lengths vary, so none can be
// left out.
void picture_reader::learn_sps(const std::uint8_t *unit, std::size_t size) {
    const int header = nal_header_len(codec_);
    rbsp_bits b(unit + header, size - static_cast<std::size_t>(header));
    sps_info s;
    s.seen = true;
    std::uint32_t id = 0;
    if (codec_ == codec_id::h264) {
        const std::uint32_t profile = b.read(8);
        b.skip(8); // constraint flags
        const int level = static_cast<int>(b.read(8));
        id = b.ue();
        if (high_profile(profile)) {
            const std::uint32_t chroma = b.ue();
            // Separately coded planes put a 2-bit plane id into each slice header, which the slice
            // readers must step over.
            if (chroma == 3) s.separate_planes = b.bit() != 0;
            b.ue();
            b.ue();
            b.bit();
            if (b.bit() != 0) {
                // 4:4:4 has four more 8x8 lists than the other formats. The first six lists are
                // 4x4, hence 16 entries against 64.
                for (int i = 0; i < (chroma != 3 ? 8 : 12) && b.ok(); ++i) {
                    if (b.bit() != 0) skip_scaling_list(b, i < 6 ? 16 : 64);
                }
            }
        }
        s.frame_num_bits = static_cast<int>(b.ue()) + 4;
        s.poc_type = static_cast<int>(b.ue());
        if (s.poc_type == 0) {
            s.poc_lsb_bits = static_cast<int>(b.ue()) + 4;
        } else if (s.poc_type == 1) {
            s.delta_always_zero = b.bit() != 0;
            s.offset_non_ref = b.se();
            s.offset_top_bottom = b.se();
            s.cycle_len = static_cast<int>(b.ue());
            if (s.cycle_len > 255) return;
            for (int i = 0; i < s.cycle_len; ++i) {
                s.ref_offsets[static_cast<std::size_t>(i)] = b.se();
                s.cycle_delta += s.ref_offsets[static_cast<std::size_t>(i)];
            }
        }
        b.ue(); // max_num_ref_frames
        b.bit();
        const std::uint32_t width = b.ue() + 1;
        std::uint32_t height = b.ue() + 1;
        s.frame_mbs_only = b.bit() != 0;
        if (!s.frame_mbs_only) {
            b.bit();
            // Where field coding is allowed the height is coded in units of two macroblock rows,
            // and level_depth() needs whole frames.
            height *= 2;
        }
        b.bit();
        if (b.bit() != 0) {
            for (int i = 0; i < 4; ++i) b.ue();
        }
        bool restricted = false;
        if (b.bit() != 0) { // VUI
            if (b.bit() != 0 && b.read(8) == 255) b.skip(32);
            if (b.bit() != 0) b.bit();
            if (b.bit() != 0) {
                b.skip(4);
                if (b.bit() != 0) b.skip(24);
            }
            if (b.bit() != 0) {
                b.ue();
                b.ue();
            }
            if (b.bit() != 0) b.skip(65);
            const bool nal_hrd = b.bit() != 0;
            if (nal_hrd) skip_hrd(b);
            const bool vcl_hrd = b.bit() != 0;
            if (vcl_hrd) skip_hrd(b);
            if (nal_hrd || vcl_hrd) b.bit();
            b.bit();
            restricted = b.bit() != 0;
            if (restricted) {
                b.bit();
                for (int i = 0; i < 4; ++i) b.ue();
                // The stream's own reorder limit, which wins over the one estimated from the level
                // below.
                s.depth = static_cast<int>(std::min<std::uint32_t>(b.ue(), DEEPEST));
            }
        }
        if (!restricted) s.depth = level_depth(level, static_cast<int>(std::min<std::uint32_t>(width * height, 1U << 20)));
    } else {
        b.skip(4); // sps_video_parameter_set_id
        const int sub_layers = static_cast<int>(b.read(3));
        b.bit();
        skip_profile_tier_level(b, sub_layers);
        id = b.ue();
        if (b.ue() == 3) s.separate_planes = b.bit() != 0;
        b.ue();
        b.ue();
        if (b.bit() != 0) {
            for (int i = 0; i < 4; ++i) b.ue();
        }
        b.ue();
        b.ue();
        s.poc_lsb_bits = static_cast<int>(b.ue()) + 4;
        const bool each = b.bit() != 0;
        // Without per-layer values only one set is coded, for the highest layer, so the loop runs
        // once.
        for (int i = each ? 0 : sub_layers; i <= sub_layers; ++i) {
            b.ue();
            s.depth = static_cast<int>(std::min<std::uint32_t>(b.ue(), DEEPEST)); // the highest layer's last
            b.ue();
        }
    }
    // The limits of 16 bits also keep the later shifts by these widths in range. depth_ follows
    // the last SPS accepted, whatever its id.
    if (!b.ok() || id >= sps_.size() || s.poc_lsb_bits > 16 || s.frame_num_bits > 16) return;
    sps_[id] = s;
    depth_ = s.depth;
}

void picture_reader::learn_pps(const std::uint8_t *unit, std::size_t size) {
    const int header = nal_header_len(codec_);
    rbsp_bits b(unit + header, size - static_cast<std::size_t>(header));
    pps_info p;
    const std::uint32_t id = b.ue();
    const std::uint32_t sps = b.ue();
    if (codec_ == codec_id::h264) {
        b.bit(); // entropy_coding_mode_flag
        p.bottom_poc = b.bit() != 0;
    } else {
        p.dependent_slices = b.bit() != 0;
        p.output_flag = b.bit() != 0;
        p.extra_bits = static_cast<int>(b.read(3));
    }
    // The SPS named here need not have arrived yet: read_slice() checks its seen flag when the PPS
    // is used.
    if (!b.ok() || id >= pps_.size() || sps >= sps_.size()) return;
    p.sps = static_cast<int>(sps);
    pps_[id] = p;
}

// As libavcodec's parser counts: memory management operations aside.
void picture_reader::h264_poc(const sps_info &s, const pps_info &p, int type, int ref_idc, rbsp_bits &b,
                              picture_kind &k) {
    if (s.separate_planes) b.skip(2);
    const auto frame_num = static_cast<std::int32_t>(b.read(s.frame_num_bits));
    bool field = false;
    if (!s.frame_mbs_only && b.bit() != 0) {
        field = true;
        b.bit(); // bottom_field_flag
    }
    const bool idr = type == 5;
    if (idr) b.ue();
    std::int64_t top = 0, bottom = 0; // wide: any stream's offsets summed
    const std::int32_t max_frame_num = 1 << s.frame_num_bits;
    std::int32_t frame_num_offset = 0;
    if (s.poc_type != 0 && !idr) {
        // frame_num wraps at max_frame_num, so a value below the previous one means another full
        // round. The bound keeps the sum within 32 bits.
        frame_num_offset = prev_frame_num_ > frame_num && prev_frame_num_offset_ <= INT32_MAX - max_frame_num
                               ? prev_frame_num_offset_ + max_frame_num
                               : prev_frame_num_offset_;
    }
    if (s.poc_type == 0) {
        const auto lsb = static_cast<std::int32_t>(b.read(s.poc_lsb_bits));
        const std::int32_t delta_bottom = p.bottom_poc && !field ? b.se() : 0;
        if (idr) prev_msb_ = prev_lsb_ = 0;
        const std::int32_t max_lsb = 1 << s.poc_lsb_bits;
        std::int32_t msb = prev_msb_;
        // Only the low bits are sent, so a jump of half the range or more is taken as a wrap. With
        // 4 bits, a previous 14 and a new 2 differ by 12, at least 8, so msb grows by 16 and the
        // count is 18.
        if (lsb < prev_lsb_ && prev_lsb_ - lsb >= max_lsb / 2) {
            msb = prev_msb_ + max_lsb;
        } else if (lsb > prev_lsb_ && lsb - prev_lsb_ > max_lsb / 2) {
            msb = prev_msb_ - max_lsb;
        }
        top = msb + lsb;
        bottom = top + delta_bottom;
        // Only reference pictures move the base, so the next picture is not measured from one that
        // may have been lost or dropped.
        if (ref_idc != 0) {
            prev_msb_ = msb;
            prev_lsb_ = lsb;
        }
    } else if (s.poc_type == 1) {
        std::int32_t d0 = 0, d1 = 0;
        if (!s.delta_always_zero) {
            d0 = b.se();
            if (p.bottom_poc && !field) d1 = b.se();
        }
        std::int64_t abs_num = s.cycle_len != 0 ? std::int64_t{frame_num_offset} + frame_num : 0;
        if (ref_idc == 0 && abs_num > 0) --abs_num;
        std::int64_t expected = 0;
        if (abs_num > 0) {
            // Offsets repeat in cycles: for offsets 2 and 4 (cycle_delta 6) and abs_num 5, two
            // full cycles give 12 and the first offset of the third makes 14.
            const std::int64_t cycles = (abs_num - 1) / s.cycle_len, in_cycle = (abs_num - 1) % s.cycle_len;
            expected = cycles * s.cycle_delta;
            for (int i = 0; i <= in_cycle; ++i) expected += s.ref_offsets[static_cast<std::size_t>(i)];
        }
        if (ref_idc == 0) expected += s.offset_non_ref;
        top = expected + d0;
        bottom = top + s.offset_top_bottom + d1;
    } else {
        const std::int64_t twice = 2 * (std::int64_t{frame_num_offset} + frame_num);
        // Count follows decode order in steps of two; a non-reference picture sits one lower, so
        // frame_num 3 gives 6 or 5.
        top = idr ? 0 : ref_idc == 0 ? twice - 1 : twice;
        bottom = top;
    }
    prev_frame_num_ = frame_num;
    prev_frame_num_offset_ = frame_num_offset;
    if (!b.ok()) return;
    // A frame is ordered by whichever of its fields comes first.
    k.poc = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::min(top, bottom), INT32_MIN, INT32_MAX));
    k.has_poc = true;
}

void picture_reader::read_slice(const std::uint8_t *unit, std::size_t size, picture_kind &k) {
    const int header = nal_header_len(codec_);
    const int type = nal_type(codec_, unit[0]);
    rbsp_bits b(unit + header, size - static_cast<std::size_t>(header));
    if (codec_ == codec_id::h264) {
        b.ue(); // first_mb_in_slice
        const std::uint32_t t = b.ue();
        if (!b.ok() || t > 9) return;
        k.type = h264_type(t);
        const std::uint32_t pps = b.ue();
        // A negative sps marks an id for which no PPS was stored. The slice type is already set by
        // now, so it is given even when the count can't be.
        if (!b.ok() || pps >= pps_.size() || pps_[pps].sps < 0 || !sps_[static_cast<std::size_t>(pps_[pps].sps)].seen) return;
        const pps_info &p = pps_[pps];
        h264_poc(sps_[static_cast<std::size_t>(p.sps)], p, type, (unit[0] >> 5) & 3, b, k);
        return;
    }
    // The first slice segment of a picture, so no address and no
    // dependent_slice_segment_flag.
    if (b.bit() == 0) return;
    if (is_irap(codec_, type)) b.bit(); // no_output_of_prior_pics_flag
    const std::uint32_t pps = b.ue();
    if (!b.ok() || pps >= 64 || pps_[pps].sps < 0) return;
    const pps_info &p = pps_[pps];
    const sps_info &s = sps_[static_cast<std::size_t>(p.sps)];
    // These bits stand ahead of the slice type, so in H.265 even the type can't be read without
    // the PPS.
    b.skip(p.extra_bits); // slice_reserved_flag
    const std::uint32_t t = b.ue();
    if (!b.ok() || t > 2) return;
    k.type = h265_type(t);
    if (!s.seen) return;
    if (p.output_flag) b.bit();
    if (s.separate_planes) b.skip(2);
    std::int32_t poc = 0;
    const bool idr = type == 19 || type == 20; // IDR_W_RADL, IDR_N_LP
    if (!idr) {
        const auto lsb = static_cast<std::int32_t>(b.read(s.poc_lsb_bits));
        if (!b.ok()) return;
        const std::int32_t max_lsb = 1 << s.poc_lsb_bits;
        const std::int32_t prev_lsb = prev_tid0_ % max_lsb, prev_msb = prev_tid0_ - prev_lsb;
        std::int32_t msb = prev_msb;
        if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2) {
            msb = prev_msb + max_lsb;
        } else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2) {
            msb = prev_msb - max_lsb;
        }
        // A BLA picture starts a new sequence, so its count is the low bits alone.
        if (type >= 16 && type <= 18) msb = 0; // BLA
        poc = msb + lsb;
    }
    // The count the next picture's grows from: a temporal layer 0 picture
    // that is no RADL, RASL or sub-layer non-reference picture.
    const int tid = (unit[1] & 7) - 1;
    // Below 16 the even types are the non-reference ones: type 0 leaves the base alone, type 1
    // moves it. An IDR picture sets it to 0.
    if (tid == 0 && !(type >= 6 && type <= 9) && !(type < 16 && type % 2 == 0)) prev_tid0_ = poc;
    k.poc = poc;
    k.has_poc = true;
}

picture_kind picture_reader::read(const std::uint8_t *data, std::size_t size) {
    picture_kind k;
    nal_unit u;
    for (nal_unit_walk walk(data, size); walk.next(u);) {
        // Units with nothing behind the header are passed over, which keeps the size subtractions
        // in the readers from wrapping and unit[1] within the unit.
        if (u.size() <= static_cast<std::size_t>(nal_header_len(codec_))) continue;
        const std::uint8_t *unit = data + u.header;
        const int type = nal_type(codec_, unit[0]);
        if (is_sps(codec_, type)) learn_sps(unit, u.size());
        if (is_pps(codec_, type)) learn_pps(unit, u.size());
        if (is_vcl(codec_, type)) {
            k.key = is_irap(codec_, type);
            k.reset = resets_order(codec_, type);
            read_slice(unit, u.size(), k);
            // The first slice is enough for the picture, so parameter sets behind it in the same
            // access unit are not learned.
            break;
        }
    }
    return k;
}

} // namespace sorvel::tool
