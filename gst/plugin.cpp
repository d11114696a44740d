// libgstsorvel.so: sorveldemux and sorvelmux.
#include <gst/gst.h>

#include "desc_meta.h"
#include "sorveldemux.h"
#include "sorvelmux.h"

// Calls desc_meta_info() before either element is registered; if sorveldemux fails to register,
// sorvelmux is not tried and the plugin fails to load.
static gboolean plugin_init(GstPlugin *plugin) {
    sorvel::gst::desc_meta_info();
    return GST_ELEMENT_REGISTER(sorveldemux, plugin) && GST_ELEMENT_REGISTER(sorvelmux, plugin);
}

// GST_PLUGIN_DEFINE expands PACKAGE as the plugin's source module, so it must be defined ahead of
// it.
#define PACKAGE "libsorvel"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, sorvel,
                  "Main streams with an embedded H.264/H.265 stream and descriptions in their SEI units", plugin_init,
                  SORVEL_GST_VERSION, "MIT/X11", "libSorvel", "libSorvel")
