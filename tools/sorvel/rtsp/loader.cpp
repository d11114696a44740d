/*
 * Opens the RTSP module on the first call and hands out its table from then on. Candidate files
 * are tried in order until one loads with the right version.
 */
#include "rtsp/loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "av/loader.h"
#include "tool_error.h"

namespace sorvel::tool {

const rtsp_module &require_rtsp_module() {
    // The outcome is kept for the process: after a failure, later calls throw the same reason
    // without trying again.
    static const rtsp_module *module = nullptr;
    static std::string why = "it was not built (no gstreamer-rtsp-server-1.0 where the tool was built)";
    static bool tried = false;
    if (!tried) {
        tried = true;
        for (const std::string &file : tool_module_files(SORVEL_RTSP_MODULE_NAME)) {
            // An absent file leaves why as it is, so the load error of an earlier candidate is
            // still the one told.
            if (::access(file.c_str(), F_OK) != 0) continue;
            void *handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                why = ::dlerror();
                continue;
            }
            auto *entry = reinterpret_cast<rtsp_module_entry *>(::dlsym(handle, RTSP_MODULE_ENTRY));
            const rtsp_module *m = entry != nullptr ? entry() : nullptr;
            if (m != nullptr && m->version == RTSP_MODULE_VERSION) {
                module = m;
                // The handle stays open, since the table lives in the module.
                break;
            }
            why = file + ": the module of another build";
            ::dlclose(handle);
        }
    }
    if (module == nullptr) {
        throw tool_error("serve needs sorvel's RTSP module (GStreamer's RTSP server), which did not load: " + why);
    }
    return *module;
}

} // namespace sorvel::tool
