// The tool's side of the RTSP module: loading it, for `serve`.
#ifndef SORVEL_TOOL_RTSP_LOADER_H
#define SORVEL_TOOL_RTSP_LOADER_H

#include "rtsp/module.h"

namespace sorvel::tool {

// The module, or a tool_error saying why it did not load (not built: no
// GStreamer RTSP server library where the tool was built; GStreamer's
// libraries missing here).
const rtsp_module &require_rtsp_module();

} // namespace sorvel::tool

#endif
