/* Prints each frame's description as sorveldemux attaches it to the main
 * stream's buffers, read in a pad probe, as JSON Lines like `sorvel split
 * --desc` writes them (the C twin of descriptions.py):
 *
 *     cc descriptions.c $(pkg-config --cflags --libs gstreamer-1.0) -o descriptions
 *     GST_PLUGIN_PATH=... ./descriptions muxed.264
 */
#include <gst/gst.h>
#include <stdio.h>
#include <string.h>

/* Plays the file through a parser, the demuxer and a fakesink, and prints from a buffer probe on
   the demuxer's main pad. The main thread builds the pipeline, installs the probe and then waits
   on the bus, while the probe runs as buffers pass. The two share only the frame counter, which
   lives in main and is passed to the probe by pointer. */
static guint uint_at(const GValue *array, guint i) { return g_value_get_uint(gst_value_array_get_value(array, i)); }

static GstPadProbeReturn on_main_buffer(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
    guint64 *frame = data;
    GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
    (void)pad;
    /* snippet: gst-c */
    GstCustomMeta *meta = gst_buffer_get_custom_meta(buf, "SorvelDescriptionMeta");
    /* A buffer without the meta prints nothing but is still counted, so frame numbers in the
       output may skip. */
    if (meta != NULL) {
        const GstStructure *s = gst_custom_meta_get_structure(meta);
        guint channel_num, desc_ext, desc_param;
        gst_structure_get(s, "channel_num", G_TYPE_UINT, &channel_num, "desc_ext", G_TYPE_UINT, &desc_ext, "desc_param",
                          G_TYPE_UINT, &desc_param, NULL);
        /* The value still belongs to the structure, so it is not freed here. */
        const GValue *rows = gst_structure_get_value(s, "rows"); /* array of arrays of guint */
        printf("{\"frame\":%" G_GUINT64_FORMAT ",\"channel_num\":%u,\"desc_ext\":%u,\"desc_param\":%u,\"rows\":[",
               *frame, channel_num, desc_ext, desc_param);
        for (guint r = 0; r < gst_value_array_get_size(rows); ++r) {
            const GValue *row = gst_value_array_get_value(rows, r);
            /* The comma goes ahead of every row but the first, and the columns do the same: rows
               1,2 and 3,4 come out as [1,2],[3,4]. */
            printf("%s[", r ? "," : "");
            for (guint c = 0; c < gst_value_array_get_size(row); ++c) printf("%s%u", c ? "," : "", uint_at(row, c));
            printf("]");
        }
        printf("]}\n");
    }
    /* end snippet */
    ++*frame;
    /* Lets the buffer travel on to the sink; the probe only reads it. */
    return GST_PAD_PROBE_OK;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s MUXED.264|MUXED.265\n", argv[0]);
        return 2;
    }
    gst_init(&argc, &argv);
    const char *ext = strrchr(argv[1], '.');
    /* The comparison is case-sensitive, and any other extension, or none, selects h264parse. */
    const gboolean h265 = ext != NULL && (!strcmp(ext, ".265") || !strcmp(ext, ".h265") || !strcmp(ext, ".hevc"));
    gchar *launch = g_strdup_printf("filesrc name=src ! %s ! sorveldemux name=demux demux.main ! fakesink",
                                    h265 ? "h265parse" : "h264parse");
    GError *err = NULL;
    GstElement *pipeline = gst_parse_launch(launch, &err);
    g_free(launch);
    if (pipeline == NULL) {
        fprintf(stderr, "descriptions: %s\n", err->message);
        return 1;
    }
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    /* Set as a property instead of being put into the launch string, where spaces or quotes in the
       path would be parsed as pipeline syntax. */
    g_object_set(src, "location", argv[1], NULL);
    gst_object_unref(src);
    GstElement *demux = gst_bin_get_by_name(GST_BIN(pipeline), "demux");
    GstPad *pad = gst_element_get_static_pad(demux, "main");
    guint64 frame = 0;
    /* Added before the pipeline starts so that the first buffer is seen too. The address of frame
       stays valid because the pipeline is stopped before main returns. */
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_main_buffer, &frame, NULL);
    gst_object_unref(pad);
    gst_object_unref(demux);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    /* The 60 seconds cover the whole run, not the gap between buffers; on timeout the result is
       NULL. */
    GstMessage *msg = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    /* Stops the streaming threads, and with them the probe, before the last references are
       dropped. */
    gst_element_set_state(pipeline, GST_STATE_NULL);
    int rc = 0;
    if (msg == NULL || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        fprintf(stderr, "descriptions: %s\n", msg == NULL ? "no end of stream within 60 s" : "the pipeline failed");
        rc = 1;
    }
    if (msg != NULL) gst_message_unref(msg);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    return rc;
}
