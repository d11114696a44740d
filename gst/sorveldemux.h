// sorveldemux: one H.264/H.265 access unit in, its main stream out on `main`
// and the embedded stream carried in its SEI units out on `embedded`, the
// frame's description as a meta on both (see desc_meta.h).
#ifndef SORVEL_GST_SORVELDEMUX_H
#define SORVEL_GST_SORVELDEMUX_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define SORVEL_TYPE_DEMUX (sorvel_demux_get_type())
G_DECLARE_FINAL_TYPE(SorvelDemux, sorvel_demux, SORVEL, DEMUX, GstElement)

GST_ELEMENT_REGISTER_DECLARE(sorveldemux);

G_END_DECLS

#endif
