// The description of a frame on its buffers: a custom meta, so that C and
// Python (GObject introspection) read it with GStreamer's own calls:
//   gst_buffer_get_custom_meta (buf, "SorvelDescriptionMeta")
//   buf.get_custom_meta("SorvelDescriptionMeta").get_structure()
// Its structure holds channel_num, desc_ext, desc_param (guint) and rows, a
// GstValueArray of rows, each a GstValueArray of 4 guint values (6 when
// desc_ext is not 0), as in the tool's description lines.
#ifndef SORVEL_GST_DESC_META_H
#define SORVEL_GST_DESC_META_H

#include <gst/gst.h>

#include <string>

#include "sei_builder.h"

namespace sorvel::gst {

inline constexpr char DESC_META_NAME[] = "SorvelDescriptionMeta";

// Registers the meta on the first call; the plugin does so when it loads.
const GstMetaInfo *desc_meta_info();

// A new structure named `name` holding `desc`.
GstStructure *desc_to_structure(const char *name, const builder::description &desc);

// The fields of `s` back into `desc`; false, with the reason in `error`,
// when a field is missing or out of range.
bool desc_from_structure(const GstStructure *s, builder::description &desc, std::string &error);

// Adds the meta; `buffer` must be writable. Returns the meta's structure.
const GstStructure *add_desc_meta(GstBuffer *buffer, const builder::description &desc);
// Adds a meta with the fields of `from` (a meta's structure, or one of
// desc_to_structure); cheaper than building it again.
void add_desc_meta(GstBuffer *buffer, const GstStructure *from);

// The structure of the buffer's meta, or nullptr.
const GstStructure *find_desc_meta(GstBuffer *buffer);

} // namespace sorvel::gst

#endif
