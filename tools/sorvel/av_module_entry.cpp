// The libavformat module's one exported symbol: its table of entries
// (input/av_module.h), inputs and outputs.
#include "input/av_module.h"
#include "input/av_source.h"
#include "output/av_output.h"

namespace {

constexpr sorvel::tool::av_module MODULE{
    sorvel::tool::AV_MODULE_VERSION, sorvel::tool::probes_as_container, sorvel::tool::open_av_source,
    sorvel::tool::av_choose_form,    sorvel::tool::av_format_problem,   sorvel::tool::av_open_sink,
    sorvel::tool::av_make_timer,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const sorvel::tool::av_module *sorvel_av_module() { return &MODULE; }
