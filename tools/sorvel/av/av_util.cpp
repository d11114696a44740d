/*
 * Takes over FFmpeg's log with one callback and keeps, per thread, what the tool's own messages
 * quote: the last error line, the probed format and a protocol refusal.
 */
#include "av/av_util.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace sorvel::tool {

thread_local std::string last_error, probed_format, refused_protocol;

namespace {

thread_local std::string log_line;

void log_callback(void *, int level, const char *fmt, va_list vl) {
    // Matched before the level filter, which would drop it when logged below error level. The name
    // is read from a copy, as vl is still needed for the formatting.
    if (std::strncmp(fmt, "Format %s ", 10) == 0) { // "probed with size=...", "detected only with low score..."
        va_list args;
        va_copy(args, vl);
        const char *name = va_arg(args, const char *);
        va_end(args);
        probed_format = name != nullptr ? name : "";
    }
    if (level > AV_LOG_ERROR) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, vl);
    log_line += text;
    // A message may arrive in pieces; they gather in log_line until a newline ends it.
    if (!log_line.empty() && log_line.back() == '\n') {
        log_line.pop_back();
        if (log_line.rfind("Protocol '", 0) == 0 && log_line.find("not on whitelist") != std::string::npos &&
            refused_protocol.empty())
            refused_protocol = log_line;
        last_error = log_line;
        log_line.clear();
    }
}

} // namespace

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

void libav_capture_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback(log_callback);
        avformat_network_init();
    });
}

void libav_limit_log() {
    // Only ever lowers the level: a quieter setting stays.
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
}

} // namespace sorvel::tool
