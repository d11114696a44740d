/*
 * Checks option values during the parse and registers the options that several commands share.
 * make_checks() builds the validators, whose functions return an empty string for a good value and
 * the complaint for a bad one. The flag groups work in two steps: add() ties their members to a
 * subcommand, and once the parse is over mode(), rule() and apply() turn them into what the
 * outputs take. Since CLI11 writes through references, whatever is passed to an add function must
 * outlive the parse.
 */
#include "cli/options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "codec.h"
#include "output/timing.h"

namespace sorvel::tool {

namespace {

// --codec: the help and the errors list each codec's own name; the other
// names are taken as that.
CLI::IsMember codec_check() {
    std::vector<std::string> names;
    for (codec_id c : CODECS) names.emplace_back(codec_name(c));
    return CLI::IsMember(names, [](std::string word) {
        // A word that names no codec comes back unchanged, fails the membership test and so is
        // refused.
        const auto c = codec_from_name(word);
        return c ? std::string(codec_name(*c)) : word;
    });
}

// --main-format and the like: raw, or a container libavformat writes.
CLI::Validator format_check() {
    // format_problem() already follows the validator's convention: its text is the error, and
    // empty text accepts the value.
    return CLI::Validator([](std::string &value) { return format_problem(value); }, "");
}

// --frames, --stream, --duration. CLI11's own range checks name the whole
// range of a double as the bound; these say what the option takes. The
// names keep the help as it was.
template <typename T> CLI::Validator integer_check(T min, const char *name) {
    return CLI::Validator(
        [min](std::string &value) {
            // from_chars() takes no leading space or plus sign, and the whole value must be used
            // up. With a minimum of 1, \"12\" passes, \"12x\" stops at the x and \"0\" is below
            // the minimum; both get the last message.
            T n = 0;
            const char *end = value.data() + value.size();
            const auto r = std::from_chars(value.data(), end, n);
            if (r.ec == std::errc() && r.ptr == end && n >= min) return std::string();
            // On overflow from_chars() still moves past all the digits, so the pointer shows a
            // pure number: 99999999999 for a 32-bit int is reported as too large, not as
            // malformed.
            if (r.ec == std::errc::result_out_of_range && r.ptr == end) return value + " is too large";
            return value + " is not an integer of " + std::to_string(min) + " or more";
        },
        name);
}

CLI::Validator seconds_check(bool zero = false) {
    return CLI::Validator(
        [zero](std::string &value) {
            char *end = nullptr;
            const double v = std::strtod(value.c_str(), &end);
            // An empty value needs its own test, because strtod() then stops at the terminating
            // null just as after a full number. isfinite() refuses \"inf\", \"nan\" and overflows
            // such as 1e999, which strtod() accepts. Zero passes only when the caller asked for
            // it.
            if (!value.empty() && *end == '\0' && std::isfinite(v) && (v > 0 || (zero && v == 0))) return std::string();
            return value + (zero ? " is not a number of seconds, 0 or more" : " is not a number of seconds above 0");
        },
        zero ? "NONNEGATIVE" : "POSITIVE");
}

CLI::Validator rate_check() {
    // The parsed rate is thrown away here; a command keeps the text and parses it again when it
    // settles its options.
    return CLI::Validator(
        [](std::string &value) { return parse_frame_rate(value) ? std::string() : "not a frame rate: " + value; }, "");
}

} // namespace

shared_checks make_checks() {
    // The order must follow the members of shared_checks. All but the first are plain validators,
    // so two exchanged entries would still compile and check the wrong options.
    return {codec_check(),
            format_check(),
            rate_check(),
            integer_check<std::uint64_t>(1, "POSITIVE"),
            integer_check<int>(0, "NONNEGATIVE"),
            seconds_check(),
            seconds_check(true)};
}

const CLI::Validator KEY_VALUE(
    [](std::string &word) {
        // The key may not be empty, the value may: \"a=\" passes, \"=b\" and \"a\" do not.
        const auto eq = word.find('=');
        return eq == std::string::npos || eq == 0 ? std::string("not KEY=VALUE: ") + word : std::string();
    },
    "KEY=VALUE");

std::vector<std::pair<std::string, std::string>> key_values(const std::vector<std::string> &words) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &w : words) {
        // Splits at the first equals sign, so \"a=b=c\" gives the key \"a\" and the value \"b=c\".
        // The words must have passed KEY_VALUE: without a sign, npos + 1 wraps to 0 and the whole
        // word would be both key and value.
        const auto eq = w.find('=');
        out.emplace_back(w.substr(0, eq), w.substr(eq + 1));
    }
    return out;
}

// Defaults named in these help lines are only text. The values themselves sit with the variables,
// such as the 10 of mux_options::input_timeout, so a change has to be made in both places.
const char *const INPUT_HELP = "raw H.264/H.265, a container (MP4, MKV, TS, FLV, ...) or a URL; - for standard input";
const char *const CODEC_HELP = "h264 or h265 (default: from the container, the extension or the data)";
const char *const STREAM_HELP = "a container's stream (default: its first H.264 or H.265 video stream)";
const char *const INPUT_OPTION_HELP = "a libavformat option (rtsp_transport=tcp, timeout=...), repeatable";
const char *const INPUT_FORMAT_HELP = "read the input as this libavformat format whatever its data (hls, concat, ...)";
const char *const FORMAT_HELP = "raw (Annex B), or a container: mp4, mkv, ts, ... (default: from the name)";
const char *const RATE_HELP = "frame rate for a raw input's timestamps (default: 25)";
const char *const VERBOSE_HELP = "the library's messages as they come, with their frames";
const char *const STRICT_HELP =
    "refuse a stream that ends inside an access unit (default: drop that access unit, warn)";
const char *const FORCE_CODEC_HELP =
    "read a raw stream as --codec even when its first NAL unit headers say the other codec";

const char *const MAX_STALL_HELP =
    "a run on files ends with an error when libavformat takes SECONDS over one step (default: 30; 0: no limit)";
const char *const INPUT_TIMEOUT_HELP =
    "a network input that sends nothing for SECONDS has ended (default: 10; before its first frame it fails)";

// The words collected from --input-option are not put into `source` here; the command does that
// with key_values() after the parse.
void add_input_options(CLI::App *cmd, const shared_checks &c, source_options &source, std::vector<std::string> &words,
                       double &max_stall, bool force_codec) {
    auto *codec = cmd->add_option("--codec", source.codec, CODEC_HELP)->check(c.codecs);
    if (force_codec) cmd->add_flag("--force-codec", source.force_codec, FORCE_CODEC_HELP)->needs(codec);
    cmd->add_option("--stream", source.stream, STREAM_HELP)->check(c.stream_index);
    cmd->add_option("--input-option", words, INPUT_OPTION_HELP)->check(KEY_VALUE);
    cmd->add_option("--input-format", source.format, INPUT_FORMAT_HELP)->type_name("FORMAT");
    cmd->add_option("--input-timeout", source.input_timeout, INPUT_TIMEOUT_HELP)
        ->type_name("SECONDS")
        ->check(c.duration);
    cmd->add_option("--max-stall", max_stall, MAX_STALL_HELP)->type_name("SECONDS")->check(c.stall);
}

void write_flags::add(CLI::App *cmd) {
    auto *a = cmd->add_flag("--write-in-place", in_place,
                            "outputs under their final names from their first bytes on (default for a live "
                            "input: a pipe or a URL)");
    auto *b =
        cmd->add_flag("--atomic", atomic, "outputs under a temporary name, renamed when complete (default for a file)");
    // One call is enough, as CLI11 records the exclusion on both options.
    a->excludes(b);
    cmd->add_flag("--no-fsync", no_fsync,
                  "do not sync outputs to disk before they take their names (scratch work: faster, "
                  "but a crash can leave them empty)");
}

write_mode write_flags::mode() const {
    // With neither flag the choice is left open as automatic. Both at once cannot get past the
    // parser, so the order of the tests does not matter.
    return in_place ? write_mode::in_place : atomic ? write_mode::atomic : write_mode::automatic;
}

void stream_output_flags::add(CLI::App *cmd, const shared_checks &c) {
    auto *r = cmd->add_flag("--realtime", realtime,
                            "send at the pace of the input's timestamps (default for a file sent to a URL)");
    auto *n = cmd->add_flag("--no-realtime", no_realtime, "send a file to a URL as fast as it is read");
    r->excludes(n);
    cmd->add_option("--hls-time", hls_time, "an HLS segment's length, cut at the next key frame (default: 2)")
        ->type_name("SECONDS")
        ->check(c.duration);
    cmd->add_option("--hls-segment", hls_segment, "HLS segments: ts (MPEG-TS, default) or fmp4")
        ->check(CLI::IsMember({"ts", "fmp4"}));
}

void stream_output_flags::apply(sink_options &opt) const {
    // Only the HLS settings go to the sink. The pacing flags are answered by paced(), which also
    // needs to know the input and the output.
    opt.hls_time = hls_time;
    opt.hls_segment = hls_segment;
}

void check_sdp(const std::string &sdp, const output_form &form, const std::string &output, const char *option) {
    // No --sdp is fine with any output; a given one demands the rtp muxer. The usage_error thrown
    // otherwise ends the tool with its usage exit code.
    if (sdp.empty() || form.muxer == "rtp") return;
    throw usage_error(std::string(option) + " " + sdp + ": a session description is written for an rtp:// output" +
                      (output.empty() ? std::string() : ", not for " + output));
}

void overwrite_flags::add(CLI::App *cmd) {
    auto *y = cmd->add_flag("-y,--overwrite", yes, "replace output files that exist, without asking");
    auto *n = cmd->add_flag("-n,--no-overwrite", no, "never replace an output file that exists: stop instead");
    y->excludes(n);
}

overwrite_rule overwrite_flags::rule() const {
    // Without -y or -n the rule is to ask, the same default that mux_options starts with.
    return yes ? overwrite_rule::always : no ? overwrite_rule::never : overwrite_rule::ask;
}

} // namespace sorvel::tool
