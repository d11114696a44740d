// The library prints fixed messages through stdio's stdout. In a GStreamer
// process descriptor 1 belongs to the application and may be the pipeline's
// own output (`fdsink fd=1`, `gst-launch-1.0 ... | ffplay -`), so it is never
// redirected, not even for a moment. Instead stdio's `stdout` pointer is
// turned to a catching stream for the length of one library call, under one
// process-wide lock; what another thread prints through stdout meanwhile is
// passed on to the real stdout, so only the calling thread's text is caught.
#ifndef SORVEL_GST_LIBRARY_MESSAGES_H
#define SORVEL_GST_LIBRARY_MESSAGES_H

#include <functional>
#include <string>
#include <vector>

namespace sorvel::gst {

// Runs `call` and returns what it printed on stdout. Calls from all threads
// and instances take turns.
std::string catch_library_output(const std::function<void()> &call);

} // namespace sorvel::gst

#endif
