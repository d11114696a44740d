// sorvel preview: the chosen frames' main and embedded pictures, decoded by
// the libavformat module, and their descriptions, as one PNG.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "av/loader.h"
#include "commands.h"
#include "desc_jsonl.h"
#include "input/source.h"
#include "io.h"
#include "library.h"
#include "picture/draw.h"
#include "picture/sheet.h"
#include "progress.h"
#include "run/read_loop.h"
#include "run_control.h"

namespace sorvel::tool {

namespace {

// More rows make a sheet nobody reads, and an image of gigabytes.
constexpr std::size_t MAX_ROWS = 256;

int display_width(const picture_shape &s) { return std::max(1, static_cast<int>(std::lround(s.width * s.aspect))); }

// The chosen frames' pictures as the decoders give them out, in cells of
// the main picture's size: that is known from the first main picture on;
// embedded pictures that come out earlier wait at their own size.
class sheet_builder {
public:
    // Each chosen frame has its row from the start, with messages that hold while no picture
    // comes. No row is added later, so pointers to rows stay valid.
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
        // A picture may come out several units after its own was sent, so its row is found by the
        // tag it carries, not by the frame now being read.
        while (dec.next(s)) {
            sheet_row *r = row(s.index);
            if (r == nullptr) continue;
            // The first chosen main picture settles the height for all: at width 320, a 1920x1080
            // picture of square pixels gives 320 * 1080 / 1920 = 180. Later ones are converted to
            // that same size, whatever their own shape.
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
                // Converted at display width, so the pixels are square from here on and settle can
                // take the proportions from the image alone.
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
            // Frames come out in ascending order, as the map keeps them. The rows are moved out,
            // so this may be called only once.
            if (f < frames) out.push_back(std::move(r));
        }
        return out;
    }
    int height() const { return height_; }

private:
    int cell_width(int w, int h) const {
        // Keeps the picture's proportions, up to 8 times the longer side of the main cell: with
        // 320x180 cells, no embedded picture is wider than 2560.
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
    // Point into rows_, whose nodes a std::map never moves.
    std::vector<sheet_row *> waiting_;
};

std::string frames_text(const std::vector<std::uint64_t> &frames) {
    std::string text;
    for (std::size_t i = 0; i < frames.size() && i < 8; ++i) text += (i ? ", " : "") + std::to_string(frames[i]);
    if (frames.size() > 8) text += ", ...";
    return text;
}

} // namespace

// Returns the frames sorted and without duplicates: "5-7,2,5" gives 2, 5, 6, 7. run_preview relies
// on both, for the last frame and for its count of those past the end. On failure the list is
// empty and error is set; error is otherwise left alone.
std::vector<std::uint64_t> parse_frame_list(const std::string &text, std::string &error) {
    std::set<std::uint64_t> frames;
    const auto number = [](const std::string &s, std::uint64_t &v) {
        // At most 12 digits, so std::stoull can neither overflow nor throw.
        if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) return false;
        v = std::stoull(s);
        return true;
    };
    std::size_t pos = 0;
    // With <= rather than <, an empty text or a trailing comma still yields one empty item, which
    // is refused.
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
        // Tested before the frames are inserted, so 0-999999999999 is refused at once instead of
        // being looped over.
        if (hi - lo >= MAX_ROWS || frames.size() + (hi - lo + 1) > MAX_ROWS) {
            error = "at most " + std::to_string(MAX_ROWS) + " frames on one sheet";
            return {};
        }
        for (std::uint64_t f = lo; f <= hi; ++f) frames.insert(f);
        pos = comma + 1;
    }
    return {frames.begin(), frames.end()};
}

// Reads the input up to the last chosen frame, feeding two decoders and collecting their pictures
// in a sheet_builder, then draws the sheet and writes it. opt.frames must be ascending and not
// empty, since its back() is taken as the last frame.
int run_preview(const preview_options &opt) {
    const av_module &module = require_module("preview");
    const std::unique_ptr<au_source> in = open_source(opt.input, opt.source);
    const codec_id codec = in->params().codec;
    refuse_terminal_output(opt.output);
    check_outputs({opt.input}, {opt.output}, opt.overwrite);
    // Opened ahead of the decoding, so that a bad path fails at once.
    output_stream out(opt.output);
    const std::unique_ptr<picture_decoder> main_dec = module.open_decoder(codec);
    const std::unique_ptr<picture_decoder> emb_dec = module.open_decoder(codec);

    // Pictures refer to those before them: every frame up to the last one
    // chosen is decoded, the chosen ones kept.
    const std::uint64_t last = opt.frames.back();
    sheet_builder sheet(opt.frames, opt.width);
    library lib;
    read_loop units(*in, {last + 1});
    au_view au;
    au_time time;
    std::uint64_t frame = 0;
    while (units.next(au, time)) {
        const sorvel_out &o = lib.process(au, codec, frame);
        const auto main_len = static_cast<std::size_t>(o.frame_len[SORVEL_SLOT_MAIN]);
        const auto emb_len = static_cast<std::size_t>(o.frame_len[SORVEL_SLOT_EMBEDDED]);
        const auto tag = static_cast<std::int64_t>(frame);
        if (sheet_row *r = sheet.row(frame)) {
            r->pts = seconds(time.pts, in->params().time_base);
            builder::description d;
            if (desc_from_out(o, d)) r->desc = std::move(d);
            // There is data after all; this stays on the sheet unless a picture comes out of it.
            if (emb_len > 0) r->embedded.missing = "embedded not decoded";
        }
        main_dec->send(o.frame_buf_mix[SORVEL_SLOT_MAIN], main_len, tag);
        if (emb_len > 0) emb_dec->send(o.frame_buf_mix[SORVEL_SLOT_EMBEDDED], emb_len, tag);
        // Main first: once it has settled the height, an embedded picture of the same round goes
        // straight to its cell size.
        sheet.take_main(*main_dec);
        sheet.take_embedded(*emb_dec);
        ++frame;
    }
    std::fflush(stdout);
    // The decoders may still hold pictures; finishing them lets the last ones out for the two
    // calls below.
    main_dec->finish();
    emb_dec->finish();
    sheet.take_main(*main_dec);
    sheet.take_embedded(*emb_dec);
    check_summary(units.summary(), in->name(), false);

    std::vector<sheet_row> rows = sheet.rows(frame);
    if (rows.empty()) {
        throw tool_error(in->name() + ": " + std::to_string(frame) + " frames, none of those chosen (" +
                         frames_text(opt.frames) + ")");
    }
    // With 5, 50 and 500 chosen from 100 frames, 2 rows come back and 1 is past the end.
    if (rows.size() < opt.frames.size()) {
        message("sorvel: warning: %s has %llu frames; %zu of those chosen are past its end", in->name().c_str(),
                static_cast<unsigned long long>(frame), opt.frames.size() - rows.size());
    }
    sheet_layout layout;
    layout.main_w = opt.width;
    // Read only after rows(), which sets a height even when no main picture was decoded.
    layout.main_h = sheet.height();
    layout.boxes = opt.boxes;
    layout.title = in->name() + " (" + codec_name(codec) + ")";
    const std::vector<std::uint8_t> png = module.encode_png(make_sheet(rows, layout));
    out.write(png.data(), png.size());
    // Last step: a failure above leaves the output uncommitted.
    out.commit();
    return finish_run(frame);
}

} // namespace sorvel::tool
