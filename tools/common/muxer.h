// libSorvelMux for the tool and the plugin: their description records and
// codec words onto its C interface. Header only: each links the library its
// own way (the tool the shared one, the plugin the archive).
#ifndef SORVEL_TOOLS_MUXER_H
#define SORVEL_TOOLS_MUXER_H

#include <cstddef>
#include <cstdint>

#include "codec.h"
#include "sei_builder.h"
#include "sorvel_mux.h"

namespace sorvel::tool {

// Where access unit delimiters are inserted (sorvel_mux.h).
enum class aud_mode : std::uint8_t {
    automatic = SORVEL_MUX_AUD_AUTO,
    always = SORVEL_MUX_AUD_ALWAYS,
    never = SORVEL_MUX_AUD_NEVER,
};

// What a return code of sorvel_mux_process says, for a message.
inline const char *mux_status_text(std::int32_t status) {
    switch (status) {
    case SORVEL_MUX_OK: return "no error";
    case SORVEL_MUX_ERR_INVALID_ARG: return "invalid argument";
    case SORVEL_MUX_ERR_ALLOC: return "out of memory";
    case SORVEL_MUX_ERR_NO_SLICE: return "the main access unit holds no slice";
    case SORVEL_MUX_ERR_DESC_ROWS: return "a description of more than 255 rows";
    case SORVEL_MUX_ERR_DESC_VALUE: return "a description value out of range";
    case SORVEL_MUX_ERR_UNIT_TOO_LARGE: return "an embedded unit too large for an access unit";
    case SORVEL_MUX_ERR_AU_TOO_LARGE: return "the access unit out would be too large";
    case SORVEL_MUX_ERR_NO_START_CODE: return "the main access unit does not begin with a start code";
    default: return "unknown error";
    }
}

class muxer {
public:
    // `flags`: SORVEL_MUX_FLAG_*. A tool and a plugin mux every access
    // unit they are given, a frame without a slice too.
    muxer(codec_id codec, aud_mode aud, std::uint8_t flags = 0) {
        sorvel_mux_options o{};
        o.codec = codec_value(codec);
        o.aud = static_cast<std::uint8_t>(aud);
        o.flags = static_cast<std::uint8_t>(flags | SORVEL_MUX_FLAG_NO_SLICE_OK);
        status_ = sorvel_mux_open(&o, &m_);
    }
    muxer(const muxer &) = delete;
    muxer &operator=(const muxer &) = delete;
    ~muxer() {
        if (m_ != nullptr) sorvel_mux_close(m_);
    }
    // SORVEL_MUX_OK once open.
    std::int32_t status() const { return status_; }

    // One access unit; `embedded` nullptr (or size 0) and `desc` nullptr for
    // none. The result's bytes live until the next call.
    std::int32_t process(const std::uint8_t *main, std::size_t main_size, const std::uint8_t *embedded,
                         std::size_t embedded_size, const builder::description *desc, sorvel_mux_result &r) {
        if (m_ == nullptr) return status_;
        const sorvel_mux_au m{main, main_size};
        const sorvel_mux_au e{embedded, embedded_size};
        sorvel_mux_desc d{};
        if (desc != nullptr) {
            d.channel_num = desc->channel_num;
            d.desc_ext = desc->desc_ext;
            d.desc_param = desc->desc_param;
            d.row_count = static_cast<std::int32_t>(desc->rows.size());
            for (std::size_t i = 0; i < desc->rows.size() && i < SORVEL_MUX_DESC_MAX_ROWS; ++i) {
                for (int c = 0; c < SORVEL_MUX_DESC_COLS; ++c) rows_[i][c] = desc->rows[i][c];
            }
            d.rows = rows_;
        }
        return sorvel_mux_process(m_, &m, embedded_size > 0 ? &e : nullptr, desc != nullptr ? &d : nullptr, &r);
    }

private:
    sorvel_muxer *m_ = nullptr;
    std::int32_t status_ = SORVEL_MUX_ERR_INVALID_ARG;
    std::int32_t rows_[SORVEL_MUX_DESC_MAX_ROWS][SORVEL_MUX_DESC_COLS] = {};
};

} // namespace sorvel::tool

#endif
