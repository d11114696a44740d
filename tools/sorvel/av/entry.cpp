// The libavformat module's one exported symbol: its table of entries
// (av/module.h), inputs, outputs and pictures.
#include "av/module.h"
#include "av/output.h"
#include "av/picture.h"
#include "av/source.h"
#include "av/two_tracks.h"

namespace {

constexpr sorvel::tool::av_module MODULE{
    sorvel::tool::AV_MODULE_VERSION, sorvel::tool::probes_as_container, sorvel::tool::open_av_source,
    sorvel::tool::av_choose_form,    sorvel::tool::av_format_problem,   sorvel::tool::av_open_sink,
    sorvel::tool::av_open_url_sink,  sorvel::tool::av_make_timer,       sorvel::tool::av_write_tracks,
    sorvel::tool::av_read_layout,    sorvel::tool::av_read_cues,        sorvel::tool::av_open_decoder,
    sorvel::tool::av_encode_png,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const sorvel::tool::av_module *sorvel_av_module() { return &MODULE; }
