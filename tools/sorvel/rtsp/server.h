// The module's server (server.cpp), for its entry.
#ifndef SORVEL_TOOL_RTSP_SERVER_H
#define SORVEL_TOOL_RTSP_SERVER_H

#include <memory>

#include "rtsp/module.h"

namespace sorvel::tool {

std::unique_ptr<rtsp_server> open_rtsp_server(const rtsp_options &opt);

} // namespace sorvel::tool

#endif
