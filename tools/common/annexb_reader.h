// Annex B byte streams cut into NAL units and access units. Streaming: the
// splitter holds one access unit plus the unit being read, never the stream.
#ifndef SORVEL_TOOLS_ANNEXB_READER_H
#define SORVEL_TOOLS_ANNEXB_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "codec.h"

namespace sorvel::tool {

using bytes = std::vector<std::uint8_t>;

// One NAL unit inside a buffer, as offsets. Zero bytes that run into the next
// start code belong to that start code, so `end` stops before them.
struct nal_unit {
    std::size_t start = 0;  // first zero byte of the start code
    std::size_t header = 0; // first byte after the 0x01
    std::size_t end = 0;    // one past the unit's last byte
    std::size_t start_code_len() const { return header - start; }
    std::size_t size() const { return end - header; }
};

// Index of the 0x01 of the first start code at or after `pos` whose zeros
// lie at or after `floor` (the byte after the previous start code), or
// `size`; *run_start gets the first of those zeros.
std::size_t find_start_code(const std::uint8_t *data, std::size_t pos, std::size_t size, std::size_t floor,
                            std::size_t *run_start);

// Every NAL unit of data[0, size). Bytes ahead of the first start code are not
// part of any unit. Zero bytes at the very end stay with the last unit.
std::vector<nal_unit> find_nal_units(const std::uint8_t *data, std::size_t size);

// The same units one at a time, without a list: a walk may stop early, and
// it allocates nothing.
class nal_unit_walk {
public:
    nal_unit_walk(const std::uint8_t *data, std::size_t size);
    // The next unit into `u`; false after the last.
    bool next(nal_unit &u);
    // The next unit's header offset (== size for an empty last unit) without
    // taking it: next() reads the unit to its end, which a walk that stops
    // at a slice need not.
    bool peek(std::size_t &header) const {
        header = one_ + 1;
        return one_ < size_;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t one_;   // the 0x01 of the next unit's start code, or size_
    std::size_t start_; // the first zero of that start code
};

// Non-VCL types that may come ahead of a picture's slices, so that after a
// picture the first of them opens the next access unit (in H.264 only when the
// slice that follows begins a new picture: they may also sit between slices).
bool opens_access_unit(codec_id codec, int type);

// True when the first NAL unit headers of data[0, size) break rules of `codec`
// that every one of them keeps when read as the other codec: the stream is
// then almost surely of the other codec. Real streams break none of their own
// codec's header rules (forbidden bit, unspecified and reserved types,
// nal_ref_idc where H.264 fixes it, a zero H.265 temporal id plus one).
bool headers_suggest_other_codec(const std::uint8_t *data, std::size_t size, codec_id codec);

// The codec whose header rules the first NAL unit headers of data[0, size)
// keep while breaking the other's; nothing when they keep both (or break
// both, or there are none).
std::optional<codec_id> detect_codec(const std::uint8_t *data, std::size_t size);

// Whether data[0, size) opens as an Annex B stream: a start code first (zero
// bytes, then 01), then a NAL unit header whose forbidden bit is 0. MPEG
// program and elementary streams open with start codes too, of values no NAL
// unit header takes.
bool opens_as_annexb(const std::uint8_t *data, std::size_t size);

// Access-unit boundary decision, fed unit by unit in stream order.
//
// In H.264 the units that may open an access unit may also sit between two
// slices of one picture, so the first of them after a picture's last slice is
// only a candidate: the next slice decides. H.265 decides at the unit itself.
class au_boundary {
public:
    enum class step {
        none,      // the unit goes where the units before it went
        may_begin, // the candidate: the first opening unit after a picture
        begins,    // a new access unit begins at the candidate, else at this unit
        stays,     // a slice of the same picture: the candidate begins nothing
    };
    explicit au_boundary(codec_id codec) : codec_(codec) {}
    // `unit` points at the NAL header. Never `begins` before the first slice.
    step feed(const std::uint8_t *unit, std::size_t size);
    bool seen_vcl() const { return seen_vcl_; }

private:
    codec_id codec_;
    bool seen_vcl_ = false;  // the access unit being read holds a slice
    bool candidate_ = false; // a unit since its last slice may begin the next one
};

// Streaming access-unit splitter: feed() input in chunks of any size, call
// finish() at the end, take complete access units with next().
class au_splitter {
public:
    // Access units longer than max_au_bytes are an error (see error()). The
    // bytes held count: the open access unit, the unit being read (it may
    // still open the next) and zeros that may begin the start code after,
    // so two neighbours near the limit between them can reach it too.
    explicit au_splitter(codec_id codec, std::size_t max_au_bytes = DEFAULT_MAX_AU);

    void feed(const std::uint8_t *data, std::size_t size);
    // The same without a copy: room for `size` bytes at the end of the
    // buffer, to read into; fed() then takes the first `size` of them (the
    // rest is free again). The room moves the bytes of next_view().
    std::uint8_t *feed_space(std::size_t size);
    void fed(std::size_t size);
    void finish();
    // The input stops here but its stream does not end (a run stopped on a
    // live input): the unit read in part decides what its first bytes tell,
    // so an access unit it shows to be over comes out; the one it belongs to
    // never does. Nothing is fed after it.
    void stop();
    // Moves the next complete access unit into `au`, starting at its first
    // start code. False when none is ready yet (or error() is set).
    bool next(bytes &au);
    // The same without a copy: the bytes stay valid until the next call of
    // feed(), finish(), next() or next_view().
    bool next_view(const std::uint8_t *&data, std::size_t &size);
    // Complete access units next() would hand out now.
    std::size_t ready() const { return ready_.size() - taken_; }

    enum class fault { none, too_large };
    fault error() const { return error_; }
    // Bytes ahead of the first start code; they belong to no access unit and
    // are dropped.
    std::uint64_t leading_bytes() const { return leading_; }
    bool saw_start_code() const { return started_; }
    // After finish(): the last access unit holds no picture, or its last unit
    // is shorter than a NAL header: the stream was cut short.
    bool ends_mid_unit() const { return ends_mid_unit_; }

    static constexpr std::size_t DEFAULT_MAX_AU = std::size_t{1} << 30;

private:
    void scan();
    void make_room(std::size_t size);
    void rebase(std::size_t to);
    void classify_pending(std::size_t unit_end);
    void emit(std::size_t end);

    codec_id codec_;
    std::size_t max_au_;
    static constexpr std::size_t PAGE = 4096;
    static constexpr std::size_t MIN_BLOCK = std::size_t{1} << 18;
    static constexpr std::size_t HUGE_PAGE = std::size_t{1} << 21;
    struct block_free {
        void operator()(std::uint8_t *p) const;
    };
    std::unique_ptr<std::uint8_t[], block_free> buf_; // page-aligned
    std::size_t size_ = 0;                            // bytes in buf_
    std::size_t cap_ = 0;
    std::size_t base_ = 0;     // first byte not yet handed out by next()
    std::size_t au_start_ = 0; // first byte of the access unit being read
    std::size_t scan_ = 0;     // where the search for the next 0x01 resumes
    std::size_t floor_ = 0;    // zero counting stops here (after the last 0x01 of a start code)
    bool pending_ = false;     // a start code was found whose unit is still open
    std::size_t pending_start_ = 0, pending_header_ = 0;
    // An access unit may begin at candidate_start_; the next slice decides.
    bool candidate_ = false;
    std::size_t candidate_start_ = 0;
    au_boundary boundary_;
    bool au_has_vcl_ = false;
    bool started_ = false;
    bool finished_ = false;
    bool ends_mid_unit_ = false;
    std::uint64_t leading_ = 0;
    fault error_ = fault::none;
    std::vector<std::size_t> ready_; // ends of complete access units
    std::size_t taken_ = 0;          // of ready_, those handed out
};

// Of an input's last access unit that ends mid-unit (au_splitter::ends_mid_unit):
// the length of the part ahead of a last unit too short for its header (a
// cut right after a start code) when that part holds a picture, which is
// then whole; 0 when the access unit itself is cut short.
std::size_t whole_ahead_of_cut_unit(codec_id codec, const std::uint8_t *data, std::size_t size);

// Whether one of the access unit's slices begins a coded video sequence
// (H.264 IDR; H.265 IRAP: BLA, IDR, CRA and the reserved IRAP types).
bool holds_keyframe(codec_id codec, const std::uint8_t *data, std::size_t size);

// Whole-buffer convenience over au_splitter.
std::vector<bytes> split_access_units(const std::uint8_t *data, std::size_t size, codec_id codec);

} // namespace sorvel::tool

#endif
