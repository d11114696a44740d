// The RTSP module's one exported symbol: its table (rtsp/module.h).
#include "rtsp/module.h"
#include "rtsp/server.h"

namespace {

constexpr sorvel::tool::rtsp_module MODULE{sorvel::tool::RTSP_MODULE_VERSION, sorvel::tool::open_rtsp_server};

} // namespace

extern "C" __attribute__((visibility("default"))) const sorvel::tool::rtsp_module *sorvel_rtsp_module() {
    return &MODULE;
}
