/*
 * Runs an input through the library and writes the results to a scratch folder that a local web
 * server offers to a browser page while they grow. For each access unit run_view() sends the main
 * and embedded bytes to two MP4 files and makes a JSON line for frames.jsonl. The line of a frame
 * with main bytes waits in a queue until paired_outputs reports that unit's times; status.json
 * tells the page how far the run is. At the end of the input the files are completed, and the
 * server goes on until a stop is requested. add_view() ties the command line to the options used
 * here.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "annexb_reader.h"
#include "cli/command.h"
#include "cli/library.h"
#include "desc_jsonl.h"
#include "http/server.h"
#include "http/web_root.h"
#include "io/scratch_dir.h"
#include "input/source.h"
#include "io/descriptors.h"
#include "io/output_file.h"
#include "main_stream.h"
#include "output/sink.h"
#include "output/timing.h"
#include "run/progress.h"
#include "run/read_loop.h"
#include "run/run_control.h"

// POSIX leaves this declaration to the program. open_browser() passes it on so that xdg-open gets
// the tool's own environment, DISPLAY included.
extern char **environ;

namespace sorvel::tool {

namespace {

struct view_options {
    std::string input;
    source_options source;
    std::string listen = "127.0.0.1";
    int port = 0;
    bool open = false;
    bool quiet = false;
};

// The MSE type of the stream, from its first SPS: avc1.PPCCLL for H.264;
// H.265 as Main profile, which is what the page asks the browser about.
std::string mime_of(codec_id codec, const std::uint8_t *data, std::size_t size) {
    if (codec == codec_id::h265) return "video/mp4; codecs=\"hvc1.1.6.L93.B0\"";
    for (const nal_unit &u : find_nal_units(data, size)) {
        // The size test covers the three bytes after the NAL header, which are read below. An SPS
        // that begins 67 64 00 1F gives avc1.64001F.
        if (u.size() >= 4 && is_sps(codec, nal_type(codec, data[u.header]))) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "video/mp4; codecs=\"avc1.%02X%02X%02X\"", data[u.header + 1],
                          data[u.header + 2], data[u.header + 3]);
            return buf;
        }
    }
    // No SPS in this unit: on the empty string run_view() tries again with the next one.
    return "";
}

// A small file the page polls, replaced whole so it never reads half of it.
void write_status(const std::string &dir, const nlohmann::json &status) {
    const std::string tmp = dir + "/.status.json", name = dir + "/status.json";
    {
        // The inner block closes the stream, and so writes it out, before the rename. Both names
        // are in one folder, so the rename replaces the old file in one step, and the leading dot
        // makes the HTTP server refuse the unfinished one.
        std::ofstream f(tmp, std::ios::trunc);
        f << status.dump() << "\n";
    }
    std::rename(tmp.c_str(), name.c_str());
}

void open_browser(const std::string &url, bool quiet) {
    const char *opener = "xdg-open";
    char *argv[] = {const_cast<char *>(opener), const_cast<char *>(url.c_str()), nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output carries the URL line for scripts, so what the opener prints must not mix
    // with it.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawnp(&pid, opener, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0 && !quiet) message("sorvel: --open: no browser to open (xdg-open not found); open the URL above");
}

// One frame's line of frames.jsonl, waiting for its presentation time.
struct frame_line {
    std::uint64_t frame = 0;
    nlohmann::json line;
};

// The locals are destroyed in reverse order, so the server's thread has ended before the scratch
// folder it reads from goes, also when an exception leaves the function.
int run_view(const view_options &opt) {
    const std::string web = web_root();
    // The page reads the outputs from it while they grow; it goes at the end.
    const char *tmp = std::getenv("TMPDIR");
    // An unset, empty or relative TMPDIR falls back to /tmp.
    scratch_dir run(std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/sorvel-view-");
    // Up before the input is opened, so a slow input does not hold back the URL. Until the first
    // write_status() below, a request for status.json gets a 404.
    http_server server({{"/", web}, {"/run/", run.path()}}, opt.listen, opt.port);
    const std::string url = "http://" + opt.listen + ":" + std::to_string(server.port()) + "/";
    // The one line a script waits for, on standard output (the library's
    // messages have descriptor 1).
    const std::string url_line = url + "\n";
    if (::write(data_stdout(), url_line.data(), url_line.size()) < 0) {
        // No reader of standard output: the URL is in the summary.
    }
    if (opt.open) open_browser(url, opt.quiet);

    const std::unique_ptr<au_source> in = open_source(opt.input, opt.source);
    const codec_id codec = in->params().codec;
    output_clock clock(in->params(), std::nullopt, true);
    sink_options sink;
    sink.mode = write_mode::in_place; // fragmented, read while it grows
    sink.quiet = true;
    const output_form mp4 = choose_form(run.path() + "/main.mp4", sink, codec);
    auto main_out = open_sink(run.path() + "/main.mp4", mp4, clock.params(), sink);
    auto emb_out = open_sink(run.path() + "/embedded.mp4", mp4, clock.params(), sink);
    output_stream frames_out(run.path() + "/frames.jsonl", placement::in_place);

    nlohmann::json status = {{"input", in->name()},   {"codec", codec_name(codec)}, {"live", in->params().live},
                             {"frames", 0},           {"done", false},              {"main_mime", ""},
                             {"embedded_mime", ""}};
    // Gives the page the input's name and codec before the first frame. An empty MIME string means
    // that the type is not known yet.
    write_status(run.path(), status);

    paired_outputs streams(main_out.get(), emb_out.get(), codec);
    std::deque<frame_line> waiting; // frames whose main unit has no times yet, in decode order
    std::uint64_t written = 0;
    const rational tb = clock.params().time_base;
    // Times and lines are paired by order alone: a call takes the oldest waiting line. So a line
    // must be queued before its unit goes to streams.write(), and a call may come during a later
    // write() or during drain().
    streams.on_main_time = [&](std::uint64_t, const au_time &t) {
        if (waiting.empty()) return;
        frame_line f = std::move(waiting.front());
        waiting.pop_front();
        const auto pts = seconds(t.pts, tb), dts = seconds(t.dts, tb);
        f.line["pts"] = pts ? nlohmann::json(*pts) : nlohmann::json(nullptr);
        f.line["dts"] = dts ? nlohmann::json(*dts) : nlohmann::json(nullptr);
        frames_out.write(f.line.dump() + "\n");
        frames_out.flush();
        ++written;
    };

    library lib;
    main_stream keep(false);
    read_loop units(*in, {0, 0, opt.source.strict});
    au_view au;
    au_time time;
    std::uint64_t frame = 0;
    auto last_status = std::chrono::steady_clock::now();
    desc_record rec;
    std::string main_mime, emb_mime;
    while (units.next(au, time)) {
        const sorvel_out &out = lib.process(au, codec, frame);
        const main_view main = keep.take(codec, au.data, au.size, out);
        const auto *emb = out.frame_buf_mix[SORVEL_SLOT_EMBEDDED];
        const auto emb_size = static_cast<std::size_t>(out.frame_len[SORVEL_SLOT_EMBEDDED]);
        if (main_mime.empty()) main_mime = mime_of(codec, main.data, main.size);
        // For H.265 mime_of() answers without looking at the bytes, so the size test keeps this
        // type empty until the embedded stream has data.
        if (emb_mime.empty() && emb_size > 0) emb_mime = mime_of(codec, emb, emb_size);
        nlohmann::json line = {{"frame", frame}, {"main", main.size}, {"embedded", emb_size}};
        // Without a description the keys set below are absent from the line, not null.
        if (desc_from_out(out, rec.desc)) {
            nlohmann::json rows = nlohmann::json::array();
            for (const auto &r : rec.desc.rows) {
                nlohmann::json row = {r[0], r[1], r[2], r[3]};
                // A row has four values, or six when desc_ext is not 0.
                if (rec.desc.desc_ext != 0) {
                    row.push_back(r[4]);
                    row.push_back(r[5]);
                }
                rows.push_back(row);
            }
            line["channel_num"] = rec.desc.channel_num;
            line["desc_ext"] = rec.desc.desc_ext;
            line["desc_param"] = rec.desc.desc_param;
            line["rows"] = rows;
        }
        // A line queued without main bytes could take another unit's times. It is written at once
        // instead, so it may overtake earlier frames: with frame 7 still waiting, frame 8 is
        // listed first. The frame key, not the place in the file, tells which frame a line is for.
        if (main.size > 0) {
            waiting.push_back({frame, std::move(line)});
        } else {
            // Nothing to show it on: listed without a time.
            line["pts"] = nullptr;
            frames_out.write(line.dump() + "\n");
            frames_out.flush();
        }
        // Must follow the push above, since on_main_time may run inside this call.
        streams.write(main.data, main.size, emb, emb_size, clock.main(time, frame));
        ++frame;
        const auto now = std::chrono::steady_clock::now();
        // Tested when a frame arrives: at most about four rewrites a second, and none while a live
        // input is silent.
        if (now - last_status > std::chrono::milliseconds(250)) {
            status["frames"] = written;
            status["main_mime"] = main_mime;
            status["embedded_mime"] = emb_mime;
            write_status(run.path(), status);
            last_status = now;
        }
    }
    // Read before the outputs are completed, to tell an interrupt during reading, which ends the
    // command below, from one that comes while the finished run is being served.
    const bool stopped_early = stop_requested();
    // Releases the units still waiting for times, whose callbacks write the last lines, so it must
    // come before frames_out is committed.
    streams.drain();
    for (auto *o : {main_out.get(), emb_out.get()}) {
        o->finish();
        o->commit();
    }
    frames_out.flush();
    frames_out.commit();
    status["frames"] = written;
    status["main_mime"] = main_mime;
    status["embedded_mime"] = emb_mime;
    // Set only after the outputs are committed, so a page that sees it can count on complete
    // files.
    status["done"] = true;
    write_status(run.path(), status);
    if (!opt.quiet) {
        message("%llu frames; serving %s until interrupted (Ctrl-C)", static_cast<unsigned long long>(frame),
                url.c_str());
    }
    if (stopped_early) return finish_run(frame);
    // The page stays as long as someone looks at it.
    while (!stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}

const char *const VIEW_HELP = R"(Serves a page on a local web server (127.0.0.1 and a free port unless
--listen and --port say otherwise; the URL is the first line on standard
output) that plays the main stream with each description row's first four
values drawn as a box (x, y, width, height) on the picture that carried it,
the embedded stream beside it, the current frame's description as a table
and a chart of the whole run (main and embedded bytes, rows per frame).
Click the chart to seek; the arrow keys step one frame. A live input (a URL,
a pipe) is followed at its live edge. The streams go to the page as
fragmented MP4 and the descriptions as JSON Lines with presentation times,
from a temporary folder removed at the end. H.265 plays where the browser
decodes it; elsewhere the page says so and shows the descriptions and the
chart. The command serves until interrupted (Ctrl-C).)";

class view_command final : public command {
public:
    view_options vo;
    std::vector<std::string> input_options;

    // Fills the parts of vo.source that no option writes directly, so it has to run after parsing
    // and before run().
    void settle() override {
        vo.source.input_options = key_values(input_options);
        vo.source.quiet = vo.quiet;
    }
    int run() override { return run_view(vo); }
    bool quiet() const override { return vo.quiet; }
};

} // namespace

std::unique_ptr<command> add_view(CLI::App &app, const shared_checks &c) {
    auto cmd = std::make_unique<view_command>();
    // The options below keep references to fields of this object. It lives on the heap, so they
    // stay valid when the pointer is returned, for as long as the command exists.
    view_options &vo = cmd->vo;
    auto *view = app.add_subcommand("view", "Plays both streams with their descriptions in a web browser");
    cmd->app = view;
    view->footer(VIEW_HELP);
    view->add_option("INPUT", vo.input, INPUT_HELP)->required();
    add_input_options(view, c, vo.source, cmd->input_options, cmd->max_stall);
    // The range is what fits the 16-bit port that http_server makes of it.
    view->add_option("--port", vo.port, "port to listen on (0, the default: a free one)")
        ->type_name("P")
        ->check(CLI::Range(0, 65535));
    // Not checked here: http_server takes numeric IPv4 addresses, so a name such as localhost ends
    // in a tool_error.
    view->add_option("--listen", vo.listen, "address to listen on (default 127.0.0.1)")->type_name("ADDR");
    view->add_flag("--open", vo.open, "open the page in the default browser (xdg-open)");
    view->add_flag("-q,--quiet", vo.quiet, "no summary, no warnings, no library messages");
    view->add_flag("--strict", vo.source.strict, STRICT_HELP);
    return cmd;
}

} // namespace sorvel::tool
