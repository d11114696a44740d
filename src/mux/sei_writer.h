// One SEI unit, start code first, coded straight into the output with each
// byte escaped once, the way the parser reads it back.
#ifndef SORVEL_MUX_SEI_WRITER_H
#define SORVEL_MUX_SEI_WRITER_H

#include <cstddef>
#include <cstdint>

#include "mux/out_buffer.h"

namespace sorvel::mux {

constexpr int DESCRIPTION_TYPE = 250;
constexpr int LONG_START_CODE_TYPE = 251;
constexpr int START_CODE_BY_BIT_TYPE = 255;

// Room an escaped run of n bytes can take: an emulation prevention byte at
// most every two, and the message header's 0xFF runs.
constexpr std::size_t escaped_bound(std::size_t n) { return n + n / 2 + n / 255 + 16; }

// Each call reserves what it writes; a false return is a refused heap, and
// the unit is then unfinished.
class sei_writer {
public:
    sei_writer(out_buffer &out, std::uint8_t codec, std::uint8_t temporal_id, int start_code_len);
    bool start();
    // A payload-type-250 message.
    bool description(std::uint8_t channel_num, std::uint8_t desc_ext, std::uint8_t desc_param, std::int32_t row_count,
                     const std::int32_t (*rows)[6]);
    // The unit (escaped, header first, size bytes) carried unescaped as
    // `payload_type`. `odd` tells whether its escapes were not the standard
    // ones: it then comes back changed. `scratch` holds such a unit unescaped.
    bool embedded(int payload_type, const std::uint8_t *unit, std::size_t size, out_buffer &scratch, bool &odd);
    // The trailing byte; nothing is written after it.
    bool finish();

private:
    void put(std::uint8_t b);
    void put_ff_coded(std::uint64_t value);
    out_buffer &out_;
    std::uint8_t codec_;
    std::uint8_t temporal_id_;
    int start_code_len_;
    int hdr_;
    int zeros_ = 0;
};

} // namespace sorvel::mux

#endif
