// The tool's RTSP server side, a module loaded by `serve` alone (like av/ is
// for FFmpeg): the tool starts, and every other command runs, where
// GStreamer's RTSP server library is not installed.
//
// This table is the boundary. server.cpp and entry.cpp run inside the
// module (sorvel-rtsp.so); loader.* is the tool's side. Only this folder
// includes GStreamer's headers.
#ifndef SORVEL_TOOL_RTSP_MODULE_H
#define SORVEL_TOOL_RTSP_MODULE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec.h"
#include "stream.h"

namespace sorvel::tool {

// The server's mounts, in the order of their names.
enum class mount_id { main, embedded, muxed };
inline constexpr const char *MOUNT_PATHS[] = {"/main", "/embedded", "/muxed"};
inline constexpr std::size_t MOUNT_COUNT = 3;

struct rtsp_options {
    std::string host = "127.0.0.1";
    int port = 8554; // 0: one the system picks (rtsp_server::port() tells)
    codec_id codec = codec_id::h264;
    rational frame_rate; // 0/0: unknown
    // Digest credentials; no user: every client is let in.
    std::string user, password;
    // Access units a client's queue holds before it is behind: it then
    // loses frames up to the next key frame its queue has room for.
    std::size_t client_queue = 100;
    // The tool's message(), for the lines of clients joining and falling
    // behind (called from the thread that pushes); null: none.
    void (*log)(const std::string &line) = nullptr;
    // The tool's stop flag: waits end early once it is true.
    bool (*stop_requested)() = nullptr;
};

// One access unit for a mount, its times in nanoseconds (NO_TIME: unknown).
struct rtsp_unit {
    const std::uint8_t *data = nullptr;
    std::size_t size = 0;
    std::int64_t pts = NO_TIME, dts = NO_TIME, duration = 0;
    bool key = false;       // a client may start here
    // The stream's latest parameter sets (Annex B), which a client's first
    // unit gets ahead of it: the parser keeps what stands ahead of the
    // unit's own (it drops units ahead of the first SPS it has seen), and
    // a stream that sends them once still reaches a late client whole.
    const std::uint8_t *params = nullptr;
    std::size_t params_size = 0;
    std::uint64_t frame = 0; // the input's access unit, for the lines of log
};

struct mount_stats {
    std::uint64_t clients = 0;  // in all
    std::uint64_t units = 0;    // pushed to the mount
    std::uint64_t sent = 0;     // handed to clients, summed over them
    std::uint64_t dropped = 0;  // lost by clients behind, summed over them
};

class rtsp_server {
public:
    virtual ~rtsp_server() = default; // closes every connection left
    // The port it listens on.
    virtual int port() const = 0;
    // One access unit to every client of mount `m` that has started (or
    // starts here, at a key frame). Never blocks on a client.
    virtual void push(mount_id m, const rtsp_unit &unit) = 0;
    // Waits until some client asks for a mount; false when the stop flag
    // came first.
    virtual bool wait_for_client() = 0;
    // The end: end-of-stream to every client, then up to `seconds` for them
    // to leave (a TEARDOWN once their players saw the end) before the
    // server closes the connections left. Returns how many it closed.
    virtual std::size_t finish(double seconds) = 0;
    virtual std::vector<mount_stats> stats() const = 0;
};

struct rtsp_module {
    int version; // RTSP_MODULE_VERSION of the module's build
    // A server listening on opt.host:opt.port; failures throw tool_error.
    std::unique_ptr<rtsp_server> (*open)(const rtsp_options &opt);
};

constexpr int RTSP_MODULE_VERSION = 1;
constexpr const char *RTSP_MODULE_ENTRY = "sorvel_rtsp_module";
using rtsp_module_entry = const rtsp_module *();

} // namespace sorvel::tool

#endif
