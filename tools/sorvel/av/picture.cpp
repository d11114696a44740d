/*
 * Decodes access units into pictures, scales them to RGB, and packs an RGB image as PNG bytes. A
 * caller sends units tagged with their index, calls finish() after the last, and collects pictures
 * with next(); convert() then works on the picture the latest successful next() left in frame_.
 * Pictures that send() has to take out early wait in a queue that next() empties before asking the
 * decoder again, which keeps their order.
 */
#include "av/picture.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "av/av_util.h"
#include "av/parser.h"
#include "tool_error.h"

namespace sorvel::tool {

namespace {

// FFmpeg's free calls take a pointer's address and null it; here that is only the deleter's own
// copy.
struct context_free {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct frame_free {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct packet_free {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct sws_free {
    void operator()(SwsContext *s) const { sws_freeContext(s); }
};
using context_ptr = std::unique_ptr<AVCodecContext, context_free>;
using frame_ptr = std::unique_ptr<AVFrame, frame_free>;
using packet_ptr = std::unique_ptr<AVPacket, packet_free>;

// `setup` runs between allocation and avcodec_open2 because sizes, pixel format and threading must
// be set before the codec opens. `what` serves the messages alone.
context_ptr open_codec(const AVCodec *codec, const char *what, const std::function<void(AVCodecContext *)> &setup) {
    if (codec == nullptr) throw tool_error(std::string("FFmpeg has no ") + what);
    context_ptr ctx(avcodec_alloc_context3(codec));
    if (!ctx) throw tool_error("out of memory");
    setup(ctx.get());
    const int err = avcodec_open2(ctx.get(), codec, nullptr);
    if (err < 0) throw tool_error(std::string("cannot open FFmpeg's ") + what + ": " + av_error_text(err));
    return ctx;
}

class av_decoder final : public picture_decoder {
public:
    explicit av_decoder(codec_id codec)
        : ctx_(open_codec(avcodec_find_decoder(av_codec(codec)),
                          codec == codec_id::h265 ? "H.265 decoder" : "H.264 decoder",
                          [](AVCodecContext *c) {
                              // Every picture from a key frame on is decoded, a
                              // GOP's worth or more: as many threads as cores.
                              c->thread_count = 0;
                              // Frame threads hold pictures back, so next() can return false after
                              // a successful send(), and the last pictures come only after
                              // finish().
                              c->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
                          })),
          frame_(av_frame_alloc()), packet_(av_packet_alloc()) {
        if (!frame_ || !packet_) throw tool_error("out of memory");
    }

    bool send(const std::uint8_t *data, std::size_t size, std::int64_t index) override {
        // An empty unit has nothing to decode and counts as taken; FFmpeg uses packets without
        // data to mark the end of the stream.
        if (size == 0) return true;
        // The packet gets a buffer of its own, with the padding decoders read into, so the caller
        // may reuse its bytes once send() returns.
        if (av_new_packet(packet_.get(), static_cast<int>(size)) < 0) throw tool_error("out of memory");
        std::copy(data, data + size, packet_->data);
        // The decoder gives each picture the pts of the packet that began it,
        // reordered with it (frame threads too): the access unit's own tag.
        // No dts, so nothing can be guessed from one.
        packet_->pts = index;
        packet_->dts = AV_NOPTS_VALUE;
        int err = avcodec_send_packet(ctx_.get(), packet_.get());
        // Frame threads full: the pictures done wait here for next().
        while (err == AVERROR(EAGAIN)) {
            // EAGAIN means the packet was not taken, so each round removes one picture and offers
            // the same packet again. If no picture comes out either, the loop ends with the error
            // kept and send() returns false.
            frame_ptr done(av_frame_alloc());
            if (!done) throw tool_error("out of memory");
            if (avcodec_receive_frame(ctx_.get(), done.get()) < 0) break;
            waiting_.push_back(std::move(done));
            err = avcodec_send_packet(ctx_.get(), packet_.get());
        }
        av_packet_unref(packet_.get());
        return err >= 0;
    }

    // A null packet starts draining: next() then yields the pictures still held until none is
    // left. The decoder takes no further units after it.
    void finish() override { avcodec_send_packet(ctx_.get(), nullptr); }

    bool next(picture_shape &shape) override {
        av_frame_unref(frame_.get());
        // Queued pictures left the decoder before anything it still holds, so they go first.
        // Moving a reference needs an empty target, hence the unref above.
        if (!waiting_.empty()) {
            av_frame_move_ref(frame_.get(), waiting_.front().get());
            waiting_.pop_front();
        } else if (avcodec_receive_frame(ctx_.get(), frame_.get()) < 0) {
            // Either the decoder wants more input or, after finish(), it has run out; the caller
            // tells which by where it stands.
            return false;
        }
        // Not best_effort_timestamp: with B-frames the tags are not in
        // display order, and it takes the output packet's dts instead.
        shape.index = frame_->pts != AV_NOPTS_VALUE ? frame_->pts : -1;
        shape.width = frame_->width;
        shape.height = frame_->height;
        const AVRational sar = frame_->sample_aspect_ratio;
        // An unknown ratio (0/1) counts as square pixels. The width above is not corrected for it:
        // 1440x1080 with 4:3 pixels reports 1440 and 1.333, and is meant to be shown 1920 wide.
        shape.aspect = sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0;
        return true;
    }

    image convert(int width, int height) override {
        const auto format = static_cast<AVPixelFormat>(frame_->format);
        // The old context is released to the call, which returns it if the sizes and format still
        // match, or else frees it and makes another. Keeping ownership here would free it twice.
        sws_.reset(sws_getCachedContext(sws_.release(), frame_->width, frame_->height, format, width, height,
                                        AV_PIX_FMT_RGB24, SWS_AREA | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
        if (!sws_) throw tool_error("libswscale cannot convert pictures of this format");
        // The stream's own matrix and range, else BT.601 at limited range.
        const int matrix = frame_->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709
                           : frame_->colorspace == AVCOL_SPC_BT2020_NCL || frame_->colorspace == AVCOL_SPC_BT2020_CL
                               ? SWS_CS_BT2020
                               : SWS_CS_DEFAULT;
        const int full = frame_->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
        // Set on each call, since a reused context still has the previous picture's matrix and
        // range. The output is full-range RGB; brightness 0 and 1 << 16 for contrast and
        // saturation (1.0 in 16.16 fixed point) change nothing.
        sws_setColorspaceDetails(sws_.get(), sws_getCoefficients(matrix), full, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 0, 1 << 16, 1 << 16);
        image out(width, height);
        std::uint8_t *dst[4] = {out.rgb.data(), nullptr, nullptr, nullptr};
        // Packed RGB is a single plane of three bytes a pixel, rows without padding: a width of
        // 320 gives a stride of 960.
        int stride[4] = {width * 3, 0, 0, 0};
        sws_scale(sws_.get(), frame_->data, frame_->linesize, 0, frame_->height, dst, stride);
        return out;
    }

private:
    context_ptr ctx_;
    frame_ptr frame_;
    packet_ptr packet_;
    std::deque<frame_ptr> waiting_;
    std::unique_ptr<SwsContext, sws_free> sws_;
};

} // namespace

std::unique_ptr<picture_decoder> av_open_decoder(codec_id codec) { return std::make_unique<av_decoder>(codec); }

std::vector<std::uint8_t> av_encode_png(const image &img) {
    context_ptr ctx = open_codec(avcodec_find_encoder(AV_CODEC_ID_PNG), "PNG encoder", [&img](AVCodecContext *c) {
        c->width = img.width;
        c->height = img.height;
        c->pix_fmt = AV_PIX_FMT_RGB24;
        c->time_base = {1, 1};
        // A filter chosen for each row: files a fifth smaller.
        av_opt_set(c->priv_data, "pred", "mixed", 0);
    });
    frame_ptr frame(av_frame_alloc());
    packet_ptr packet(av_packet_alloc());
    if (!frame || !packet) throw tool_error("out of memory");
    // Format and size must agree with what the encoder was opened with.
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = img.width;
    frame->height = img.height;
    frame->pts = 0;
    // Not reference-counted: the encoder takes a copy.
    av_image_fill_arrays(frame->data, frame->linesize, const_cast<std::uint8_t *>(img.rgb.data()), AV_PIX_FMT_RGB24,
                         img.width, img.height, 1);
    int err = avcodec_send_frame(ctx.get(), frame.get());
    // One image is the whole stream, so the null frame follows at once and lets the encoder
    // finish.
    if (err >= 0) err = avcodec_send_frame(ctx.get(), nullptr);
    std::vector<std::uint8_t> png;
    while (err >= 0) {
        err = avcodec_receive_packet(ctx.get(), packet.get());
        if (err < 0) break;
        png.insert(png.end(), packet->data, packet->data + packet->size);
        av_packet_unref(packet.get());
    }
    // AVERROR_EOF, everything drained, is the one good ending. A failed send skips the loop and is
    // caught here too.
    if (err != AVERROR_EOF) throw tool_error("PNG encoding failed: " + av_error_text(err));
    return png;
}

} // namespace sorvel::tool
