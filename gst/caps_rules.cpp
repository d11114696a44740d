/*
 * Judges caps by subset tests: codec_media compares media types only, usable_caps demands fixed
 * caps within the pad's template and yields the codec, and au_aligned reads the alignment of caps
 * already taken.
 */
#include "caps_rules.h"

namespace sorvel::gst {

bool codec_media(GstCaps *caps) {
    GstCaps *media = gst_caps_from_string("video/x-h264; video/x-h265");
    const bool ok = gst_caps_is_subset(caps, media);
    gst_caps_unref(media);
    return ok;
}

bool usable_caps(GstElement *element, GstPad *pad, GstCaps *caps, const char *takes, tool::codec_id &codec,
                 std::string &last_refused) {
    GstCaps *templ = gst_pad_get_pad_template_caps(pad);
    const bool usable = gst_caps_is_fixed(caps) && gst_caps_is_subset(caps, templ);
    gst_caps_unref(templ);
    if (usable) {
        // Forgetting the last refusal lets the same caps raise an error again if they return after
        // good ones.
        last_refused.clear();
        // Fixed caps hold exactly one structure, so index 0 is enough.
        codec = gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-h265") ? tool::codec_id::h265
                                                                                        : tool::codec_id::h264;
        return true;
    }
    gchar *text = gst_caps_to_string(caps);
    GstElementFactory *factory = gst_element_get_factory(element);
    const gchar *name = factory != nullptr ? GST_OBJECT_NAME(factory) : GST_ELEMENT_NAME(element);
    // Upstream sends the caps again ahead of its next buffer.
    if (last_refused != text) {
        GST_ELEMENT_ERROR(element, CORE, NEGOTIATION, ("Caps not supported on pad %s.", GST_PAD_NAME(pad)),
                          ("%s takes %s; refused caps: %s", name, takes, text));
        last_refused = text;
    }
    g_free(text);
    return false;
}

bool au_aligned(GstCaps *caps) {
    // A missing alignment field reads as null, which g_strcmp0 accepts and finds unequal to "au".
    return g_strcmp0(gst_structure_get_string(gst_caps_get_structure(caps, 0), "alignment"), "au") == 0;
}

} // namespace sorvel::gst
