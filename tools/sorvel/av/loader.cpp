/*
 * Finds and loads the libavformat module by trying its possible places in order until one yields a
 * table of the right version. The outcome is kept for the whole process, and require_module turns
 * a failure into a tool_error.
 */
#include "av/loader.h"

#include <dlfcn.h>

#include <vector>

#include "av/module_path.h"
#include "tool_error.h"

namespace sorvel::tool {

std::vector<std::string> tool_module_files(const std::string &name) {
    return av_module_files(tool_file(), SORVEL_AV_MODULE_DIR, SORVEL_AV_MODULE_INSTALLED_DIR, name);
}

const av_module *load_av_module(std::string &error) {
    static const av_module *module = nullptr;
    static std::string why;
    static bool tried = false;
    if (!tried) {
        // Set before trying, so a failure is final too: later calls get the same reason without
        // searching again.
        tried = true;
        const std::string exe = tool_file();
        const std::vector<std::string> files = tool_module_files(SORVEL_AV_MODULE_NAME);
        for (const std::string &file : files) {
            // RTLD_NOW makes an unresolved symbol fail here, where the next file can still be
            // tried, and not in a later call.
            void *handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                why = ::dlerror();
                continue;
            }
            auto *entry = reinterpret_cast<av_module_entry *>(::dlsym(handle, AV_MODULE_ENTRY));
            const av_module *m = entry != nullptr ? entry() : nullptr;
            if (m != nullptr && m->version == AV_MODULE_VERSION) {
                // The handle stays open, because the table lies inside the library.
                module = m;
                break;
            }
            why = file + ": the module of another build";
            ::dlclose(handle);
        }
        if (module == nullptr && exe.empty()) {
            why += " (the tool cannot tell where its own file is: /proc/self/exe is unreadable and it was not run "
                   "by an absolute name; the module is never looked for in the current directory)";
        }
    }
    // Earlier files may have left a reason in why; success hides it.
    error = module != nullptr ? "" : why;
    return module;
}

std::string module_missing(const std::string &what, const std::string &why) {
    return what + " needs sorvel's libavformat module, which did not load: " + why;
}

const av_module &require_module(const std::string &what) {
    std::string why;
    const av_module *m = load_av_module(why);
    if (m == nullptr) throw tool_error(module_missing(what, why));
    return *m;
}

} // namespace sorvel::tool
