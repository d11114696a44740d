/*
 * Copies the packets of up to two video files, without decoding them, into one container, with an
 * optional text track made from cues, and reads the track layout and the cue text back from such a
 * file. The write side merges the inputs by decode time and hands the packets to a writer, whose
 * libavformat muxer reaches the tool's file through two callbacks. A writer must see its calls in
 * order: streams added, header, packets, finish. The text track's title, set when writing, is what
 * the layout reader looks for, and the stream number it finds selects the track for the cue
 * reader.
 */
#include "av/two_tracks.h"

#include <cstring>
#include <map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "av/av_util.h"
#include "tool_error.h"

namespace sorvel::tool {

namespace {

constexpr int IO_BUFFER = 1 << 16;

// The text track's title: a reader finds the descriptions by it.
constexpr const char *DESC_TITLE = "descriptions";

// Compares the muxer's exact name. A match decides three things: the text codec, the length prefix
// on each cue, and fragmenting when the output cannot seek.
bool mov_family(const AVOutputFormat *f) { return std::strcmp(f->name, "mp4") == 0 || std::strcmp(f->name, "mov") == 0; }

// Owns the demuxer, so a throw after the open still closes it. Closing a null context does
// nothing, which lets an unused input go out of scope unopened.
struct input {
    AVFormatContext *fmt = nullptr;
    ~input() { avformat_close_input(&fmt); }
};

void open_input(input &in, const std::string &path) {
    // The explicit protocol keeps a path with a colon, such as "a:b.mkv", from being read as a URL
    // with protocol "a".
    const std::string url = "file:" + path;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    // The containers a two-track file is, and the run's own: no playlist
    // that would read other files.
    av_dict_set(&opts, "format_whitelist", "mov,matroska,nut", 0);
    int rc = avformat_open_input(&in.fmt, url.c_str(), nullptr, &opts);
    // libavformat takes out the options it used and leaves the rest in the dictionary, which stays
    // the caller's to free whether or not the open worked.
    av_dict_free(&opts);
    if (rc >= 0) rc = avformat_find_stream_info(in.fmt, nullptr);
    if (rc < 0) throw tool_error(path + ": not a Matroska or MP4 file: " + av_error_text(rc));
}

// The muxer's writes into the tool's file.
int write_io(void *opaque, std::uint8_t *buf, int size) {
    auto *out = static_cast<file_output *>(opaque);
    try {
        out->write(buf, static_cast<std::size_t>(size));
    } catch (const std::exception &e) {
        // An exception must not unwind through libavformat's C code, so its text is kept here and
        // the muxer sees a plain I/O error; writer::fail turns it back into an exception with this
        // text.
        last_error = e.what();
        return AVERROR(EIO);
    }
    return size;
}

// Follows the avio seek contract: the new absolute position, or a negative error. With 100 bytes
// written, offset -10 from SEEK_END gives 90, and offset -101 is refused as EINVAL.
std::int64_t seek_io(void *opaque, std::int64_t offset, int whence) {
    auto *out = static_cast<file_output *>(opaque);
    const auto end = static_cast<std::int64_t>(out->bytes_written());
    // A question about the size, not a move: the position must stay where it is.
    if (whence & AVSEEK_SIZE) return end;
    // The force flag may be or-ed into whence and has to go before the comparisons below, which
    // expect a bare SEEK_ value.
    whence &= ~AVSEEK_FORCE;
    std::int64_t to = offset;
    if (whence == SEEK_CUR)
        to += static_cast<std::int64_t>(out->position());
    else if (whence == SEEK_END)
        to += end;
    else if (whence != SEEK_SET)
        return AVERROR(EINVAL);
    if (to < 0) return AVERROR(EINVAL);
    try {
        out->seek(static_cast<std::uint64_t>(to));
    } catch (const std::exception &e) {
        last_error = e.what();
        return AVERROR(EIO);
    }
    return to;
}

// Ties one muxer to one output file. Failures throw, and since commit() is called in finish()
// alone, a writer destroyed early leaves its output uncommitted.
class writer {
public:
    writer(std::unique_ptr<file_output> out, const std::string &muxer) : out_(std::move(out)) {
        libav_limit_log();
        int rc = avformat_alloc_output_context2(&ctx_, nullptr, muxer.c_str(), out_->name().c_str());
        if (rc < 0 || ctx_ == nullptr) fail("cannot set up the " + muxer + " muxer", rc);
        auto *buffer = static_cast<unsigned char *>(av_malloc(IO_BUFFER));
        // The callbacks get out_ as a raw pointer, so it must outlive io_. Without a seek callback
        // libavformat treats the output as a stream.
        io_ = buffer ? avio_alloc_context(buffer, IO_BUFFER, 1, out_.get(), nullptr, write_io,
                                          out_->seekable() ? seek_io : nullptr)
                     : nullptr;
        if (io_ == nullptr) {
            // No context took the buffer over, so it is still to be freed here; av_free accepts
            // null, which covers a failed av_malloc too.
            av_free(buffer);
            fail("out of memory", AVERROR(ENOMEM));
        }
        io_->seekable = out_->seekable() ? AVIO_SEEKABLE_NORMAL : 0;
        ctx_->pb = io_;
        // CUSTOM_IO marks pb as the caller's to free; BITEXACT asks the muxer to leave out
        // volatile data such as its version string.
        ctx_->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_BITEXACT;
        pkt_ = av_packet_alloc();
        if (pkt_ == nullptr) fail("out of memory", AVERROR(ENOMEM));
    }
    ~writer() {
        av_packet_free(&pkt_);
        // The buffer is freed through the context because libavformat may have replaced the one
        // given at the start; avio_context_free does not free it.
        if (io_ != nullptr) av_freep(&io_->buffer);
        avio_context_free(&io_);
        avformat_free_context(ctx_);
    }
    writer(const writer &) = delete;
    writer &operator=(const writer &) = delete;

    // Matroska keeps a track's title, MP4 its handler's name.
    static void name(AVStream *st, const char *title) {
        // Both keys are set whatever the muxer is; each muxer takes the one it knows.
        av_dict_set(&st->metadata, "title", title, 0);
        av_dict_set(&st->metadata, "handler_name", title, 0);
    }
    AVStream *copy_stream(const AVStream *from, const char *title, bool default_track) {
        AVStream *st = avformat_new_stream(ctx_, nullptr);
        if (st == nullptr) fail("cannot add a stream", AVERROR(ENOMEM));
        const int rc = avcodec_parameters_copy(st->codecpar, from->codecpar);
        if (rc < 0) fail("cannot copy the codec parameters", rc);
        // A tag belongs to the container it came from; zero lets the new muxer choose its own for
        // the codec.
        st->codecpar->codec_tag = 0;
        // A wish only: writing the header may change the stream's time base, which is why write()
        // looks it up again for each packet.
        st->time_base = from->time_base;
        st->avg_frame_rate = from->avg_frame_rate;
        st->r_frame_rate = from->r_frame_rate;
        st->disposition = default_track ? AV_DISPOSITION_DEFAULT : 0;
        name(st, title);
        return st;
    }
    AVStream *text_stream(AVRational time_base) {
        AVStream *st = avformat_new_stream(ctx_, nullptr);
        if (st == nullptr) fail("cannot add a stream", AVERROR(ENOMEM));
        st->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
        st->codecpar->codec_id = mov_family(ctx_->oformat) ? AV_CODEC_ID_MOV_TEXT : AV_CODEC_ID_SUBRIP;
        st->time_base = time_base;
        name(st, DESC_TITLE);
        return st;
    }
    void header() {
        AVDictionary *opts = nullptr;
        if (mov_family(ctx_->oformat) && !out_->seekable()) {
            // A plain MP4 has sizes and its index filled in once the samples are known, which
            // needs a seek back. Fragments carry their own index, so the output can be written
            // straight through.
            av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
        }
        const int rc = avformat_write_header(ctx_, &opts);
        av_dict_free(&opts);
        if (rc < 0) fail("cannot write the header", rc);
    }
    // `pkt` into stream `to`, its times from time base `from`.
    void write(AVPacket *pkt, int to, AVRational from) {
        pkt->stream_index = to;
        // The byte position refers to the input file and means nothing in the output.
        pkt->pos = -1;
        av_packet_rescale_ts(pkt, from, ctx_->streams[to]->time_base);
        // Takes over the packet's data and leaves the packet blank, even on failure. That lets
        // cue() fill the same pkt_ again and again, and the muxer may hold packets back to
        // interleave the streams.
        const int rc = av_interleaved_write_frame(ctx_, pkt);
        if (rc < 0) fail("cannot write a packet", rc);
    }
    void cue(const std::string &text, std::int64_t pts, std::int64_t duration, int to, AVRational from) {
        const bool mov = mov_family(ctx_->oformat);
        // Two bytes more for the length in MP4: "hi" becomes the four bytes 0, 2, 'h', 'i'. SubRip
        // in other containers takes the bare text.
        const std::size_t size = text.size() + (mov ? 2 : 0);
        const int rc = av_new_packet(pkt_, static_cast<int>(size));
        if (rc < 0) fail("out of memory", rc);
        std::uint8_t *d = pkt_->data;
        if (mov) { // tx3g: the text's length ahead of it
            *d++ = static_cast<std::uint8_t>(text.size() >> 8);
            *d++ = static_cast<std::uint8_t>(text.size());
        }
        std::memcpy(d, text.data(), text.size());
        pkt_->pts = pkt_->dts = pts;
        pkt_->duration = duration;
        pkt_->flags |= AV_PKT_FLAG_KEY;
        write(pkt_, to, from);
    }
    void finish() {
        const int rc = av_write_trailer(ctx_);
        if (rc < 0) fail("cannot write the trailer", rc);
        // The order matters: the trailer may still sit in the avio buffer, so that is emptied into
        // the file before the file itself is flushed, and commit comes last, after everything that
        // can fail.
        avio_flush(io_);
        out_->flush();
        out_->commit();
    }

private:
    [[noreturn]] void fail(const std::string &what, int err) {
        // The callbacks' own message says more than a generic I/O error, so it wins when the error
        // is theirs.
        if (!last_error.empty() && err == AVERROR(EIO)) throw tool_error(last_error);
        throw tool_error(out_->name() + ": " + what + ": " + av_error_text(err));
    }

    std::unique_ptr<file_output> out_;
    AVFormatContext *ctx_ = nullptr;
    AVIOContext *io_ = nullptr;
    AVPacket *pkt_ = nullptr;
};

} // namespace

// Either path may be empty, meaning that input is absent. Each file is expected to hold a single
// stream, since its packets go to one output track without a look at their stream_index. Cues must
// be sorted by unit, as the cursor over them moves forward only.
void av_write_tracks(const std::string &main, const std::string &embedded, const std::vector<text_cue> &cues,
                     std::unique_ptr<file_output> out, const std::string &muxer) {
    input in[2];
    std::vector<int> from_in; // which inputs there are
    if (!main.empty()) {
        open_input(in[0], main);
        from_in.push_back(0);
    }
    if (!embedded.empty()) {
        open_input(in[1], embedded);
        from_in.push_back(1);
    }
    writer w(std::move(out), muxer);
    static const char *const TITLES[] = {"main", "embedded"};
    int to[2] = {-1, -1};
    // The output index can differ from k: with the embedded file alone, to is {-1, 0}. Main is the
    // one marked as the default track.
    for (int k : from_in) to[k] = w.copy_stream(in[k].fmt->streams[0], TITLES[k], k == 0)->index;
    int text = -1;
    // Cues are timed by main's frames, so without main there is no text track and this default
    // goes unused.
    AVRational main_tb{1, 1000};
    if (!main.empty()) {
        main_tb = in[0].fmt->streams[0]->time_base;
        if (!cues.empty()) text = w.text_stream(main_tb)->index;
    }
    w.header();

    // Raw pointers, so both ways out of the try block free them; the null check sits inside it so
    // that one successful allocation is freed if the other failed.
    AVPacket *pkt[2] = {av_packet_alloc(), av_packet_alloc()};
    bool have[2] = {false, false};
    auto read = [&](int k) {
        have[k] = in[k].fmt != nullptr && av_read_frame(in[k].fmt, pkt[k]) >= 0;
    };
    try {
        if (pkt[0] == nullptr || pkt[1] == nullptr) throw std::bad_alloc();
        for (int k : from_in) read(k);
        std::uint64_t unit = 0;
        auto next_cue = cues.begin();
        // A text track's cues go in presentation order: each waits until no
        // frame still to come can be presented before it (a frame's pts is
        // at least its dts, and the decode times grow).
        std::multimap<std::int64_t, std::pair<std::string, std::int64_t>> waiting;
        auto release = [&](std::int64_t upto) {
            while (!waiting.empty() && waiting.begin()->first <= upto) {
                const auto &[pts, c] = *waiting.begin();
                w.cue(c.first, pts, c.second, text, main_tb);
                waiting.erase(waiting.begin());
            }
        };
        while (have[0] || have[1]) {
            // Decode order across both, main first at equal times.
            int k = have[0] ? 0 : 1;
            if (have[0] && have[1]) {
                const AVRational tb0 = in[0].fmt->streams[0]->time_base, tb1 = in[1].fmt->streams[0]->time_base;
                // A packet without a decode time is ordered by its presentation time instead.
                const std::int64_t d0 = pkt[0]->dts != AV_NOPTS_VALUE ? pkt[0]->dts : pkt[0]->pts;
                const std::int64_t d1 = pkt[1]->dts != AV_NOPTS_VALUE ? pkt[1]->dts : pkt[1]->pts;
                // Compares across time bases: 40 in 1/1000 and 3600 in 1/90000 are both 0.04 s, so
                // the result is 0 and main goes first.
                if (av_compare_ts(d1, tb1, d0, tb0) < 0) k = 1;
            }
            if (k == 0) {
                while (next_cue != cues.end() && next_cue->unit < unit) ++next_cue;
                // Units count main's packets from 0 in decode order. One cue per unit is taken;
                // the loop above skips any further ones for it at the next packet.
                if (text >= 0 && next_cue != cues.end() && next_cue->unit == unit) {
                    // Timing has to be read before the write below, which empties the packet. The
                    // cue lasts as long as its frame.
                    waiting.emplace(pkt[0]->pts, std::make_pair(next_cue->text, pkt[0]->duration));
                }
                ++unit;
                // A cue at 120 waits until a main packet with decode time 120 or later arrives,
                // and goes out ahead of it. Without a decode time there is no such bound, hence
                // the lowest value.
                release(pkt[0]->dts != AV_NOPTS_VALUE ? pkt[0]->dts : INT64_MIN);
            }
            w.write(pkt[k], to[k], in[k].fmt->streams[0]->time_base);
            av_packet_unref(pkt[k]);
            read(k);
        }
        // No frames are left to come before them, so the remaining cues go out, ahead of the
        // trailer.
        release(INT64_MAX);
        w.finish();
    } catch (...) {
        av_packet_free(&pkt[0]);
        av_packet_free(&pkt[1]);
        throw;
    }
    av_packet_free(&pkt[0]);
    av_packet_free(&pkt[1]);
}

track_layout av_read_layout(const std::string &path) {
    libav_capture_log();
    input in;
    open_input(in, path);
    track_layout t;
    for (unsigned i = 0; i < in.fmt->nb_streams; ++i) {
        const AVStream *st = in.fmt->streams[i];
        const AVCodecParameters *par = st->codecpar;
        // Lists stream indices in the container's order. Cover pictures are stored as video
        // streams too, and the disposition test leaves them out.
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC) &&
            (st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
            t.video.push_back(static_cast<int>(i));
        }
        const AVDictionaryEntry *title = av_dict_get(st->metadata, "title", nullptr, 0);
        // The handler's name is a fallback for files without a title; a title that is present
        // decides alone, even if it does not match.
        if (title == nullptr) title = av_dict_get(st->metadata, "handler_name", nullptr, 0);
        // The first matching track is kept, as t.text is no longer negative after it.
        if (par->codec_type == AVMEDIA_TYPE_SUBTITLE && t.text < 0 && title != nullptr &&
            std::strcmp(title->value, DESC_TITLE) == 0) {
            t.text = static_cast<int>(i);
        }
    }
    return t;
}

// Calls back once per non-empty cue, in file order, with the text alone and no times. The stream
// is an index such as av_read_layout reports; a negative or too large one throws.
void av_read_cues(const std::string &path, int stream, const std::function<void(const std::string &)> &cue) {
    input in;
    open_input(in, path);
    if (stream < 0 || static_cast<unsigned>(stream) >= in.fmt->nb_streams) throw tool_error(path + ": no text track");
    const bool mov = in.fmt->streams[stream]->codecpar->codec_id == AV_CODEC_ID_MOV_TEXT;
    AVPacket *pkt = av_packet_alloc();
    if (pkt == nullptr) throw std::bad_alloc();
    while (av_read_frame(in.fmt, pkt) >= 0) {
        if (pkt->stream_index == stream && pkt->size > 0) {
            const char *text = reinterpret_cast<const char *>(pkt->data);
            std::size_t size = static_cast<std::size_t>(pkt->size);
            if (mov && size >= 2) {
                const std::size_t len = (static_cast<std::size_t>(pkt->data[0]) << 8) | pkt->data[1];
                text += 2;
                // The stated length is capped by what the packet holds: 500 in a 10-byte packet
                // yields 8 bytes. A shorter length cuts off what follows the text, such as style
                // boxes.
                size = std::min(len, size - 2);
            }
            if (size > 0) cue(std::string(text, size)); // MP4 fills the gaps between cues with empty ones
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
}

} // namespace sorvel::tool
