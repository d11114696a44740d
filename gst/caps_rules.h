// The caps both elements take and give: H.264 or H.265 access units in
// Annex B. Pads answer accept-caps for any caps of the two media types and
// their caps query with the template, so upstream negotiates byte-stream/au
// and caps forced otherwise reach the caps event, which refuses them with an
// error that says why (a refused accept-caps would only give upstream's
// "not-negotiated").
#ifndef SORVEL_GST_CAPS_RULES_H
#define SORVEL_GST_CAPS_RULES_H

#include <gst/gst.h>

#include <string>

#include "codec.h"

#define SORVEL_GST_CAPS_OF(media) media ", stream-format = (string) byte-stream, alignment = (string) au"
#define SORVEL_GST_CAPS SORVEL_GST_CAPS_OF("video/x-h264") "; " SORVEL_GST_CAPS_OF("video/x-h265")
// What sorveldemux takes besides: NAL units, or a byte-stream in chunks of
// any size (filesrc, tsdemux), which it cuts into access units itself.
// Access units first, so that parsers ahead of it keep giving them.
#define SORVEL_GST_STREAM_CAPS_OF(media)                                                                               \
    SORVEL_GST_CAPS_OF(media)                                                                                          \
    "; " media ", stream-format = (string) byte-stream, alignment = (string) nal; " media                              \
    ", stream-format = (string) byte-stream"
#define SORVEL_GST_STREAM_CAPS SORVEL_GST_STREAM_CAPS_OF("video/x-h264") "; " SORVEL_GST_STREAM_CAPS_OF("video/x-h265")
#define SORVEL_GST_CAPS_TEXT                                                                                           \
    "video/x-h264 or video/x-h265 with stream-format=byte-stream and alignment=au (put h264parse or h265parse "        \
    "ahead of it)"
#define SORVEL_GST_STREAM_CAPS_TEXT                                                                                    \
    "video/x-h264 or video/x-h265 with stream-format=byte-stream, of any alignment (au, nal or none)"

namespace sorvel::gst {

// For accept-caps: caps of the two media types, whatever their fields.
bool codec_media(GstCaps *caps);

// The codec of fixed caps that the pad's template holds; false otherwise,
// with an element error (once for the same caps in `last_refused`) that
// names the caps and what the element takes (`takes`, one of the texts above).
bool usable_caps(GstElement *element, GstPad *pad, GstCaps *caps, const char *takes, tool::codec_id &codec,
                 std::string &last_refused);

// Whether caps the element took hold access units already.
bool au_aligned(GstCaps *caps);

} // namespace sorvel::gst

#endif
