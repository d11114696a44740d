// sorvel preview: the chosen frames' main and embedded pictures, decoded by
// the libavformat module, and their descriptions, as one PNG.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "annexb_reader.h"
#include "av/loader.h"
#include "cli/command.h"
#include "cli/library.h"
#include "desc_jsonl.h"
#include "input/source.h"
#include "io/descriptors.h"
#include "io/output_file.h"
#include "io/output_policy.h"
#include "picture/draw.h"
#include "picture/sheet.h"
#include "run/progress.h"
#include "run/read_loop.h"
#include "run/run_control.h"

namespace sorvel::tool {

namespace {

struct preview_options {
    std::string input, output;
    source_options source;
    std::vector<std::uint64_t> frames; // ascending, each once
    int width = 320;                   // of the main picture's cell
    bool boxes = false;
    overwrite_rule overwrite = overwrite_rule::ask; // -y, -n
};

// More rows make a sheet nobody reads, and an image of gigabytes.
constexpr std::size_t MAX_ROWS = 256;

int display_width(const picture_shape &s) { return std::max(1, static_cast<int>(std::lround(s.width * s.aspect))); }

// The chosen frames' pictures as the decoders give them out, in cells of
// the main picture's size: that is known from the first main picture on;
// embedded pictures that come out earlier wait at their own size.
class sheet_builder {
public:
    sheet_builder(const std::vector<std::uint64_t> &frames, int width) : width_(width) {
        for (const std::uint64_t f : frames) {
            rows_[f].frame = f;
            rows_[f].main.missing = "main not decoded";
            rows_[f].embedded.missing = "no embedded data";
        }
    }
    sheet_row *row(std::int64_t tag) { return tag < 0 ? nullptr : row(static_cast<std::uint64_t>(tag)); }
    sheet_row *row(std::uint64_t frame) {
        const auto it = rows_.find(frame);
        return it == rows_.end() ? nullptr : &it->second;
    }
    void take_main(picture_decoder &dec) {
        picture_shape s;
        while (dec.next(s)) {
            sheet_row *r = row(s.index);
            if (r == nullptr) continue;
            if (height_ == 0)
                settle(std::max(1, static_cast<int>(std::lround(double(width_) * s.height / display_width(s)))));
            r->main.picture = dec.convert(width_, height_);
            r->main.source_w = s.width;
            r->main.source_h = s.height;
        }
    }
    void take_embedded(picture_decoder &dec) {
        picture_shape s;
        while (dec.next(s)) {
            sheet_row *r = row(s.index);
            if (r == nullptr) continue;
            r->embedded.source_w = s.width;
            r->embedded.source_h = s.height;
            if (height_ > 0) {
                r->embedded.picture = dec.convert(cell_width(display_width(s), s.height), height_);
            } else {
                r->embedded.picture = dec.convert(display_width(s), s.height);
                waiting_.push_back(r);
            }
        }
    }
    // After the last picture: the sheet's rows up to `frames`, the frames read.
    std::vector<sheet_row> rows(std::uint64_t frames) {
        if (height_ == 0) settle(std::max(1, width_ * 9 / 16)); // no main picture decoded
        std::vector<sheet_row> out;
        for (auto &[f, r] : rows_) {
            if (f < frames) out.push_back(std::move(r));
        }
        return out;
    }
    int height() const { return height_; }

private:
    int cell_width(int w, int h) const {
        return std::clamp(static_cast<int>(std::lround(double(height_) * w / h)), 1, 8 * std::max(width_, height_));
    }
    void settle(int height) {
        height_ = height;
        for (sheet_row *r : waiting_) {
            const image &p = r->embedded.picture;
            r->embedded.picture = scaled(p, cell_width(p.width, p.height), height_);
        }
        waiting_.clear();
    }

    int width_, height_ = 0;
    std::map<std::uint64_t, sheet_row> rows_;
    std::vector<sheet_row *> waiting_;
};

std::string frames_text(const std::vector<std::uint64_t> &frames) {
    std::string text;
    for (std::size_t i = 0; i < frames.size() && i < 8; ++i) text += (i ? ", " : "") + std::to_string(frames[i]);
    if (frames.size() > 8) text += ", ...";
    return text;
}

// Frames for --frames: "0,5,10-20"; nothing and why in `error` when not that.
std::vector<std::uint64_t> parse_frame_list(const std::string &text, std::string &error) {
    std::set<std::uint64_t> frames;
    const auto number = [](const std::string &s, std::uint64_t &v) {
        if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) return false;
        v = std::stoull(s);
        return true;
    };
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t comma = std::min(text.find(',', pos), text.size());
        const std::string item = text.substr(pos, comma - pos);
        const std::size_t dash = item.find('-');
        std::uint64_t lo = 0, hi = 0;
        const bool ok = dash == std::string::npos
                            ? number(item, lo) && number(item, hi)
                            : number(item.substr(0, dash), lo) && number(item.substr(dash + 1), hi) && lo <= hi;
        if (!ok) {
            error = "not a frame, nor a range A-B of frames: '" + item + "'";
            return {};
        }
        if (hi - lo >= MAX_ROWS || frames.size() + (hi - lo + 1) > MAX_ROWS) {
            error = "at most " + std::to_string(MAX_ROWS) + " frames on one sheet";
            return {};
        }
        for (std::uint64_t f = lo; f <= hi; ++f) frames.insert(f);
        pos = comma + 1;
    }
    return {frames.begin(), frames.end()};
}

// A picture no later one refers past: H.264 IDR, H.265 IDR and BLA (whose
// leading pictures the decoder drops read from the start too).
bool starts_clean(codec_id codec, const std::uint8_t *data, std::size_t size) {
    nal_unit_walk walk(data, size);
    for (nal_unit u; walk.next(u);) {
        if (u.size() == 0) continue;
        const int type = nal_type(codec, data[u.header]);
        if (is_vcl(codec, type)) return resets_order(codec, type);
    }
    return false;
}

// Whether a stream read from a key frame on decodes as it does read from the
// start: from a picture that starts clean on, or from its second key frame
// on (the first's leading pictures may refer to pictures before it).
class decodable {
public:
    explicit decodable(codec_id codec, bool from_start) : codec_(codec), clean_(from_start) {}
    // The access unit's picture of this stream; true when it decodes whole.
    bool take(const std::uint8_t *data, std::size_t size) {
        if (clean_ || size == 0) return true;
        if (starts_clean(codec_, data, size) || (holds_keyframe(codec_, data, size) && ++keys_ == 2)) clean_ = true;
        // A key frame decodes whole itself.
        return clean_ || holds_keyframe(codec_, data, size);
    }

private:
    codec_id codec_;
    bool clean_;
    int keys_ = 0;
};

struct preview_read {
    std::unique_ptr<sheet_builder> sheet;
    std::uint64_t frames = 0; // the access units up to the last one read
    bool whole = true;        // false: a chosen picture would not decode from where the read started
    read_summary summary;     // what the read came to, a stop at the last frame chosen counted
};

// One read of the input from access unit `start` on (a key frame, or 0),
// up to the last frame chosen. `next_key`: the first key frame after
// `start`, which a picture before it cannot refer past.
preview_read read_pictures(const av_module &module, au_source &in, const preview_options &opt, std::uint64_t start,
                           std::uint64_t next_key) {
    const codec_id codec = in.params().codec;
    const std::unique_ptr<picture_decoder> main_dec = module.open_decoder(codec);
    const std::unique_ptr<picture_decoder> emb_dec = module.open_decoder(codec);
    const std::uint64_t last = opt.frames.back();
    preview_read got;
    got.sheet = std::make_unique<sheet_builder>(opt.frames, opt.width);
    sheet_builder &sheet = *got.sheet;
    decodable main_ok(codec, start == 0), emb_ok(codec, start == 0);
    library lib;
    read_loop units(in, {last + 1, 0, false, false, start});
    au_view au;
    au_time time;
    std::uint64_t frame = start;
    while (units.next(au, time)) {
        const sorvel_out &o = lib.process(au, codec, frame);
        const auto main_len = static_cast<std::size_t>(o.frame_len[SORVEL_SLOT_MAIN]);
        const auto emb_len = static_cast<std::size_t>(o.frame_len[SORVEL_SLOT_EMBEDDED]);
        const auto tag = static_cast<std::int64_t>(frame);
        const bool main_whole = main_ok.take(o.frame_buf_mix[SORVEL_SLOT_MAIN], main_len);
        const bool emb_whole = emb_ok.take(o.frame_buf_mix[SORVEL_SLOT_EMBEDDED], emb_len);
        // A first picture that is no clean start, and no key frame before
        // the first chosen one: none of them decodes whole from here.
        const bool doomed = frame == start && !main_whole && next_key > opt.frames.front();
        if (sheet_row *r = sheet.row(frame)) {
            if (!main_whole || !emb_whole) got.whole = false;
            r->pts = seconds(time.pts, in.params().time_base);
            builder::description d;
            if (desc_from_out(o, d)) r->desc = std::move(d);
            if (emb_len > 0) r->embedded.missing = "embedded not decoded";
        }
        if (doomed) got.whole = false;
        if (!got.whole) return got;
        main_dec->send(o.frame_buf_mix[SORVEL_SLOT_MAIN], main_len, tag);
        if (emb_len > 0) emb_dec->send(o.frame_buf_mix[SORVEL_SLOT_EMBEDDED], emb_len, tag);
        sheet.take_main(*main_dec);
        sheet.take_embedded(*emb_dec);
        ++frame;
    }
    std::fflush(stdout);
    main_dec->finish();
    emb_dec->finish();
    sheet.take_main(*main_dec);
    sheet.take_embedded(*emb_dec);
    got.frames = frame;
    got.summary = units.summary();
    return got;
}

} // namespace

namespace {

int run_preview(const preview_options &opt) {
    const av_module &module = require_module("preview");
    std::unique_ptr<au_source> in = open_source(opt.input, opt.source);
    const codec_id codec = in->params().codec;
    refuse_terminal_output(opt.output);
    check_outputs({opt.input}, {opt.output}, opt.overwrite);
    // Opened ahead of the decoding, so that a bad path fails at once.
    output_stream out(opt.output);

    // Pictures refer to those before them: every frame from a key frame up
    // to the last one chosen is decoded, the chosen ones kept. A container
    // whose index numbers its key frames is read from the last one before
    // the first chosen frame, else from the one before that (an open GOP,
    // an embedded stream whose key frames lie elsewhere), else from the start.
    const std::vector<std::uint64_t> keys = in->key_frames();
    const auto after = std::upper_bound(keys.begin(), keys.end(), opt.frames.front());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> starts; // (start, the next key frame)
    for (auto k = after; k != keys.begin() && starts.size() < 2;) {
        const auto next = k;
        --k;
        if (*k == 0) break;
        starts.emplace_back(*k, next == keys.end() ? UINT64_MAX : *next);
    }
    starts.emplace_back(0, 0);
    preview_read got;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        if (i > 0) in = open_source(opt.input, opt.source);
        if (starts[i].first > 0 && !in->start_at(starts[i].first)) continue;
        got = read_pictures(module, *in, opt, starts[i].first, starts[i].second);
        if (got.whole) break;
    }
    sheet_builder &sheet = *got.sheet;
    const std::uint64_t frame = got.frames;
    check_summary(got.summary, in->name(), false);

    std::vector<sheet_row> rows = sheet.rows(frame);
    if (rows.empty()) {
        throw tool_error(in->name() + ": " + std::to_string(frame) + " frames, none of those chosen (" +
                         frames_text(opt.frames) + ")");
    }
    if (rows.size() < opt.frames.size()) {
        message("sorvel: warning: %s has %llu frames; %zu of those chosen are past its end", in->name().c_str(),
                static_cast<unsigned long long>(frame), opt.frames.size() - rows.size());
    }
    sheet_layout layout;
    layout.main_w = opt.width;
    layout.main_h = sheet.height();
    layout.boxes = opt.boxes;
    layout.title = in->name() + " (" + codec_name(codec) + ")";
    const std::vector<std::uint8_t> png = module.encode_png(make_sheet(rows, layout));
    out.write(png.data(), png.size());
    out.commit();
    return finish_run(frame);
}

const char *const PREVIEW_HELP = R"(Decodes the main and the embedded stream up to the last frame chosen (the
ones before it are references) and writes one PNG, a row per chosen frame:
its number and pts, the main picture scaled to --width, the embedded picture
beside it at the main picture's height and its own aspect ratio (an empty,
labelled cell when the frame has none) and its description as a table. With
--boxes, the first four values of each description row are drawn on the main
picture as a rectangle x, y, width, height in the main picture's pixels, a
colour each row; the format does not fix what the values mean. Reading stops
after the last frame chosen. Frames count from 0, as in split's descriptions.)";

// --frames 0,5,10-20
const CLI::Validator FRAME_LIST(
    [](std::string &word) {
        std::string error;
        parse_frame_list(word, error);
        return error;
    },
    "");

class preview_command final : public command {
public:
    preview_options po;
    std::vector<std::string> input_options;
    std::string frames;
    std::uint64_t every = 0, count = 8;
    overwrite_flags overwrite;

    void settle() override {
        po.source.input_options = key_values(input_options);
        if (!frames.empty()) {
            std::string unused;
            po.frames = parse_frame_list(frames, unused);
        } else {
            for (std::uint64_t i = 0; i < count; ++i) po.frames.push_back(every > 0 ? i * every : i);
        }
        po.overwrite = overwrite.rule();
    }
    int run() override { return run_preview(po); }
};

} // namespace

std::unique_ptr<command> add_preview(CLI::App &app, const shared_checks &c) {
    auto cmd = std::make_unique<preview_command>();
    preview_options &po = cmd->po;
    auto *preview = app.add_subcommand("preview", "Draws chosen frames' pictures and descriptions into a PNG");
    cmd->app = preview;
    preview->footer(PREVIEW_HELP);
    preview->add_option("INPUT", po.input, INPUT_HELP)->required();
    preview->add_option("-o,--output", po.output, "the PNG file (- for standard output)")->required();
    auto *frames_opt = preview->add_option("--frames", cmd->frames, "frames by number: 0,5,10-20 (default: 0-7)")
                           ->type_name("LIST")
                           ->check(FRAME_LIST);
    auto *every_opt = preview->add_option("--every", cmd->every, "every Nth frame from frame 0 on")
                          ->type_name("N")
                          ->check(c.frame_count)
                          ->excludes(frames_opt);
    preview->add_option("--count", cmd->count, "with --every: that many frames (default: 8)")
        ->type_name("K")
        ->check(CLI::Range(1, 256))
        ->needs(every_opt);
    preview->add_option("--width", po.width, "width of the main picture's cell in pixels (default: 320)")
        ->type_name("PX")
        ->check(CLI::Range(16, 4096));
    preview->add_flag("--boxes", po.boxes, "draw each description row's first four values as a rectangle");
    cmd->overwrite.add(preview);
    add_input_options(preview, c, po.source, cmd->input_options, cmd->max_stall, false);
    return cmd;
}

} // namespace sorvel::tool
