#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "au_reader.h"
#include "codec_option.h"
#include "commands.h"
#include "desc_jsonl.h"
#include "progress.h"
#include "sei_builder.h"

namespace sorvel::tool {

namespace {

// A description of 255 six-value rows fits in some 12 KB; anything much
// longer is not one, and must not grow without bound.
constexpr std::size_t MAX_LINE = std::size_t{1} << 20;

// Description lines in frame order.
class desc_reader {
public:
    explicit desc_reader(const std::string &path) : in_(path), chunk_(1 << 16) {}

    // The next description, or nothing at the end of the file.
    std::optional<desc_record> next() {
        std::string line;
        while (read_line(line)) {
            ++line_no_;
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            desc_record rec;
            std::string why;
            if (!parse_desc_line(line, rec, why)) throw tool_error(where() + why);
            if (have_last_ && rec.frame <= last_) {
                throw tool_error(where() + "frame " + std::to_string(rec.frame) + " after frame " +
                                 std::to_string(last_) + ": frames must increase");
            }
            if (!desc_is_visible(rec.desc)) {
                throw tool_error(where() + "channel_num, desc_ext and desc_param 0 and no rows: it would read back "
                                           "as no description");
            }
            have_last_ = true;
            last_ = rec.frame;
            return rec;
        }
        return std::nullopt;
    }

    std::string where() const { return in_.name() + ":" + std::to_string(line_no_) + ": "; }

private:
    bool read_line(std::string &line) {
        line.clear();
        for (;;) {
            if (pos_ == len_) {
                if (eof_) return !line.empty();
                len_ = in_.read(chunk_.data(), chunk_.size());
                pos_ = 0;
                if (len_ == 0) {
                    eof_ = true;
                    continue;
                }
            }
            const char c = static_cast<char>(chunk_[pos_++]);
            if (c == '\n') return true;
            if (line.size() == MAX_LINE) {
                throw tool_error(in_.name() + ":" + std::to_string(line_no_ + 1) +
                                 ": line longer than any description");
            }
            line += c;
        }
    }

    input_stream in_;
    std::vector<std::uint8_t> chunk_;
    std::size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
    std::uint64_t line_no_ = 0;
    bool have_last_ = false;
    std::uint64_t last_ = 0;
};

std::uint64_t count_rest(au_reader &r) {
    au_view au;
    std::uint64_t n = 0;
    while (r.next(au)) ++n;
    return n;
}

// Payload type 255 keeps the unit's start code when the one it implies is the
// one the unit had; otherwise 251, which always means 00 00 00 01.
int payload_type_for(const bytes &unit, std::size_t start_code_len, codec_id codec) {
    if (unit.size() <= static_cast<std::size_t>(nal_header_len(codec))) return builder::LONG_START_CODE_TYPE;
    const auto implied = static_cast<std::size_t>(builder::start_code_implied_by_255(unit, codec));
    return implied == start_code_len ? builder::START_CODE_BY_BIT_TYPE : builder::LONG_START_CODE_TYPE;
}

// H.265: the temporal id of the access unit's first VCL unit. The delimiter
// must have it, and a prefix SEI unit may not have a lower one.
std::uint8_t picture_temporal_id(const au_view &au, const std::vector<nal_unit> &units, codec_id codec) {
    if (codec != codec_id::h265) return 0;
    for (const auto &u : units) {
        if (u.size() >= 2 && is_vcl(codec, nal_type(codec, au.data[u.header]))) {
            const int plus1 = au.data[u.header + 1] & 0x07;
            return static_cast<std::uint8_t>(plus1 > 0 ? plus1 - 1 : 0);
        }
    }
    return 0;
}

// primary_pic_type 7 and pic_type 2: any slice type.
bytes delimiter(codec_id codec, std::uint8_t temporal_id) {
    if (codec == codec_id::h264) return {0x09, 0xF0};
    return {0x46, static_cast<std::uint8_t>(temporal_id + 1), 0x50};
}

// An SEI unit whose first message has payload type 250 to 255: split reads it
// as carriage wherever it reads SEI units.
bool reads_as_carriage(const au_view &au, const nal_unit &u, codec_id codec) {
    const auto h = static_cast<std::size_t>(nal_header_len(codec));
    if (u.size() < h + 2 || !is_sei(codec, nal_type(codec, au.data[u.header]))) return false;
    const std::uint8_t type = au.data[u.header + h];
    return (type >= builder::DESCRIPTION_TYPE && type < 0xFF) || (type == 0xFF && au.data[u.header + h + 1] == 0);
}

// The main access unit's own SEI units that split will walk, behind its
// first `skip` units: is one of them carriage already?
bool carries_already(const au_view &au, const std::vector<nal_unit> &units, std::size_t skip, codec_id codec) {
    for (std::size_t k = skip; k < units.size() && units[k].size() > 0; ++k) {
        if (!is_sei(codec, nal_type(codec, au.data[units[k].header]))) break;
        if (reads_as_carriage(au, units[k], codec)) return true;
    }
    return false;
}

// A NAL unit never ends in a zero byte: zeros there are trailing_zero_8bits,
// which the reader leaves with the last unit of a stream.
std::size_t without_trailing_zeros(const std::uint8_t *data, const nal_unit &u, codec_id codec) {
    std::size_t end = u.end;
    while (end > u.header + static_cast<std::size_t>(nal_header_len(codec)) && data[end - 1] == 0) --end;
    return end;
}

// What a mux run did, for its summary.
struct mux_counts {
    std::uint64_t frames = 0, carried_units = 0, carried_descs = 0, delimiters = 0, kept_delimiters = 0;
    std::uint64_t sei_led = 0;        // main access units that begin with SEI, none inserted
    std::uint64_t carried_before = 0; // main access units with carriage of their own
    std::uint64_t odd_escapes = 0;    // embedded units that would come back changed
    std::string output;
    std::uint64_t output_bytes = 0;
};

// Walks both streams, writes and commits the output.
mux_counts mux_streams(const mux_options &opt, codec_id codec) {
    if ((opt.main_path == "-") + (opt.embedded_path == "-") + (opt.desc_path == "-") > 1) {
        throw tool_error("only one input can come from standard input");
    }
    input_stream main_in(opt.main_path);
    input_stream emb_in(opt.embedded_path);
    std::unique_ptr<desc_reader> descs;
    if (!opt.desc_path.empty()) descs = std::make_unique<desc_reader>(opt.desc_path);
    output_stream out(opt.output);

    au_reader main_reader(main_in, codec);
    au_reader emb_reader(emb_in, codec);
    progress bar(opt.quiet, main_in.size() + emb_in.size());
    std::optional<desc_record> desc = descs ? descs->next() : std::nullopt;

    mux_counts n;
    std::uint64_t frame = 0;
    au_view mau, eau;
    bytes head;
    std::vector<bytes> messages;
    std::uint64_t done_bytes = 0;
    bool emb_done = false;
    for (;; ++frame) {
        const bool have_main = main_reader.next(mau);
        const bool have_emb = !emb_done && emb_reader.next(eau);
        emb_done = !have_emb;
        if (!have_main) {
            if (have_emb && !opt.cut) {
                const std::uint64_t total = frame + 1 + count_rest(emb_reader);
                throw tool_error("the embedded stream has " + std::to_string(total) +
                                 " access units, the main stream " + std::to_string(frame) +
                                 " (--cut stops at the shorter one)");
            }
            break;
        }
        if (!have_emb && !opt.pad) {
            if (opt.cut) break;
            const std::uint64_t total = frame + 1 + count_rest(main_reader);
            throw tool_error("the main stream has " + std::to_string(total) + " access units, the embedded stream " +
                             std::to_string(frame) + " (--pad or --cut)");
        }

        messages.clear();
        if (desc && desc->frame == frame) {
            messages.push_back(builder::description_message(desc->desc));
            ++n.carried_descs;
            desc = descs->next();
        }
        if (have_emb) {
            for (const auto &u : find_nal_units(eau.data, eau.size)) {
                const bytes unit(eau.data + u.header, eau.data + without_trailing_zeros(eau.data, u, codec));
                // The unit travels unescaped and gets standard emulation
                // prevention back; one escaped otherwise would come back changed.
                const int h = nal_header_len(codec);
                const bytes raw = builder::unescape(unit.data(), unit.size(), h);
                if (builder::escape(raw.data(), raw.size(), h) != unit) ++n.odd_escapes;
                messages.push_back(
                    builder::embedded_message(payload_type_for(unit, u.start_code_len(), codec), unit, codec));
                ++n.carried_units;
            }
        }

        // The delimiter, when there is one, comes first and the carriage right
        // behind it: split reads carriage there and leaves the main stream's
        // own SEI units in place. Without one, split drops the whole leading
        // SEI run, so a main access unit that begins with SEI gets one.
        const auto units = find_nal_units(mau.data, mau.size);
        const int first_type =
            units.empty() || units.front().size() == 0 ? -1 : nal_type(codec, mau.data[units.front().header]);
        const std::uint8_t temporal_id = picture_temporal_id(mau, units, codec);
        const bool own_delimiter = is_delimiter(codec, first_type);
        // Up to the next start code, whose zeros stay with it.
        const std::size_t delimiter_end = own_delimiter ? units.front().end : 0;
        head.clear();
        bool walked = true; // split will walk the SEI units the access unit begins with
        if (own_delimiter) {
            ++n.kept_delimiters;
        } else if (opt.aud == aud_mode::always || (opt.aud == aud_mode::automatic && is_sei(codec, first_type))) {
            builder::append_unit(head, delimiter(codec, temporal_id), 4);
            ++n.delimiters;
        } else if (is_sei(codec, first_type)) {
            ++n.sei_led;
            walked = false; // dropped
        }
        if (walked && carries_already(mau, units, own_delimiter ? 1 : 0, codec)) ++n.carried_before;
        if (!messages.empty()) builder::append_unit(head, builder::sei_unit(codec, messages, temporal_id), 4);
        out.write(mau.data, delimiter_end);
        out.write(head.data(), head.size());
        out.write(mau.data + delimiter_end, mau.size - delimiter_end);
        done_bytes += mau.size + (have_emb ? eau.size : 0);
        bar.update(done_bytes, frame + 1);
    }
    bar.done();
    check_summary(main_reader.summary(), main_in.name(), opt.quiet);
    check_summary(emb_reader.summary(), emb_in.name(), opt.quiet);
    if (desc && !opt.cut) {
        throw tool_error(descs->where() + "frame " + std::to_string(desc->frame) + " is past the last frame (" +
                         std::to_string(frame == 0 ? 0 : frame - 1) + ")");
    }
    out.commit();
    n.frames = frame;
    n.output = out.name();
    n.output_bytes = out.bytes_written();
    return n;
}

// The summary and the warnings, on standard error.
void report_mux(const mux_counts &n) {
    std::fprintf(stderr, "%llu frames, %llu embedded units, %llu descriptions, %llu delimiters inserted, %llu kept\n",
                 static_cast<unsigned long long>(n.frames), static_cast<unsigned long long>(n.carried_units),
                 static_cast<unsigned long long>(n.carried_descs), static_cast<unsigned long long>(n.delimiters),
                 static_cast<unsigned long long>(n.kept_delimiters));
    if (n.sei_led > 0) {
        std::fprintf(stderr,
                     "sorvel: warning: %llu main access units begin with an SEI unit, which split will drop "
                     "(--aud never)\n",
                     static_cast<unsigned long long>(n.sei_led));
    }
    if (n.carried_before > 0) {
        std::fprintf(stderr,
                     "sorvel: warning: %llu main access units already carry SEI units of payload type 250 to 255, "
                     "which split will read as part of the embedded stream\n",
                     static_cast<unsigned long long>(n.carried_before));
    }
    if (n.odd_escapes > 0) {
        std::fprintf(stderr,
                     "sorvel: warning: %llu embedded units carry emulation prevention bytes an encoder would not "
                     "write; split gives them back with standard ones\n",
                     static_cast<unsigned long long>(n.odd_escapes));
    }
    std::fprintf(stderr, "wrote %s (%llu bytes)\n", n.output.c_str(), static_cast<unsigned long long>(n.output_bytes));
}

} // namespace

int run_mux(const mux_options &opt) {
    const codec_id codec = resolve_codec(opt.codec, {opt.main_path, opt.embedded_path, opt.output});
    const mux_counts counts = mux_streams(opt, codec);
    if (!opt.quiet) report_mux(counts);
    return 0;
}

} // namespace sorvel::tool
