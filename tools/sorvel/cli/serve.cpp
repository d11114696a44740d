// sorvel serve: the input's main stream, embedded stream and the input as
// it came, each an RTSP mount (rtsp/module.h), while the descriptions go to
// --desc as split writes them. The input is read once, split once, and its
// access units fan out to every client of each mount.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "annexb_reader.h"
#include "cli/command.h"
#include "cli/library.h"
#include "desc_jsonl.h"
#include "input/source.h"
#include "io/output_file.h"
#include "io/output_policy.h"
#include "main_stream.h"
#include "output/timing.h"
#include "rtsp/loader.h"
#include "run/progress.h"
#include "run/read_loop.h"
#include "run/run_control.h"

namespace sorvel::tool {

namespace {

// Opens an RTSP server, then reads the input unit by unit in run_serve, where library and
// main_stream split each access unit into main stream, embedded stream and description. Two
// paired_outputs carry the split streams and the untouched input to three mount_sink objects,
// which turn times into nanoseconds and push the units to the server. A description waits in a
// queue until the main sink reports the times its unit was served with. The server must exist
// before the sinks, which hold a reference to it, and the outputs must be drained before the
// server is finished. serve_command collects the options and settles them before the run.
struct serve_options {
    std::string input;
    source_options source;
    std::string address = "127.0.0.1:8554";
    std::string user, password_file, desc_path;
    bool is_public = false, loop = false, quiet = false;
    double duration = 0; // seconds served, 0: no limit
    // Empty unless --framerate was given; when set, it goes to both the server's options and the
    // output clock.
    std::optional<rational> frame_rate;
    std::size_t client_queue = 100;
    overwrite_rule overwrite = overwrite_rule::ask;
};

struct host_port {
    std::string host;
    int port = 0;
};

// Splits at the last colon, so that an IPv6 host in brackets keeps its own colons: "[::1]:8554"
// gives host "::1" and port 8554. Throws usage_error for text without a host or without a port,
// such as ":8554" or "localhost:".
host_port parse_address(const std::string &text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        throw usage_error("--rtsp " + text + ": not HOST:PORT");
    }
    host_port a;
    a.host = text.substr(0, colon);
    // The host is kept without brackets, the form loopback() compares; run_serve puts them back
    // when it prints the URL.
    if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
    const std::string port = text.substr(colon + 1);
    // The length and digit tests come before std::stoi, which would throw its own exceptions
    // otherwise: five digits are at most 99999, which fits an int, and the empty port was refused
    // above.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
        throw usage_error("--rtsp " + text + ": the port is not 0 to 65535");
    }
    a.port = std::stoi(port);
    return a;
}

// Expects the host as parse_address leaves it: "::1" matches, "[::1]" would not.
bool loopback(const std::string &host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The first line of the file, less its line end; never echoed.
std::string read_password(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw usage_error("--password-file " + path + ": cannot be read");
    std::string line;
    std::getline(f, line);
    // The file is read as binary and getline takes off only the line feed, so a file with CRLF
    // line ends would leave a carriage return in the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) throw usage_error("--password-file " + path + ": its first line is empty");
    return line;
}

// Ticks to nanoseconds, rounded: 3003 ticks of 1/90000 s give 33366667. The product is taken in
// long double, since ticks times 1e9 can overflow 64 bits. NO_TIME stays NO_TIME, and so does a
// time whose base has a zero denominator.
std::int64_t to_ns(std::int64_t t, rational tb) {
    if (t == NO_TIME || tb.den == 0) return NO_TIME;
    return std::llround(static_cast<long double>(t) * tb.num * 1e9L / tb.den);
}

// One mount as the paired outputs' sink: each unit with its complete times
// to the server. Timed, so that the times are completed for it.
class mount_sink final : public au_sink {
public:
    mount_sink(rtsp_server &server, mount_id id, codec_id codec, rational time_base)
        : server_(server), id_(id), codec_(codec), tb_(time_base), name_(MOUNT_PATHS[static_cast<int>(id)]) {}
    void write(const std::uint8_t *data, std::size_t size, const au_time &time) override {
        rtsp_unit u;
        u.data = data;
        u.size = size;
        u.pts = to_ns(time.pts, tb_);
        u.dts = to_ns(time.dts, tb_);
        u.duration = time.duration > 0 ? to_ns(time.duration, tb_) : 0;
        u.key = holds_keyframe(codec_, data, size);
        // Must come before params_ is read below: a key frame then goes out with its own parameter
        // sets, and the pointer is not taken from a buffer about to be replaced. Units ahead of
        // the first key frame go out with a size of 0.
        if (u.key) keep_parameter_sets(data, size);
        u.params = params_.data();
        u.params_size = params_.size();
        // Counts this sink's own writes, so it need not match the frame number in run_serve.
        u.frame = frame_++;
        server_.push(id_, u);
        bytes_ += size;
        // Called after the push, so a description line is written only once its main unit has been
        // handed to the server.
        if (on_write) on_write(time);
    }
    // Nothing is buffered here, so these three have nothing to do; run_serve ends the streams
    // through the server's finish().
    void flush() override {}
    void finish() override {}
    void commit() override {}
    const std::string &name() const override { return name_; }
    std::uint64_t bytes_written() const override { return bytes_; }
    bool timed() const override { return true; }

    // May be empty; run_serve sets it on the main sink alone, to release the waiting descriptions.
    std::function<void(const au_time &)> on_write;

private:
    // A key frame's parameter sets replace those kept.
    void keep_parameter_sets(const std::uint8_t *data, std::size_t size) {
        // Gathered in a new buffer, each set behind a four-byte Annex B start code, in the order
        // found. Empty NAL units are skipped before their header byte is read.
        std::vector<std::uint8_t> sets;
        for (const nal_unit &n : find_nal_units(data, size)) {
            if (n.size() == 0 || !is_parameter_set(codec_, nal_type(codec_, data[n.header]))) continue;
            sets.insert(sets.end(), {0, 0, 0, 1});
            sets.insert(sets.end(), data + n.header, data + n.end);
        }
        // A key frame without parameter sets leaves the earlier ones in force.
        if (!sets.empty()) params_ = std::move(sets);
    }

    rtsp_server &server_;
    mount_id id_;
    codec_id codec_;
    rational tb_;
    std::string name_;
    std::uint64_t frame_ = 0, bytes_ = 0;
    std::vector<std::uint8_t> params_;
};

// The line goes through "%s" so that a percent sign in it is not taken as a format.
void log_line(const std::string &line) { message("sorvel: %s", line.c_str()); }

// Sleeps until `until`, or less when a stop comes.
void pace_until(std::chrono::steady_clock::time_point until) {
    // Sleeps in slices of at most 20 ms, so a stop request is noticed soon even in a long wait. A
    // time already past returns at once, which lets late units catch up.
    while (!stop_requested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now,
                                                                                  std::chrono::milliseconds(20)));
    }
}

// Checks the options, listens, serves the input in one or more rounds, then drains and closes.
// Failures leave as exceptions; serving nothing because no client came also returns 0.
int run_serve(const serve_options &opt) {
    const host_port at = parse_address(opt.address);
    // Each option without the other is refused: one name without a password, or a password nobody
    // can use.
    if (opt.user.empty() != opt.password_file.empty()) throw usage_error("--user and --password-file go together");
    if (opt.user.empty() && !opt.is_public && !loopback(at.host)) {
        throw usage_error("--rtsp " + opt.address +
                          ": without --user and --password-file the server listens on 127.0.0.1 only; "
                          "--public opens it to anyone who can reach " + at.host);
    }
    // Catches what the input's name shows already; a live input that only opening reveals is
    // refused further down.
    if (opt.loop && (opt.input == "-" || opt.input.find("://") != std::string::npos)) {
        throw usage_error("--loop repeats a file; " + opt.input + " is a live input");
    }
    const std::string password = opt.user.empty() ? "" : read_password(opt.password_file);
    const rtsp_module &rtsp = require_rtsp_module();

    // Done ahead of listening, so that a refused output ends the run before a client can connect.
    check_outputs({opt.input}, {opt.desc_path}, opt.overwrite);
    rtsp_options ro;
    ro.host = at.host;
    ro.port = at.port;
    ro.user = opt.user;
    ro.password = password;
    ro.client_queue = opt.client_queue;
    ro.log = opt.quiet ? nullptr : log_line;
    ro.stop_requested = stop_requested;
    if (opt.frame_rate) ro.frame_rate = *opt.frame_rate;
    std::unique_ptr<rtsp_server> server;
    // Leaves the codec in ro.codec, where it is compared with the input's real one later. The
    // printed port is the server's own, since with port 0 the one asked for says nothing.
    const auto listen = [&](codec_id c) {
        ro.codec = c;
        server = rtsp.open(ro);
        const std::string host = at.host.find(':') != std::string::npos ? "[" + at.host + "]" : at.host;
        // Always said, -q or not: a script that asked for port 0 needs it.
        message("sorvel: serving rtsp://%s:%d/main, /embedded and /muxed%s", host.c_str(), server->port(),
                opt.user.empty() ? "" : " (digest credentials)");
    };
    // Listening before the input's first bytes where the codec is known
    // without them: a live input may be silent until someone watches.
    const std::optional<codec_id> named =
        !opt.source.codec.empty() ? codec_from_name(opt.source.codec) : codec_from_path(opt.input);
    // When neither --codec nor the path tells the codec, the server stays null until the input has
    // been opened.
    if (named) listen(*named);

    std::unique_ptr<au_source> in = open_source(opt.input, opt.source);
    const bool live = in->params().live;
    if (opt.loop && live) throw usage_error("--loop repeats a file; " + in->name() + " is a live input");
    const codec_id codec = in->params().codec;
    // The server is opened for one codec. If it is already listening, the stream found in the
    // input has to match it, or the run ends.
    if (!server) {
        listen(codec);
    } else if (codec != ro.codec) {
        throw tool_error(in->name() + ": its stream is " + codec_name(codec) + ", not " + codec_name(ro.codec) +
                         " as its name says; give --codec");
    }
    const output_clock clock(in->params(), opt.frame_rate, opt.quiet);
    const stream_params &out_params = clock.params();
    // The unit of all times that come from the clock; the sinks, the pace and the descriptions
    // must use this base, not the input's.
    const rational tb = out_params.time_base;

    std::unique_ptr<output_stream> desc_out;
    if (!opt.desc_path.empty()) desc_out = std::make_unique<output_stream>(opt.desc_path, placement::in_place);

    mount_sink main_sink(*server, mount_id::main, codec, tb), emb_sink(*server, mount_id::embedded, codec, tb),
        muxed_sink(*server, mount_id::muxed, codec, tb);
    // Descriptions wait for their main unit's times, as served.
    struct pending {
        // False for a main unit without a description. Such a unit still takes a place in the
        // queue, so that entries and main units stay in step.
        bool has = false;
        desc_record rec;
    };
    std::deque<pending> waiting;
    std::uint64_t descs = 0;
    // Flushed line by line, so that a reader of the output follows along while the serving goes
    // on. Without --desc it does nothing.
    auto write_desc = [&](desc_record &rec) {
        if (desc_out) {
            desc_out->write(format_desc_line(rec) + "\n");
            desc_out->flush();
        }
    };
    // Takes one entry for each main unit written, relying on the units coming out in the order
    // they went in. The times are those the sink received, not those the loop passed on.
    main_sink.on_write = [&](const au_time &t) {
        if (waiting.empty()) return;
        pending p = std::move(waiting.front());
        waiting.pop_front();
        if (!p.has) return;
        p.rec.pts = seconds(t.pts, tb);
        p.rec.dts = seconds(t.dts, tb);
        write_desc(p.rec);
    };
    paired_outputs streams(&main_sink, &emb_sink, codec);
    paired_outputs muxed(&muxed_sink, nullptr, codec);

    // A file waits for its first client, who sees it from its first frame;
    // a live input is read as it comes, clients joining at key frames.
    if (!live && !server->wait_for_client()) {
        server->finish(0);
        if (!opt.quiet) message("sorvel: %sno client came; served nothing", failure_prefix().c_str());
        return 0;
    }
    // Taken after the wait for a client, so that neither --duration nor the pace counts the
    // waiting time.
    const auto started = std::chrono::steady_clock::now();
    const auto past_duration = [&] {
        return opt.duration > 0 && std::chrono::steady_clock::now() - started >= std::chrono::duration<double>(opt.duration);
    };

    // This and the state below live outside the rounds: frame numbers and splitting go on across a
    // repeat instead of starting over.
    library lib;
    main_stream keep(false);
    std::uint64_t frame = 0, loops = 0;
    std::int64_t offset = 0; // ticks added to a repeated file's times
    bool warned_mixed = false;
    std::optional<std::int64_t> first_when; // the first unit's time: the pace's origin
    for (;;) {
        read_loop units(*in, read_rules{});
        au_view au;
        au_time time;
        // first_dts is in the file's own ticks, with the offset taken off; last_dts is as served,
        // with the offset in it. The sum at the end of a round depends on this difference.
        std::optional<std::int64_t> first_dts, last_dts;
        std::int64_t last_duration = 0;
        std::uint64_t first_frame = frame;
        // The duration is tested first, so that no unit is read only to be thrown away.
        while (!past_duration() && units.next(au, time)) {
            au_time t = clock.main(time, frame);
            // NO_TIME is a marker, and adding to it would turn it into a false time.
            if (t.pts != NO_TIME) t.pts += offset;
            if (t.dts != NO_TIME) t.dts += offset;
            // Decoding time comes first because units arrive in decoding order; with reordered
            // pictures the presentation times jump back and forth.
            const std::int64_t when = t.dts != NO_TIME ? t.dts : t.pts;
            if (when != NO_TIME && !first_dts) first_dts = when - offset;
            if (!live && when != NO_TIME) {
                if (!first_when) first_when = when;
                // The unit's distance from the first one, added to the start: 180000 ticks of
                // 1/90000 s mean 2 s after it. Later rounds have the offset in their times and so
                // keep the same pace.
                pace_until(started + std::chrono::nanoseconds(to_ns(when - *first_when, tb)));
                // A stop during the wait leaves this unit unserved and uncounted.
                if (stop_requested()) break;
            }
            if (when != NO_TIME) last_dts = when;
            last_duration = t.duration;

            const sorvel_out &out = lib.process(au, codec, frame);
            const main_view mv = keep.take(codec, au.data, au.size, out);
            if (mv.warn_mixed && !opt.quiet && !warned_mixed) {
                warned_mixed = true;
                message("sorvel: warning: access unit %llu: %s", static_cast<unsigned long long>(frame),
                        MIXED_UNIT_WARNING);
            }
            pending p;
            if (desc_from_out(out, p.rec.desc)) {
                ++descs;
                p.has = true;
                p.rec.frame = frame;
            }
            // Queued before streams.write below, which may call on_write at once. A unit with no
            // main data gets no entry, as no main write would take it out again and later
            // descriptions would get the wrong times; its description is written now with the
            // clock's times.
            if (mv.size > 0) {
                waiting.push_back(std::move(p));
            } else if (p.has) {
                p.rec.pts = seconds(t.pts, tb);
                p.rec.dts = seconds(t.dts, tb);
                write_desc(p.rec);
            }
            muxed.write(au.data, au.size, nullptr, 0, t);
            streams.write(mv.data, mv.size, out.frame_buf_mix[SORVEL_SLOT_EMBEDDED],
                          static_cast<std::size_t>(out.frame_len[SORVEL_SLOT_EMBEDDED]), t);
            ++frame;
        }
        check_summary(units.summary(), in->name(), opt.quiet, false);
        // A round that read no unit also ends the loop, which would otherwise reopen an empty
        // input forever.
        if (!opt.loop || stop_requested() || past_duration() || frame == first_frame) break;
        // The next round goes on from the last one's end.
        ++loops;
        // An input without times of its own keeps the offset at 0; the clock is given the running
        // frame number, which does not restart.
        if (in->params().timed && first_dts && last_dts) {
            // Puts the next round's first unit one duration after the last one served. With file
            // times 0 to 9000 and a duration of 3000 the offset becomes 12000; the second round
            // ends at 21000, and the offset becomes 24000. An unknown duration counts as 1 tick,
            // so that times still advance.
            offset = *last_dts + (last_duration > 0 ? last_duration : 1) - *first_dts;
        }
        in = open_source(opt.input, opt.source);
        if (in->params().codec != codec) throw tool_error(in->name() + ": the codec changed between rounds");
    }
    // Units still held back reach the server here, and their descriptions the file, so both drains
    // come before the server's finish and the commit of the descriptions.
    streams.drain();
    muxed.drain();
    // Measured before finish(), so that the time clients get to leave is not counted as serving.
    const double served = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::size_t closed = server->finish(3);
    if (desc_out) {
        desc_out->flush();
        desc_out->commit();
    }
    if (!opt.quiet) {
        const std::vector<mount_stats> st = server->stats();
        std::string per;
        for (std::size_t i = 0; i < st.size(); ++i) {
            per += std::string(i ? "; " : "") + MOUNT_PATHS[i] + ": " + std::to_string(st[i].clients) + " client" +
                   (st[i].clients == 1 ? "" : "s") + ", " + std::to_string(st[i].sent) + " units sent, " +
                   std::to_string(st[i].dropped) + " dropped";
        }
        std::string how = failure_prefix();
        // A failure prefix takes precedence; only without one does the summary name the duration
        // or the end of the input as the reason.
        if (how.empty()) how = past_duration() ? "--duration reached: " : "input ended: ";
        message("sorvel: %sserved %llu frames%s in %.1f s, %llu with a description; %s%s", how.c_str(),
                static_cast<unsigned long long>(frame),
                loops > 0 ? (" (" + std::to_string(loops + 1) + " rounds)").c_str() : "", served,
                static_cast<unsigned long long>(descs), per.c_str(),
                closed > 0 ? ("; closed " + std::to_string(closed) + " connections").c_str() : "");
    }
    return 0;
}

const char *const SERVE_HELP = R"(Serves the input over RTSP, read once and split once, at three mounts:
/main (the main stream less the carriage, its own SEI kept, as split writes
it), /embedded (the embedded stream, its times those of the frames that
carried it) and /muxed (the input as it came). Any number of clients per
mount; a client starts at the next key frame of its mount's stream, with its
parameter sets, and has a queue of its own: one that falls --client-queue
access units behind loses frames up to the next key frame, the others go on.
A file waits for its first client and is served at its own rate (by its
timestamps, else --framerate); --loop repeats it. A live input (a URL, a
pipe) is served as it comes. Without --user and --password-file (RTSP digest;
the password is read from the file's first line) the server listens on
loopback addresses only, unless --public. SIGINT or SIGTERM, --duration, or
the end of the input: every client gets the end of its stream (an RTCP BYE)
and up to 3 s to leave, then the server closes what is left and exits with 0
and a summary.)";

class serve_command final : public command {
public:
    serve_options so;
    std::vector<std::string> input_options;
    std::string rate;
    overwrite_flags overwrite;
    bool verbose_ = false;

    // Runs on the parsed options, turning texts into the values run_serve takes. The quiet flag is
    // copied to the source options here because it has its final value only after parsing.
    void settle() override {
        so.source.input_options = key_values(input_options);
        so.source.quiet = so.quiet;
        if (!rate.empty()) so.frame_rate = parse_frame_rate(rate);
        so.overwrite = overwrite.rule();
    }
    int run() override { return run_serve(so); }
    bool quiet() const override { return so.quiet; }
    bool verbose() const override { return verbose_; }
};

} // namespace

// The options are bound to members of the command by reference. The command lives on the heap, so
// these references stay valid when the pointer is returned, but it must outlive the parsing.
std::unique_ptr<command> add_serve(CLI::App &app, const shared_checks &c) {
    auto cmd = std::make_unique<serve_command>();
    serve_options &so = cmd->so;
    auto *serve = app.add_subcommand("serve", "Serves the main stream, the embedded stream and the input over RTSP");
    cmd->app = serve;
    serve->footer(SERVE_HELP);
    serve->add_option("INPUT", so.input, INPUT_HELP)->required();
    add_input_options(serve, c, so.source, cmd->input_options, cmd->max_stall);
    serve->add_option("--rtsp", so.address, "HOST:PORT to listen on (default: 127.0.0.1:8554; port 0: any free one)")
        ->type_name("HOST:PORT");
    serve->add_option("--user", so.user, "the user name RTSP digest credentials take")->type_name("NAME");
    serve->add_option("--password-file", so.password_file, "the file whose first line is the password")
        ->type_name("FILE");
    serve->add_flag("--public", so.is_public, "listen on another address than loopback without credentials");
    serve->add_flag("--loop", so.loop, "repeat a file input");
    serve->add_option("--desc", so.desc_path, "descriptions output, JSON Lines with the pts served (- for standard output)");
    serve->add_option("--duration", so.duration, "stop after SECONDS of serving")->type_name("SECONDS")->check(c.duration);
    // Kept as text here and only checked; settle() parses it, so that an absent option leaves the
    // frame rate empty.
    serve->add_option("--framerate", cmd->rate, RATE_HELP)->type_name("RATE")->check(c.rates);
    serve->add_option("--client-queue", so.client_queue, "access units a client may fall behind (default: 100)")
        ->type_name("N")
        ->check(c.frame_count);
    serve->add_flag("-q,--quiet", so.quiet, "no lines of clients, no summary, no warnings");
    serve->add_flag("-v,--verbose", cmd->verbose_, VERBOSE_HELP);
    cmd->overwrite.add(serve);
    return cmd;
}

} // namespace sorvel::tool
