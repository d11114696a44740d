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

namespace sorvel::gst {

// For accept-caps: caps of the two media types, whatever their fields.
bool codec_media(GstCaps *caps);

// The codec of fixed caps that the pad's template holds; false otherwise,
// with an element error (once for the same caps in `last_refused`) that
// names the caps and what the element takes.
bool usable_caps(GstElement *element, GstPad *pad, GstCaps *caps, tool::codec_id &codec, std::string &last_refused);

} // namespace sorvel::gst

#endif
