// sorvelmux: main access units on `main`, embedded access units on
// `embedded`, paired by decode order (or running time); out goes each main access unit with
// the carriage of its embedded access unit and description, laid out as
// `sorvel mux` lays it (libSorvelMux, include/sorvel_mux.h).
#ifndef SORVEL_GST_SORVELMUX_H
#define SORVEL_GST_SORVELMUX_H

#include <gst/base/gstaggregator.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define SORVEL_TYPE_MUX (sorvel_mux_get_type())
G_DECLARE_FINAL_TYPE(SorvelMux, sorvel_mux, SORVEL, MUX, GstAggregator)

#define SORVEL_TYPE_MUX_AUD (sorvel_mux_aud_get_type())
GType sorvel_mux_aud_get_type(void);
#define SORVEL_TYPE_MUX_PAIRING (sorvel_mux_pairing_get_type())
GType sorvel_mux_pairing_get_type(void);
#define SORVEL_TYPE_MUX_MISMATCH (sorvel_mux_mismatch_get_type())
GType sorvel_mux_mismatch_get_type(void);

GST_ELEMENT_REGISTER_DECLARE(sorvelmux);

G_END_DECLS

#endif
