// sorvel: split, mux and inspect main streams that carry an embedded stream
// and per-frame descriptions in their leading SEI units.
#include <cctype>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "codec.h"
#include "commands.h"
#include "io.h"
#include "library.h"
#include "progress.h"
#include "run_control.h"

namespace {

// For a command line that cannot be run as given: parser errors and usage_error. Other failures of
// a run take their code from failed_run_code(), or 1 when they reach main.
constexpr int EXIT_USAGE = 2;

// Printed as it stands behind split's options, so its line breaks are the ones the user sees. The
// exit codes in it are 128 plus the signal's number: 130 for SIGINT (2), 141 for SIGPIPE (13), 143
// for SIGTERM (15).
const char *const SPLIT_HELP = R"(Cuts an Annex B stream (a file, or - for standard input) into access units,
or reads them from a container or a URL, and writes the main stream less the
carriage (the SEI units whose first message has payload type 250 to 255; the
main stream's own SEI units stay in place), the embedded stream carried in
them, and the descriptions as JSON Lines (one
object per frame that has one: frame, pts and dts in seconds when the input
has timestamps, channel_num, desc_ext, desc_param, rows).
--frames N stops after N access units; --duration SECONDS after that much of
the input, by its timestamps, or for raw Annex B (which has none) by the clock
from the first access unit on. SIGINT (Ctrl-C), SIGTERM and a closed output
pipe stop the run too: what was read is written, the outputs are finished
complete, a note says why it stopped, and the exit code is 130, 143 or 141
(128 + the signal's number; a second signal ends the tool at once, its
temporary files removed).
--strip-sei writes the library's main stream instead: in an access unit that
an SEI unit leads, every SEI unit ahead of the first other unit goes. An SEI
unit with a message of type 250 to 255 behind one of another type is not read
as carriage: it stays in the main stream, with one warning a run.)";

// The "see below" here means the last paragraph of SPLIT_HELP, which split sets as its footer; the
// two have to change together.
const char *const STRIP_SEI_HELP =
    "the library's main stream: without any SEI unit that leads an access unit (see below)";

const char *const MUX_HELP = R"(Puts access unit i of the embedded stream, and the description of frame i, into
one SEI unit of access unit i of the main stream: first of all, or, when the
access unit begins with a delimiter, behind the delimiter, the parameter sets
and the access unit's own SEI units, right ahead of its first slice. Units
keep their start
codes where payload type 255 can say them (else type 251: 00 00 00 01). So
units behind 00 00 01 whose first bit after the NAL header is set (a first
slice, a picture parameter set, ...) or that have nothing after the header,
and units behind more than four bytes, come back behind 00 00 00 01. Zero
bytes at the end of the embedded stream are not carried.
Delimiters (--aud): auto inserts none; always makes every access unit begin
with one (the layout GStreamer's parsers keep whole, frame 0 included); never
(--no-aud) is the same as auto. A delimiter the main stream has stays where
it is, first. The two streams must have the same
number of access units, unless --pad or --cut.)";

// The keys have to match the words that the check on --aud in run_tool lets through: the lookup
// there uses at(), which throws for a word that is missing here.
const std::map<std::string, sorvel::tool::aud_mode> AUD_MODES{{"auto", sorvel::tool::aud_mode::automatic},
                                                              {"always", sorvel::tool::aud_mode::always},
                                                              {"never", sorvel::tool::aud_mode::never}};

// --codec: the help and the errors list each codec's own name; the other
// names are taken as that.
CLI::IsMember codec_check() {
    using namespace sorvel::tool;
    std::vector<std::string> names;
    for (codec_id c : CODECS) names.emplace_back(codec_name(c));
    // CLI11 runs this on the typed word before it looks in the list, and then puts the list's own
    // spelling into the option, so the rest of the tool sees one name a codec. A word no codec
    // answers to comes back unchanged, is not found, and is refused.
    return CLI::IsMember(names, [](std::string word) {
        const auto c = codec_from_name(word);
        return c ? std::string(codec_name(*c)) : word;
    });
}

// --input-option KEY=VALUE
const CLI::Validator KEY_VALUE(
    [](std::string &word) {
        // A CLI11 validator returns its error text, and an empty string accepts the word. The key
        // must not be empty but the value may be: "timeout=" passes, "=tcp" and "timeout" do not.
        const auto eq = word.find('=');
        return eq == std::string::npos || eq == 0 ? std::string("not KEY=VALUE: ") + word : std::string();
    },
    "KEY=VALUE");

// Expects words that KEY_VALUE has passed. Without a "=", eq would be npos, eq + 1 would wrap to
// 0, and the whole word would become both key and value.
std::vector<std::pair<std::string, std::string>> key_values(const std::vector<std::string> &words) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &w : words) {
        // The first "=" divides the word, so a value may hold more of them: "a=b=c" gives the key
        // "a" and the value "b=c".
        const auto eq = w.find('=');
        out.emplace_back(w.substr(0, eq), w.substr(eq + 1));
    }
    return out;
}

const char *const INPUT_HELP = "raw H.264/H.265, a container (MP4, MKV, TS, FLV, ...) or a URL; - for standard input";
const char *const CODEC_HELP = "h264 or h265 (default: from the container, the extension or the data)";
const char *const STREAM_HELP = "a container's stream (default: its first H.264 or H.265 video stream)";
const char *const INPUT_OPTION_HELP = "a libavformat option (rtsp_transport=tcp, timeout=...), repeatable";
const char *const INPUT_FORMAT_HELP = "read the input as this libavformat format whatever its data (hls, concat, ...)";
// The 30 is max_stall's starting value in run_tool; a change there has to be made here too.
const char *const MAX_STALL_HELP =
    "a run on files ends with an error when libavformat takes SECONDS over one step (default: 30; 0: no limit)";
const char *const INPUT_TIMEOUT_HELP =
    "a network input that sends nothing for SECONDS has ended (default: 10; before its first frame it fails)";

// --main-format and the like: raw, or a container libavformat writes.
CLI::Validator format_check() {
    // format_problem's text is the verdict itself: empty when the value is accepted, else the
    // message the user gets.
    return CLI::Validator([](std::string &value) { return sorvel::tool::format_problem(value); }, "");
}

// --frames, --stream, --duration. CLI11's own range checks name the whole
// range of a double as the bound; these say what the option takes. The
// names keep the help as it was.
template <typename T> CLI::Validator integer_check(T min, const char *name) {
    // T decides what can be typed at all: from_chars reads no minus sign into an unsigned type, so
    // "-1" for --frames is no integer, while for --stream it is read and then fails against min.
    // The lambda holds min by copy because the validator outlives this call.
    return CLI::Validator(
        [min](std::string &value) {
            T n = 0;
            const char *end = value.data() + value.size();
            const auto r = std::from_chars(value.data(), end, n);
            // The whole word has to be used up: "12x" stops at the x and is refused. from_chars
            // takes no leading blank or plus sign either. With min 1, "0" is read without error
            // but gets "0 is not an integer of 1 or more".
            if (r.ec == std::errc() && r.ptr == end && n >= min) return std::string();
            // A run of digits that does not fit T is still read to its end, which tells it from a
            // word that is no number: 99999999999999999999 is past what 64 bits hold and is called
            // too large.
            if (r.ec == std::errc::result_out_of_range && r.ptr == end) return value + " is too large";
            return value + " is not an integer of " + std::to_string(min) + " or more";
        },
        name);
}

// With zero set, 0 is accepted as well, which --max-stall needs because 0 means no limit there.
CLI::Validator seconds_check(bool zero = false) {
    return CLI::Validator(
        [zero](std::string &value) {
            char *end = nullptr;
            const double v = std::strtod(value.c_str(), &end);
            // On an empty word strtod stops at once on the terminating null, so the test of *end
            // alone would let it pass; hence the test for empty. "1.5s" stops at the s and is
            // refused. strtod also reads "inf" and "nan", and gives infinity for 1e999, which
            // isfinite keeps out.
            if (!value.empty() && *end == '\0' && std::isfinite(v) && (v > 0 || (zero && v == 0))) return std::string();
            return value + (zero ? " is not a number of seconds, 0 or more" : " is not a number of seconds above 0");
        },
        zero ? "NONNEGATIVE" : "POSITIVE");
}

CLI::Validator rate_check() {
    return CLI::Validator(
        [](std::string &value) {
            // Only tests the rate; the option keeps the text, and run_tool parses it again once
            // the whole command line is accepted.
            return sorvel::tool::parse_frame_rate(value) ? std::string() : "not a frame rate: " + value;
        },
        "");
}

// --write-in-place / --atomic and --no-fsync, the same on split and mux.
struct write_flags {
    // CLI11 keeps references to these fields from add() on and fills them in while parsing, so the
    // object must stay alive and where it is until then, and mode() means something only
    // afterwards.
    bool in_place = false, atomic = false, no_fsync = false;
    void add(CLI::App *cmd) {
        auto *a = cmd->add_flag("--write-in-place", in_place,
                                "outputs under their final names from their first bytes on (default for a live "
                                "input: a pipe or a URL)");
        auto *b = cmd->add_flag("--atomic", atomic,
                                "outputs under a temporary name, renamed when complete (default for a file)");
        // The parser refuses the two together, in either order, so mode() never has to choose
        // between them.
        a->excludes(b);
        cmd->add_flag("--no-fsync", no_fsync,
                      "do not sync outputs to disk before they take their names (scratch work: faster, "
                      "but a crash can leave them empty)");
    }
    sorvel::tool::write_mode mode() const {
        using sorvel::tool::write_mode;
        // With neither flag the answer is automatic, not one of the two: the defaults in the help
        // depend on the input, which is not known here.
        return in_place ? write_mode::in_place : atomic ? write_mode::atomic : write_mode::automatic;
    }
};

// -y / -n, the same on split and mux.
struct overwrite_flags {
    // Bound by reference like write_flags: the object has to outlive the parse, and rule() is to
    // be asked after it.
    bool yes = false, no = false;
    void add(CLI::App *cmd) {
        auto *y = cmd->add_flag("-y,--overwrite", yes, "replace output files that exist, without asking");
        auto *n = cmd->add_flag("-n,--no-overwrite", no, "never replace an output file that exists: stop instead");
        y->excludes(n);
    }
    sorvel::tool::overwrite_rule rule() const {
        using sorvel::tool::overwrite_rule;
        // The parser has refused -y together with -n, so the order of the tests does not matter.
        // With neither, the rule is to ask.
        return yes ? overwrite_rule::always : no ? overwrite_rule::never : overwrite_rule::ask;
    }
};

const char *const VERBOSE_HELP = "the library's messages as they come, with their frames";

const char *const STRICT_HELP =
    "refuse a stream that ends inside an access unit (default: drop that access unit, warn)";
const char *const FORCE_CODEC_HELP =
    "read a raw stream as --codec even when its first NAL unit headers say the other codec";

// Every line of a parser error begins with "sorvel: ", as the tool's own do,
// and names the help of the command it is about.
std::string parse_failure(const CLI::App *app, const CLI::Error &e) {
    // Stays the general help when the error comes before any subcommand was recognised, as with a
    // mistyped command name.
    std::string help = "sorvel --help";
    // On a const App this list holds the subcommands that were parsed, not all that exist; the
    // last one names the help.
    for (const CLI::App *sub : app->get_subcommands()) help = "sorvel " + sub->get_name() + " --help";
    std::string text = e.what(), out;
    std::size_t from = 0;
    // Takes the text a line at a time and drops empty lines: "a\n\nb" gives two prefixed lines.
    // The last line needs no newline of its own: end is then the text's size, from becomes one
    // more than that, and the loop ends.
    while (from <= text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        if (end > from) out += "sorvel: " + text.substr(from, end - from) + "\n";
        from = end + 1;
    }
    // An error without any text still gets a line, made of the error's type name.
    if (out.empty()) out = "sorvel: " + std::string(e.get_name()) + "\n";
    // By now out ends in a newline and is never empty, so size() - 1 is the place right before
    // that newline: "sorvel: X" becomes "sorvel: X (see sorvel mux --help)" on the same line.
    out.insert(out.size() - 1, " (see " + help + ")");
    return out;
}

const char *const PREVIEW_HELP = R"(Decodes the main and the embedded stream up to the last frame chosen (the
ones before it are references) and writes one PNG, a row per chosen frame:
its number and pts, the main picture scaled to --width, the embedded picture
beside it at the main picture's height and its own aspect ratio (an empty,
labelled cell when the frame has none) and its description as a table. With
--boxes, the first four values of each description row are drawn on the main
picture as a rectangle x, y, width, height in the main picture's pixels, a
colour each row; the format does not fix what the values mean. Reading stops
after the last frame chosen. Frames count from 0, as in split's descriptions.)";

// --frames 0,5,10-20
const CLI::Validator FRAME_LIST(
    [](std::string &word) {
        // Keeps only the error text and drops the list; run_tool parses the accepted word again
        // for the frame numbers.
        std::string error;
        sorvel::tool::parse_frame_list(word, error);
        return error;
    },
    "");

const char *const FORMAT_HELP = "raw (Annex B), or a container: mp4, mkv, ts, ... (default: from the name)";
const char *const RATE_HELP = "frame rate for a raw input's timestamps (default: 25)";

// Declares the options of all four commands, parses once, turns the texts into the commands'
// option structs, and runs the one command chosen. The options are bound to local variables of
// this function, so nothing may read those before app.parse has returned, and they must not move
// into a narrower scope.
int run_tool(int argc, char **argv) {
    using namespace sorvel::tool;
    // Past a file-size limit a write then fails, and the temporary files go,
    // instead of the process being killed with them left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    CLI::App app{"sorvel: main streams with an embedded stream and descriptions in their SEI units"};
    app.name("sorvel");
    // One subcommand, no more and no fewer. The dispatch at the end relies on this: when it is not
    // split, mux or preview, it can only be info.
    app.require_subcommand(1);
    app.set_version_flag("--version", "sorvel " SORVEL_TOOL_VERSION);
    app.failure_message(parse_failure); // before the subcommands, which copy it
    // Built once and handed to the options by value, so commands that share a check accept the
    // same words and give the same errors.
    const CLI::IsMember codecs = codec_check();
    const CLI::Validator formats = format_check();
    const CLI::Validator rates = rate_check();
    const CLI::Validator frame_count = integer_check<std::uint64_t>(1, "POSITIVE");
    const CLI::Validator stream_index = integer_check<int>(0, "NONNEGATIVE");
    const CLI::Validator duration = seconds_check();
    const CLI::Validator stall_seconds = seconds_check(true);
    // One variable serves --max-stall of all four commands, which is enough because a single
    // command runs. It holds the default when the option is not typed.
    double max_stall = 30;

    split_options so;
    auto *split = app.add_subcommand("split", "Splits a stream into main stream, embedded stream and descriptions");
    split->footer(SPLIT_HELP);
    // Hold the raw KEY=VALUE words during the parse; they are split into pairs only after it.
    std::vector<std::string> split_input_options, mux_input_options, info_input_options;
    split->add_option("INPUT", so.input, INPUT_HELP)->required();
    auto *split_codec = split->add_option("--codec", so.source.codec, CODEC_HELP)->check(codecs);
    // Needs --codec beside it, as there is otherwise no codec to insist on.
    split->add_flag("--force-codec", so.source.force_codec, FORCE_CODEC_HELP)->needs(split_codec);
    split->add_option("--stream", so.source.stream, STREAM_HELP)->check(stream_index);
    split->add_option("--input-option", split_input_options, INPUT_OPTION_HELP)->check(KEY_VALUE);
    split->add_option("--input-format", so.source.format, INPUT_FORMAT_HELP)->type_name("FORMAT");
    split->add_option("--input-timeout", so.source.input_timeout, INPUT_TIMEOUT_HELP)->type_name("SECONDS")->check(duration);
    split->add_option("--max-stall", max_stall, MAX_STALL_HELP)->type_name("SECONDS")->check(stall_seconds);
    split->add_option("--main", so.main_path, "main stream output (- for standard output)");
    split->add_option("--embedded", so.embedded_path, "embedded stream output (- for standard output)");
    split->add_option("--desc", so.desc_path, "descriptions output, JSON Lines (- for standard output)");
    split->add_option("-o,--output-dir", so.out_dir, "write main.<ext>, embedded.<ext> and desc.jsonl into DIR");
    split->add_option("--frames", so.max_frames, "stop after N access units")->type_name("N")->check(frame_count);
    split->add_option("--duration", so.duration, "stop after SECONDS of input (see below)")
        ->type_name("SECONDS")
        ->check(duration);
    split->add_option("--main-format", so.main_sink.format, std::string("main stream: ") + FORMAT_HELP)
        ->type_name("FORMAT")
        ->check(formats);
    split->add_option("--embedded-format", so.embedded_sink.format, std::string("embedded stream: ") + FORMAT_HELP)
        ->type_name("FORMAT")
        ->check(formats);
    so.main_sink.option = "--main-format";
    so.embedded_sink.option = "--embedded-format";
    // Stays empty when --framerate is not given, which is how the code after the parse tells that
    // the options' own default is to stand.
    std::string split_rate;
    split->add_option("--framerate", split_rate, RATE_HELP)->type_name("RATE")->check(rates);
    write_flags split_write;
    split_write.add(split);
    split->add_flag("-q,--quiet", so.quiet, "no progress bar, no summary, no warnings, no library messages");
    split->add_flag("--strict", so.source.strict, STRICT_HELP);
    split->add_flag("--strip-sei", so.strip_sei, STRIP_SEI_HELP);
    // Shared by split and info, the two commands that have -v.
    bool verbose = false;
    split->add_flag("-v,--verbose", verbose, VERBOSE_HELP);
    overwrite_flags split_overwrite;
    split_overwrite.add(split);

    mux_options mo;
    auto *mux = app.add_subcommand("mux", "Puts an embedded stream and descriptions into a main stream");
    mux->footer(MUX_HELP);
    mux->add_option("--main", mo.main_path, "main stream")->required();
    mux->add_option("--embedded", mo.embedded_path, "embedded stream")->required();
    mux->add_option("--desc", mo.desc_path, "descriptions, JSON Lines with a \"frame\" index each");
    auto *mux_codec =
        mux->add_option("--codec", mo.codec, "h264 or h265 (default: from the main stream)")->check(codecs);
    mux->add_flag("--force-codec", mo.force_codec, FORCE_CODEC_HELP)->needs(mux_codec);
    mux->add_option("--input-option", mux_input_options, INPUT_OPTION_HELP)->check(KEY_VALUE);
    mux->add_option("--input-timeout", mo.input_timeout, INPUT_TIMEOUT_HELP)->type_name("SECONDS")->check(duration);
    mux->add_option("--max-stall", max_stall, MAX_STALL_HELP)->type_name("SECONDS")->check(stall_seconds);
    mux->add_option("-o,--output", mo.output, "output stream (- for standard output)")->required();
    mux->add_option("--format", mo.output_sink.format, std::string("output: ") + FORMAT_HELP)
        ->type_name("FORMAT")
        ->check(formats);
    std::string mux_rate;
    mux->add_option("--framerate", mux_rate, RATE_HELP)->type_name("RATE")->check(rates);
    write_flags mux_write;
    mux_write.add(mux);
    // The default has to be one of the words in AUD_MODES, as it is looked up there even when
    // --aud is not typed.
    std::string aud = "auto";
    auto *aud_opt = mux->add_option("--aud", aud, "where to insert access unit delimiters (default: auto)")
                        ->check(CLI::IsMember({"auto", "always", "never"}));
    bool no_aud = false;
    mux->add_flag("--no-aud", no_aud, "same as --aud never");
    auto *pad = mux->add_flag("--pad", mo.pad,
                              "main access units past the embedded stream's end go out without embedded units");
    // Both say what to do when the streams differ in length, in opposite ways, so the parser
    // refuses them together.
    mux->add_flag("--cut", mo.cut, "stop at the end of the shorter stream")->excludes(pad);
    mux->add_option("--frames", mo.max_frames, "stop after N access units")->type_name("N")->check(frame_count);
    mux->add_flag("-q,--quiet", mo.quiet, "no progress bar, no summary, no warnings");
    mux->add_flag("--strict", mo.strict, STRICT_HELP);
    overwrite_flags mux_overwrite;
    mux_overwrite.add(mux);

    info_options io;
    auto *info = app.add_subcommand("info", "Counts access units, bytes, embedded units and descriptions");
    info->footer("Reports access units, bytes of each stream, embedded units per frame (min/median/max), frames\n"
                 "with a description, and anomalies: bytes ahead of the first start code, frames longer than\n"
                 "the library's initial buffers, frames of nothing but SEI units, a stream cut short.");
    info->add_option("INPUT", io.input, INPUT_HELP)->required();
    auto *info_codec = info->add_option("--codec", io.source.codec, CODEC_HELP)->check(codecs);
    info->add_flag("--force-codec", io.source.force_codec, FORCE_CODEC_HELP)->needs(info_codec);
    info->add_option("--stream", io.source.stream, STREAM_HELP)->check(stream_index);
    info->add_option("--input-option", info_input_options, INPUT_OPTION_HELP)->check(KEY_VALUE);
    info->add_option("--input-format", io.source.format, INPUT_FORMAT_HELP)->type_name("FORMAT");
    info->add_option("--input-timeout", io.source.input_timeout, INPUT_TIMEOUT_HELP)->type_name("SECONDS")->check(duration);
    info->add_option("--max-stall", max_stall, MAX_STALL_HELP)->type_name("SECONDS")->check(stall_seconds);
    // `info --frames IN` is what a user after the per-frame listing may type.
    const CLI::Validator info_frame_count(
        [frame_count](std::string &value) {
            // Runs the ordinary check first and only adds to its message, so what is accepted
            // stays the same as for split's --frames.
            std::string error = frame_count(value);
            // A value that begins with a digit or a minus sign was meant as a number and gets the
            // plain error: "0" is just too small. "in.mp4" gets the hint as well. The cast is
            // needed because isdigit is undefined for negative char values.
            const bool number =
                !value.empty() && (std::isdigit(static_cast<unsigned char>(value[0])) || value[0] == '-');
            if (!error.empty() && !number) error += " (one line per access unit: --show-frames)";
            return error;
        },
        "POSITIVE");
    info->add_option("--frames", io.max_frames, "stop after N access units")->type_name("N")->check(info_frame_count);
    info->add_option("--duration", io.duration, "stop after SECONDS of input (see split --help)")
        ->type_name("SECONDS")
        ->check(duration);
    info->add_flag("--json", io.json, "JSON instead of a table");
    info->add_flag("--strip-sei", io.strip_sei, "count the main stream as split --strip-sei writes it");
    info->add_flag("--show-frames", io.show_frames,
                   "one line per access unit instead of the totals (with --json: JSON Lines)");
    info->add_flag("-q,--quiet", io.quiet, "no warnings about the input, no library messages");
    info->add_flag("-v,--verbose", verbose, VERBOSE_HELP);
    info->add_option("--plot", io.plot, "also draw bytes of each stream and description rows per frame into FILE.png")
        ->type_name("FILE.png");
    // info writes a file only for --plot, and these flags decide what becomes of one that exists.
    overwrite_flags info_overwrite;
    info_overwrite.add(info);

    preview_options po;
    auto *preview = app.add_subcommand("preview", "Draws chosen frames' pictures and descriptions into a PNG");
    preview->footer(PREVIEW_HELP);
    std::vector<std::string> preview_input_options;
    std::string preview_frames;
    // 0 stands for no --every: frame_count refuses a typed 0, so the two cannot be confused. count
    // holds 8 for both defaults, the frames 0-7 and the number of frames with --every.
    std::uint64_t every = 0, count = 8;
    preview->add_option("INPUT", po.input, INPUT_HELP)->required();
    preview->add_option("-o,--output", po.output, "the PNG file (- for standard output)")->required();
    auto *frames_opt = preview->add_option("--frames", preview_frames, "frames by number: 0,5,10-20 (default: 0-7)")
                           ->type_name("LIST")
                           ->check(FRAME_LIST);
    // Excludes --frames, so a list and a step are never given together and the choice after the
    // parse has one source.
    auto *every_opt = preview->add_option("--every", every, "every Nth frame from frame 0 on")
                          ->type_name("N")
                          ->check(frame_count)
                          ->excludes(frames_opt);
    // Refused without --every, so a run with neither option still draws the first 8 frames.
    preview->add_option("--count", count, "with --every: that many frames (default: 8)")
        ->type_name("K")
        ->check(CLI::Range(1, 256))
        ->needs(every_opt);
    preview->add_option("--width", po.width, "width of the main picture's cell in pixels (default: 320)")
        ->type_name("PX")
        ->check(CLI::Range(16, 4096));
    preview->add_flag("--boxes", po.boxes, "draw each description row's first four values as a rectangle");
    overwrite_flags preview_overwrite;
    preview_overwrite.add(preview);
    preview->add_option("--codec", po.source.codec, CODEC_HELP)->check(codecs);
    preview->add_option("--stream", po.source.stream, STREAM_HELP)->check(stream_index);
    preview->add_option("--input-option", preview_input_options, INPUT_OPTION_HELP)->check(KEY_VALUE);
    preview->add_option("--input-format", po.source.format, INPUT_FORMAT_HELP)->type_name("FORMAT");
    preview->add_option("--input-timeout", po.source.input_timeout, INPUT_TIMEOUT_HELP)->type_name("SECONDS")->check(duration);
    preview->add_option("--max-stall", max_stall, MAX_STALL_HELP)->type_name("SECONDS")->check(stall_seconds);

    try {
        app.parse(argc, argv);
        // Tests whether --aud was typed, not its value, so even "--aud auto --no-aud" is refused.
        // Thrown inside this try, the error is printed and coded like the parser's own.
        if (no_aud && aud_opt->count() > 0) throw CLI::ExcludesError("--no-aud", "--aud");
        // One command was parsed, so at most one of the two quiet fields is set and verbose
        // belongs to that same command. mux is left out because it has no -v.
        if ((so.quiet || io.quiet) && verbose) throw CLI::ExcludesError("--verbose", "--quiet");
    } catch (const CLI::ParseError &e) {
        // Help and version requests arrive here as exceptions too: exit prints them and returns 0.
        // CLI11 gives each kind of error a number of its own, and all of those become EXIT_USAGE.
        const int rc = app.exit(e);
        return rc == 0 ? 0 : EXIT_USAGE;
    }
    mo.aud = no_aud ? aud_mode::never : AUD_MODES.at(aud);
    // From here on the structs of all four commands are filled in, whichever was chosen; for the
    // others this copies empty lists and defaults, and nothing reads them.
    so.source.input_options = key_values(split_input_options);
    mo.input_options = key_values(mux_input_options);
    io.source.input_options = key_values(info_input_options);
    so.source.quiet = so.quiet;
    io.source.quiet = io.quiet;
    po.source.input_options = key_values(preview_input_options);
    // FRAME_LIST has refused any list with an error, so the error text of this second parse is of
    // no use.
    if (!preview_frames.empty()) {
        std::string unused;
        po.frames = parse_frame_list(preview_frames, unused);
    } else {
        // "--every 25 --count 4" gives frames 0, 25, 50 and 75; with neither option, every is 0
        // and the frames are 0 to 7.
        for (std::uint64_t i = 0; i < count; ++i) po.frames.push_back(every > 0 ? i * every : i);
    }
    if (!split_rate.empty()) so.frame_rate = parse_frame_rate(split_rate);
    if (!mux_rate.empty()) mo.frame_rate = parse_frame_rate(mux_rate);
    so.mode = split_write.mode();
    mo.output_sink.mode = mux_write.mode();
    // An App tests true when it was the command parsed. Syncing is thus off only when the command
    // that runs was given --no-fsync; info and preview, which have no such flag, leave it on. Set
    // before the run, as the outputs are opened inside it.
    set_sync_outputs(!(*split && split_write.no_fsync) && !(*mux && mux_write.no_fsync));
    so.overwrite = split_overwrite.rule();
    mo.overwrite = mux_overwrite.rule();
    io.overwrite = info_overwrite.rule();
    po.overwrite = preview_overwrite.rule();
    // Looks at the chosen command's own flag; preview has none and is never quiet.
    const bool quiet = (*split && so.quiet) || (*mux && mo.quiet) || (*info && io.quiet);
    const message_level level = quiet ? message_level::quiet : verbose ? message_level::verbose : message_level::report;

    // Done only once the command line has been accepted, so help and usage errors leave through
    // the return above without any of this, and before the run opens its files.
    install_stop_handlers();
    limit_stalls(max_stall);
    // The order of the handlers matters: bad_alloc derives from std::exception, so behind that
    // handler it would never be reached.
    try {
        // Reports the library's messages as it goes, ahead of an error.
        const library_messages caught(level);
        // Each command's return value becomes the exit code of the process.
        if (*split) return run_split(so);
        if (*mux) return run_mux(mo);
        if (*preview) return run_preview(po);
        return run_info(io);
    } catch (const usage_error &e) {
        // Printed without failure_prefix() and with a fixed code, the same one as for parser
        // errors: the command was asked for something it cannot take.
        message("sorvel: %s", e.what());
        return EXIT_USAGE;
    } catch (const std::bad_alloc &) {
        message("sorvel: %sout of memory", failure_prefix().c_str());
        return failed_run_code();
    } catch (const std::exception &e) { // tool_error and the rest alike
        message("sorvel: %s%s", failure_prefix().c_str(), e.what());
        return failed_run_code();
    }
}

} // namespace

namespace {

// Out of memory where no handler of the tool's can catch it: in static
// initialisers (CLI11's validators), before main.
[[noreturn]] void on_terminate() {
    // terminate can also be called with no exception in flight; the pointer is then null and the
    // process aborts as usual.
    if (const std::exception_ptr e = std::current_exception()) {
        try {
            // Throwing it again is the way to learn its type from an exception_ptr. Anything other
            // than bad_alloc is swallowed by the last handler and goes on to abort().
            std::rethrow_exception(e);
        } catch (const std::bad_alloc &) {
            // A fixed text and fputs, since building a string here could run out of memory again.
            std::fputs("sorvel: out of memory\n", stderr);
            // _Exit runs no destructors or atexit functions; static objects may be only half
            // constructed at this point.
            std::_Exit(1);
        } catch (...) {
        }
    }
    std::abort();
}

// Ahead of every static initialiser of the default priority.
__attribute__((constructor(101))) void catch_early_failures() { std::set_terminate(on_terminate); }

} // namespace

// The last net for errors: run_tool handles those of the parse and of the run itself, while those
// thrown between its try blocks, as in declaring options or filling in the structs, are reported
// here and give exit code 1.
int main(int argc, char **argv) {
    // Before anything opens a file: a closed 0, 1 or 2 would be taken by it.
    sorvel::tool::guard_standard_descriptors();
    // Setting up the command line allocates too.
    try {
        return run_tool(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fputs("sorvel: out of memory\n", stderr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "sorvel: %s\n", e.what());
    }
    return 1;
}
