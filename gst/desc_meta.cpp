#include "desc_meta.h"

namespace sorvel::gst {

const GstMetaInfo *desc_meta_info() {
    static const GstMetaInfo *info = [] {
        // No tags: a description belongs to the frame, not to its pixels or
        // its memory, so every transformation keeps it.
        const gchar *tags[] = {nullptr};
        return gst_meta_register_custom(DESC_META_NAME, tags, nullptr, nullptr, nullptr);
    }();
    return info;
}

namespace {

void append_uint(GValue *array, guint v) {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_UINT);
    g_value_set_uint(&value, v);
    gst_value_array_append_and_take_value(array, &value);
}

bool read_uint(const GstStructure *s, const char *field, guint max, guint &out, std::string &error) {
    if (!gst_structure_get_uint(s, field, &out)) {
        int v = 0;
        if (!gst_structure_get_int(s, field, &v) || v < 0) {
            error = std::string("no unsigned integer field ") + field;
            return false;
        }
        out = static_cast<guint>(v);
    }
    if (out > max) {
        error = std::string(field) + " " + std::to_string(out) + " is above " + std::to_string(max);
        return false;
    }
    return true;
}

bool value_uint(const GValue *v, guint &out) {
    if (G_VALUE_HOLDS_UINT(v)) {
        out = g_value_get_uint(v);
        return true;
    }
    if (G_VALUE_HOLDS_INT(v) && g_value_get_int(v) >= 0) {
        out = static_cast<guint>(g_value_get_int(v));
        return true;
    }
    return false;
}

} // namespace

namespace {

void fill(GstStructure *s, const builder::description &desc) {
    gst_structure_set(s, "channel_num", G_TYPE_UINT, static_cast<guint>(desc.channel_num), "desc_ext", G_TYPE_UINT,
                      static_cast<guint>(desc.desc_ext), "desc_param", G_TYPE_UINT, static_cast<guint>(desc.desc_param),
                      nullptr);
    const std::size_t cols = desc.desc_ext != 0 ? 6 : 4;
    GValue rows = G_VALUE_INIT;
    gst_value_array_init(&rows, static_cast<guint>(desc.rows.size()));
    for (const auto &r : desc.rows) {
        GValue row = G_VALUE_INIT;
        gst_value_array_init(&row, static_cast<guint>(cols));
        for (std::size_t c = 0; c < cols; ++c) append_uint(&row, r[c]);
        gst_value_array_append_and_take_value(&rows, &row);
    }
    gst_structure_take_value(s, "rows", &rows);
}

GstStructure *new_meta_structure(GstBuffer *buffer) {
    desc_meta_info();
    GstCustomMeta *meta = gst_buffer_add_custom_meta(buffer, DESC_META_NAME);
    return meta != nullptr ? gst_custom_meta_get_structure(meta) : nullptr;
}

} // namespace

GstStructure *desc_to_structure(const char *name, const builder::description &desc) {
    GstStructure *s = gst_structure_new_empty(name);
    fill(s, desc);
    return s;
}

bool desc_from_structure(const GstStructure *s, builder::description &desc, std::string &error) {
    guint channel_num = 0, desc_ext = 0, desc_param = 0;
    if (!read_uint(s, "channel_num", 255, channel_num, error) || !read_uint(s, "desc_ext", 255, desc_ext, error) ||
        !read_uint(s, "desc_param", 255, desc_param, error)) {
        return false;
    }
    desc.channel_num = static_cast<std::uint8_t>(channel_num);
    desc.desc_ext = static_cast<std::uint8_t>(desc_ext);
    desc.desc_param = static_cast<std::uint8_t>(desc_param);
    desc.rows.clear();
    const GValue *rows = gst_structure_get_value(s, "rows");
    if (rows == nullptr) return true; // no rows
    if (!GST_VALUE_HOLDS_ARRAY(rows)) {
        error = "rows is not an array";
        return false;
    }
    const guint n = gst_value_array_get_size(rows);
    if (n > 255) {
        error = "more than 255 rows";
        return false;
    }
    const guint cols = desc_ext != 0 ? 6 : 4;
    for (guint i = 0; i < n; ++i) {
        const GValue *row = gst_value_array_get_value(rows, i);
        if (!GST_VALUE_HOLDS_ARRAY(row) || gst_value_array_get_size(row) != cols) {
            error = "row " + std::to_string(i) + " does not hold " + std::to_string(cols) + " values";
            return false;
        }
        std::array<std::uint16_t, 6> values{};
        for (guint c = 0; c < cols; ++c) {
            guint v = 0;
            const guint max = c < 4 ? 65535 : 255;
            if (!value_uint(gst_value_array_get_value(row, c), v) || v > max) {
                error = "row " + std::to_string(i) + ", value " + std::to_string(c) + ": not an integer from 0 to " +
                        std::to_string(max);
                return false;
            }
            values[c] = static_cast<std::uint16_t>(v);
        }
        desc.rows.push_back(values);
    }
    return true;
}

const GstStructure *add_desc_meta(GstBuffer *buffer, const builder::description &desc) {
    // The meta's structure belongs to the buffer; its fields are set in place.
    GstStructure *s = new_meta_structure(buffer);
    if (s != nullptr) fill(s, desc);
    return s;
}

void add_desc_meta(GstBuffer *buffer, const GstStructure *from) {
    GstStructure *s = new_meta_structure(buffer);
    if (s == nullptr) return;
    gst_structure_foreach(
        from,
        [](GQuark field, const GValue *value, gpointer target) -> gboolean {
            gst_structure_id_set_value(static_cast<GstStructure *>(target), field, value);
            return TRUE;
        },
        s);
}

const GstStructure *find_desc_meta(GstBuffer *buffer) {
    desc_meta_info();
    GstCustomMeta *meta = gst_buffer_get_custom_meta(buffer, DESC_META_NAME);
    return meta != nullptr ? gst_custom_meta_get_structure(meta) : nullptr;
}

} // namespace sorvel::gst
