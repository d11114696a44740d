// The RTSP server of `serve`, made with GStreamer's RTSP server library.
//
// One producer per mount (the tool's read loop) and a media of its own for
// every client: appsrc ! h264parse/h265parse ! payloader. The library's
// shared media would feed every client from one pipeline, where a client
// that stops reading holds the others back; here each client has its own
// queue (its appsrc), and one that falls behind by client_queue access
// units loses frames up to the next key frame its queue has room for, the
// others untouched. The parser repeats the parameter sets ahead of every
// key frame (config-interval=-1), so a client that joins starts at the next
// key frame, decodable, and its SDP has the stream's own parameter sets.
#include "rtsp/server.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tool_error.h"

namespace sorvel::tool {

namespace {

constexpr const char *ROLE = "viewer";

struct feed {
    GstElement *src = nullptr; // a reference of ours
    bool started = false;      // has had its first key frame
    bool fed = false;          // has had a unit
    bool behind = false;       // losing frames up to a key frame
    std::int64_t base = 0;     // the first unit's decode time: its times start at 0
    std::uint64_t dropped_run = 0;
    ~feed() {
        if (src != nullptr) gst_object_unref(src);
    }
};

struct mount_state {
    std::vector<std::shared_ptr<feed>> feeds;
    mount_stats stats;
};

class gst_server;

struct configure_data {
    gst_server *server;
    mount_id mount;
};

class gst_server final : public rtsp_server {
public:
    explicit gst_server(const rtsp_options &opt);
    ~gst_server() override;

    int port() const override { return port_; }
    void push(mount_id m, const rtsp_unit &unit) override;
    bool wait_for_client() override;
    std::size_t finish(double seconds) override;
    std::vector<mount_stats> stats() const override;

    void configured(mount_id m, GstRTSPMedia *media);
    void connected(GstRTSPClient *client);
    void closed();
    void unprepared(GstRTSPMedia *media);

private:
    void log(const std::string &line) const {
        if (opt_.log != nullptr) opt_.log(line);
    }
    bool stopping() const { return opt_.stop_requested != nullptr && opt_.stop_requested(); }

    rtsp_options opt_;
    GMainContext *context_ = nullptr;
    GMainLoop *loop_ = nullptr;
    GstRTSPServer *server_ = nullptr;
    guint source_ = 0;
    std::thread thread_;
    int port_ = 0;
    configure_data data_[MOUNT_COUNT];

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    mount_state mounts_[MOUNT_COUNT];
    // Which feed each media has, to drop it when the media goes.
    std::vector<std::pair<GstRTSPMedia *, std::shared_ptr<feed>>> media_feeds_;
    std::size_t connections_ = 0;
    bool any_client_ = false;
    bool ended_ = false;
};

void on_configure(GstRTSPMediaFactory *, GstRTSPMedia *media, gpointer user) {
    auto *d = static_cast<configure_data *>(user);
    d->server->configured(d->mount, media);
}

// The units come paced already (a file at its rate, a live input as it
// comes): the sinks send each at once. Synced to the clock, a client's
// stream would stay behind by whatever its queue held when it was set
// playing (the units of its handshake).
void on_prepared(GstRTSPMedia *media, gpointer) {
    GstElement *bin = gst_rtsp_media_get_element(media);
    GstObject *pipeline = gst_object_get_parent(GST_OBJECT(bin));
    gst_object_unref(bin);
    if (pipeline == nullptr) return;
    GstIterator *it = gst_bin_iterate_sinks(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto *sink = static_cast<GstElement *>(g_value_get_object(&item));
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "sync") != nullptr) {
            g_object_set(sink, "sync", FALSE, nullptr);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    gst_object_unref(pipeline);
}

void on_unprepared(GstRTSPMedia *media, gpointer user) { static_cast<gst_server *>(user)->unprepared(media); }

void on_closed(GstRTSPClient *, gpointer user) { static_cast<gst_server *>(user)->closed(); }

void on_connected(GstRTSPServer *, GstRTSPClient *client, gpointer user) {
    static_cast<gst_server *>(user)->connected(client);
}

GstRTSPFilterResult close_client(GstRTSPServer *, GstRTSPClient *, gpointer) { return GST_RTSP_FILTER_REMOVE; }

std::string launch_line(codec_id codec, rational rate) {
    const bool hevc = codec == codec_id::h265;
    std::string caps = std::string(hevc ? "video/x-h265" : "video/x-h264") + ",stream-format=byte-stream,alignment=au";
    if (rate.num > 0 && rate.den > 0) caps += ",framerate=" + std::to_string(rate.num) + "/" + std::to_string(rate.den);
    return "( appsrc name=src is-live=true format=time do-timestamp=false max-bytes=0 caps=\"" + caps + "\" ! " +
           (hevc ? "h265parse" : "h264parse") + " config-interval=-1 ! " + (hevc ? "rtph265pay" : "rtph264pay") +
           " name=pay0 pt=96 )";
}

gst_server::gst_server(const rtsp_options &opt) : opt_(opt) {
    GError *err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
        const std::string why = err != nullptr ? err->message : "unknown";
        if (err != nullptr) g_error_free(err);
        throw tool_error("GStreamer did not start: " + why);
    }
    for (const char *element : {"appsrc", opt.codec == codec_id::h265 ? "h265parse" : "h264parse",
                                opt.codec == codec_id::h265 ? "rtph265pay" : "rtph264pay"}) {
        GstElementFactory *f = gst_element_factory_find(element);
        if (f == nullptr) {
            throw tool_error(std::string("serve needs GStreamer's ") + element +
                             " (Debian: gstreamer1.0-plugins-base, -good and -bad)");
        }
        gst_object_unref(f);
    }
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    server_ = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server_, opt.host.c_str());
    gst_rtsp_server_set_service(server_, std::to_string(opt.port).c_str());

    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server_);
    const std::string launch = launch_line(opt.codec, opt.frame_rate);
    for (std::size_t i = 0; i < MOUNT_COUNT; ++i) {
        GstRTSPMediaFactory *f = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(f, launch.c_str());
        gst_rtsp_media_factory_set_shared(f, FALSE);
        data_[i] = {this, static_cast<mount_id>(i)};
        g_signal_connect(f, "media-configure", G_CALLBACK(on_configure), &data_[i]);
        if (!opt.user.empty()) {
            gst_rtsp_media_factory_add_role(f, ROLE, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                            GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
        }
        gst_rtsp_mount_points_add_factory(mounts, MOUNT_PATHS[i], f); // takes f
    }
    g_object_unref(mounts);

    if (!opt.user.empty()) {
        GstRTSPAuth *auth = gst_rtsp_auth_new();
        gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
        GstRTSPToken *token =
            gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, ROLE, nullptr);
        gst_rtsp_auth_add_digest(auth, opt.user.c_str(), opt.password.c_str(), token);
        gst_rtsp_token_unref(token);
        gst_rtsp_server_set_auth(server_, auth);
        g_object_unref(auth);
    }

    g_signal_connect(server_, "client-connected", G_CALLBACK(on_connected), this);
    GSource *source = gst_rtsp_server_create_source(server_, nullptr, &err);
    if (source == nullptr) {
        const std::string why = err != nullptr ? err->message : "unknown";
        if (err != nullptr) g_error_free(err);
        g_object_unref(server_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        throw tool_error("cannot listen on " + opt.host + ":" + std::to_string(opt.port) + ": " + why);
    }
    port_ = gst_rtsp_server_get_bound_port(server_);
    source_ = g_source_attach(source, context_);
    g_source_unref(source);
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

gst_server::~gst_server() {
    gst_rtsp_server_client_filter(server_, close_client, nullptr);
    if (GSource *s = g_main_context_find_source_by_id(context_, source_)) g_source_destroy(s);
    g_main_loop_quit(loop_);
    thread_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        media_feeds_.clear();
        for (auto &m : mounts_) m.feeds.clear();
    }
    g_object_unref(server_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void gst_server::configured(mount_id m, GstRTSPMedia *media) {
    GstElement *bin = gst_rtsp_media_get_element(media);
    GstElement *src = gst_bin_get_by_name(GST_BIN(bin), "src");
    gst_object_unref(bin);
    if (src == nullptr) return;
    auto f = std::make_shared<feed>();
    f->src = src;
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) {
        gst_app_src_end_of_stream(GST_APP_SRC(src));
        return;
    }
    mounts_[static_cast<std::size_t>(m)].feeds.push_back(f);
    mounts_[static_cast<std::size_t>(m)].stats.clients++;
    media_feeds_.emplace_back(media, f);
    g_signal_connect(media, "unprepared", G_CALLBACK(on_unprepared), this);
    g_signal_connect(media, "prepared", G_CALLBACK(on_prepared), nullptr);
    any_client_ = true;
    changed_.notify_all();
}

void gst_server::connected(GstRTSPClient *client) {
    g_signal_connect(client, "closed", G_CALLBACK(on_closed), this);
    std::lock_guard<std::mutex> lock(mutex_);
    ++connections_;
}

void gst_server::closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connections_ > 0) --connections_;
    changed_.notify_all();
}

void gst_server::unprepared(GstRTSPMedia *media) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = media_feeds_.begin(); it != media_feeds_.end(); ++it) {
        if (it->first != media) continue;
        for (auto &m : mounts_) m.feeds.erase(std::remove(m.feeds.begin(), m.feeds.end(), it->second), m.feeds.end());
        media_feeds_.erase(it);
        break;
    }
    changed_.notify_all();
}

void gst_server::push(mount_id m, const rtsp_unit &unit) {
    const std::string path = MOUNT_PATHS[static_cast<std::size_t>(m)];
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mount_state &ms = mounts_[static_cast<std::size_t>(m)];
        ms.stats.units++;
        if (ms.feeds.empty() || unit.size == 0) return;
        GstMemory *mem = nullptr;
        for (const auto &f : ms.feeds) {
            if (!f->started) {
                if (!unit.key) continue;
                f->started = true;
                f->base = unit.dts != NO_TIME ? unit.dts : unit.pts;
                lines.push_back(path + ": a client starts at frame " + std::to_string(unit.frame));
            }
            const guint64 queued = gst_app_src_get_current_level_buffers(GST_APP_SRC(f->src));
            if (queued >= opt_.client_queue || (f->behind && !unit.key)) {
                if (!f->behind) lines.push_back(path + ": a client is behind at frame " + std::to_string(unit.frame));
                f->behind = true;
                f->dropped_run++;
                ms.stats.dropped++;
                continue;
            }
            if (f->behind) {
                lines.push_back(path + ": the client behind goes on at frame " + std::to_string(unit.frame) +
                                " (" + std::to_string(f->dropped_run) + " frames lost)");
                f->behind = false;
                f->dropped_run = 0;
            }
            GstBuffer *b = nullptr;
            if (!f->fed && unit.params_size > 0) {
                b = gst_buffer_new_allocate(nullptr, unit.params_size + unit.size, nullptr);
                gst_buffer_fill(b, 0, unit.params, unit.params_size);
                gst_buffer_fill(b, unit.params_size, unit.data, unit.size);
            } else if (mem == nullptr) {
                gpointer copy = g_memdup2(unit.data, unit.size); // once for every client of the mount
                mem = gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, copy, unit.size, 0, unit.size, copy, g_free);
            }
            if (b == nullptr) {
                b = gst_buffer_new();
                gst_buffer_append_memory(b, gst_memory_ref(mem));
            }
            f->fed = true;
            // Times from the client's first unit on, so its pipeline's clock
            // does not hold the first one back for the time already served.
            if (unit.pts != NO_TIME) GST_BUFFER_PTS(b) = static_cast<GstClockTime>(std::max<std::int64_t>(0, unit.pts - f->base));
            if (unit.dts != NO_TIME) GST_BUFFER_DTS(b) = static_cast<GstClockTime>(std::max<std::int64_t>(0, unit.dts - f->base));
            if (unit.duration > 0) GST_BUFFER_DURATION(b) = static_cast<GstClockTime>(unit.duration);
            if (!unit.key) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
            gst_app_src_push_buffer(GST_APP_SRC(f->src), b); // takes b
            ms.stats.sent++;
        }
        if (mem != nullptr) gst_memory_unref(mem); // the copy goes with the buffers' last reference
    }
    for (const auto &l : lines) log(l);
}

bool gst_server::wait_for_client() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!any_client_) {
        if (stopping()) return false;
        changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

std::size_t gst_server::finish(double seconds) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_ = true;
        for (auto &m : mounts_) {
            for (auto &f : m.feeds) gst_app_src_end_of_stream(GST_APP_SRC(f->src));
        }
        // The clients see the end (an RTCP BYE behind the last packet), tear
        // their sessions down and close their connections.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
        while (connections_ > 0 && std::chrono::steady_clock::now() < until) {
            changed_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
        }
    }
    std::size_t left = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left = connections_;
    }
    gst_rtsp_server_client_filter(server_, close_client, nullptr); // REMOVE: returns no list
    return left;
}

std::vector<mount_stats> gst_server::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<mount_stats> s;
    for (const auto &m : mounts_) s.push_back(m.stats);
    return s;
}

} // namespace

std::unique_ptr<rtsp_server> open_rtsp_server(const rtsp_options &opt) { return std::make_unique<gst_server>(opt); }

} // namespace sorvel::tool
