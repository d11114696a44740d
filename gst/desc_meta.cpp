#include "desc_meta.h"

#include <mutex>
#include <vector>

namespace sorvel::gst {

namespace {

// The meta's structures are kept for reuse when their buffers go: a
// description's ~10 blocks were allocated on the streaming thread and freed
// on the threads downstream (queues), where the frees contend for the
// allocator's locks. A structure taken back holds the fields of the last
// description already, so the next one of the same shape sets values only.
class structure_pool {
public:
    GstStructure *take() {
        std::lock_guard<std::mutex> hold(lock_);
        if (kept_.empty()) return nullptr;
        GstStructure *s = kept_.back();
        kept_.pop_back();
        return s;
    }
    bool give(GstStructure *s) {
        std::lock_guard<std::mutex> hold(lock_);
        if (kept_.size() >= LIMIT) return false;
        kept_.push_back(s);
        return true;
    }
    structure_pool() { kept_.reserve(LIMIT); }

private:
    // About as many as the frames in flight behind a few queues.
    static constexpr std::size_t LIMIT = 256;
    std::mutex lock_;
    std::vector<GstStructure *> kept_;
};

// Never destroyed: the structures it holds stay reachable to the end.
structure_pool &pool() {
    static structure_pool *p = new structure_pool();
    return *p;
}

// A custom meta as GStreamer lays it out (the structure follows the meta;
// public from 1.24 on, private before): checked at registration, where a
// layout that differs leaves the meta as GStreamer makes it.
struct custom_meta_layout {
    GstMeta meta;
    GstStructure *structure;
};

GstStructure *&structure_of(GstMeta *meta) { return reinterpret_cast<custom_meta_layout *>(meta)->structure; }

bool layout_holds(const GstMetaInfo *info) {
    if (info->size != sizeof(custom_meta_layout)) return false;
    GstBuffer *probe = gst_buffer_new();
    GstCustomMeta *meta = gst_buffer_add_custom_meta(probe, DESC_META_NAME);
    const bool same = meta != nullptr && gst_custom_meta_get_structure(meta) == structure_of(&meta->meta);
    gst_buffer_unref(probe);
    return same;
}

// What GStreamer's custom meta does on its own: an empty structure at init,
// freed with the meta.
GstMetaInitFunction custom_init = nullptr;
// Handed to the init as its parameter by add_desc_meta: a structure from
// the pool will do, its fields are set over.
int reuse_token;

gboolean pooled_init(GstMeta *meta, gpointer params, GstBuffer *buffer) {
    if (params != &reuse_token) return custom_init(meta, params, buffer);
    GstStructure *s = pool().take();
    if (s == nullptr) s = gst_structure_new_empty(DESC_META_NAME);
    gst_structure_set_parent_refcount(s, &GST_MINI_OBJECT_REFCOUNT(buffer));
    structure_of(meta) = s;
    return TRUE;
}

void pooled_free(GstMeta *meta, GstBuffer *) {
    GstStructure *s = structure_of(meta);
    gst_structure_set_parent_refcount(s, nullptr);
    // Any structure of the meta, whoever filled it: a reuse checks its
    // fields first.
    if (!gst_structure_has_name(s, DESC_META_NAME) || !pool().give(s)) gst_structure_free(s);
}

} // namespace

const GstMetaInfo *desc_meta_info() {
    static const GstMetaInfo *info = [] {
        // No tags: a description belongs to the frame, not to its pixels or
        // its memory, so every transformation keeps it.
        const gchar *tags[] = {nullptr};
        const GstMetaInfo *registered = gst_meta_register_custom(DESC_META_NAME, tags, nullptr, nullptr, nullptr);
        if (registered != nullptr && registered->init_func != nullptr && registered->free_func != nullptr &&
            layout_holds(registered)) {
            // The registration is ours and made once, before any meta: the
            // meta stays GStreamer's custom meta to every reader, with init
            // and free that reuse structures where add_desc_meta asks.
            auto *own = const_cast<GstMetaInfo *>(registered);
            custom_init = own->init_func;
            own->init_func = pooled_init;
            own->free_func = pooled_free;
        }
        return registered;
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

struct field_names {
    GQuark channel_num = g_quark_from_static_string("channel_num");
    GQuark desc_ext = g_quark_from_static_string("desc_ext");
    GQuark desc_param = g_quark_from_static_string("desc_param");
    GQuark rows = g_quark_from_static_string("rows");
};

const field_names &names() {
    static const field_names n;
    return n;
}

GValue make_rows(const builder::description &desc) {
    const std::size_t cols = desc.desc_ext != 0 ? 6 : 4;
    GValue rows = G_VALUE_INIT;
    gst_value_array_init(&rows, static_cast<guint>(desc.rows.size()));
    for (const auto &r : desc.rows) {
        GValue row = G_VALUE_INIT;
        gst_value_array_init(&row, static_cast<guint>(cols));
        for (std::size_t c = 0; c < cols; ++c) append_uint(&row, r[c]);
        gst_value_array_append_and_take_value(&rows, &row);
    }
    return rows;
}

void fill(GstStructure *s, const builder::description &desc) {
    const field_names &n = names();
    gst_structure_id_set(s, n.channel_num, G_TYPE_UINT, static_cast<guint>(desc.channel_num), n.desc_ext, G_TYPE_UINT,
                         static_cast<guint>(desc.desc_ext), n.desc_param, G_TYPE_UINT,
                         static_cast<guint>(desc.desc_param), nullptr);
    GValue rows = make_rows(desc);
    gst_structure_id_take_value(s, n.rows, &rows);
}

// A value the structure owns, set in place: the structure is ours (the
// meta's, on a buffer only this element holds yet).
void set_uint(const GValue *v, guint to) { g_value_set_uint(const_cast<GValue *>(v), to); }

bool holds_uint(const GstStructure *s, guint i, GQuark name) {
    return gst_structure_nth_field_name(s, i) == g_quark_to_string(name) &&
           G_VALUE_HOLDS_UINT(gst_structure_id_get_value(s, name));
}

// Sets the fields of a reused structure: values only where it has the
// fields in this order and the rows in this shape, else anew.
void refill(GstStructure *s, const builder::description &desc) {
    const field_names &n = names();
    const guint cols = desc.desc_ext != 0 ? 6 : 4;
    const GValue *rows = gst_structure_n_fields(s) == 4 && holds_uint(s, 0, n.channel_num) &&
                                 holds_uint(s, 1, n.desc_ext) && holds_uint(s, 2, n.desc_param) &&
                                 gst_structure_nth_field_name(s, 3) == g_quark_to_string(n.rows)
                             ? gst_structure_id_get_value(s, n.rows)
                             : nullptr;
    if (rows == nullptr) {
        gst_structure_remove_all_fields(s);
        fill(s, desc);
        return;
    }
    set_uint(gst_structure_id_get_value(s, n.channel_num), desc.channel_num);
    set_uint(gst_structure_id_get_value(s, n.desc_ext), desc.desc_ext);
    set_uint(gst_structure_id_get_value(s, n.desc_param), desc.desc_param);
    bool same = GST_VALUE_HOLDS_ARRAY(rows) && gst_value_array_get_size(rows) == desc.rows.size();
    for (guint i = 0; same && i < desc.rows.size(); ++i) {
        const GValue *row = gst_value_array_get_value(rows, i);
        same = GST_VALUE_HOLDS_ARRAY(row) && gst_value_array_get_size(row) == cols;
        for (guint c = 0; same && c < cols; ++c) same = G_VALUE_HOLDS_UINT(gst_value_array_get_value(row, c));
    }
    if (!same) {
        GValue fresh = make_rows(desc);
        gst_structure_id_take_value(s, n.rows, &fresh);
        return;
    }
    for (guint i = 0; i < desc.rows.size(); ++i) {
        const GValue *row = gst_value_array_get_value(rows, i);
        for (guint c = 0; c < cols; ++c) set_uint(gst_value_array_get_value(row, c), desc.rows[i][c]);
    }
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
    const GstMetaInfo *info = desc_meta_info();
    if (custom_init == nullptr) {
        GstStructure *s = new_meta_structure(buffer);
        if (s != nullptr) fill(s, desc);
        return s;
    }
    GstMeta *meta = gst_buffer_add_meta(buffer, info, &reuse_token);
    if (meta == nullptr) return nullptr;
    GstStructure *s = structure_of(meta);
    refill(s, desc);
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
