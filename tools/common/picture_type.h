// What a picture is, from its access unit's first slice: I, P or B, as
// ffprobe's pict_type says, whether it is a key frame of the bitstream
// (IDR; IRAP), and its picture order count, as libavcodec counts it. The
// slice header is read as far as the order count; what it depends on (the
// parameter sets, the order counts before) the reader keeps.
#ifndef SORVEL_TOOLS_PICTURE_TYPE_H
#define SORVEL_TOOLS_PICTURE_TYPE_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "codec.h"

namespace sorvel::tool {

class rbsp_bits;

struct picture_kind {
    char type = '?'; // 'I', 'P', 'B'; '?' without a slice, or one cut short
    bool key = false; // an IDR (H.264) or IRAP (H.265) picture
    bool reset = false; // the order count starts again here (resets_order)
    bool has_poc = false; // false: no slice, one cut short, or an unknown parameter set
    std::int32_t poc = 0; // the smaller of a frame's two field counts (H.264)
};

class picture_reader {
public:
    // A DPB of 16 pictures, one of them the current.
    static constexpr int DEEPEST = 15;

    explicit picture_reader(codec_id codec) : codec_(codec) {}
    // One access unit in Annex B, in decode order: its parameter sets are
    // learnt, then its first slice read.
    picture_kind read(const std::uint8_t *data, std::size_t size);
    // How many pictures may follow one in decode order and precede it in
    // presentation order, by the last SPS read (max_num_reorder_frames,
    // sps_max_num_reorder_pics; from the level where an H.264 SPS does not
    // say, as libavcodec does); -1 before any SPS.
    int reorder_depth() const { return depth_; }
    codec_id codec() const { return codec_; }

    struct sps_info {
        bool seen = false;
        bool separate_planes = false;
        bool frame_mbs_only = true;
        int frame_num_bits = 0;
        int poc_type = 0; // H.264
        int poc_lsb_bits = 0;
        bool delta_always_zero = false;
        std::int32_t offset_non_ref = 0, offset_top_bottom = 0;
        std::int64_t cycle_delta = 0; // the sum of offset_for_ref_frame
        std::array<std::int32_t, 256> ref_offsets{};
        int cycle_len = 0;
        int depth = DEEPEST;
    };
    struct pps_info {
        int sps = -1; // -1: not seen
        bool bottom_poc = false; // H.264 bottom_field_pic_order_in_frame_present_flag
        bool output_flag = false; // H.265
        bool dependent_slices = false;
        int extra_bits = 0;
    };

private:
    void learn_sps(const std::uint8_t *unit, std::size_t size);
    void learn_pps(const std::uint8_t *unit, std::size_t size);
    void read_slice(const std::uint8_t *unit, std::size_t size, picture_kind &k);
    void h264_poc(const sps_info &s, const pps_info &p, int type, int ref_idc, rbsp_bits &b, picture_kind &k);

    codec_id codec_;
    std::array<sps_info, 32> sps_{};
    std::array<pps_info, 256> pps_{};
    int depth_ = -1;
    // The counts the next picture's depends on.
    std::int32_t prev_msb_ = 0, prev_lsb_ = 0; // H.264 type 0
    std::int32_t prev_frame_num_ = 0, prev_frame_num_offset_ = 0; // H.264 types 1, 2
    std::int32_t prev_tid0_ = 0; // H.265
};

} // namespace sorvel::tool

#endif
