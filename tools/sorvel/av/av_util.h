// What every part of the libavformat module shares about FFmpeg's libraries:
// their error text and their log. Module side only: it includes libav.
#ifndef SORVEL_TOOL_AV_UTIL_H
#define SORVEL_TOOL_AV_UTIL_H

#include <string>

namespace sorvel::tool {

// av_strerror's text for an AVERROR.
std::string av_error_text(int err);

// libavformat's messages name their context by address; the tool's own say
// what failed, with the last error libavformat gave as the reason. Once
// inputs are opened (libav_capture_log), its lines go nowhere but here, per
// thread:
extern thread_local std::string last_error;
// The format libavformat's last probe found: a refusal names it.
extern thread_local std::string probed_format;
// A protocol refused by the whitelist, the reason whatever failed after it.
extern thread_local std::string refused_protocol;

// Inputs: the log into the three above, and the network set up; once.
void libav_capture_log();
// Outputs: libavformat's own lines only for errors (the tool's messages say
// what failed); the input side may have taken them for its messages already.
void libav_limit_log();

} // namespace sorvel::tool

#endif
