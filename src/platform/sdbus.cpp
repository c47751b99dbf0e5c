/*
 * Loads sd-bus from libsystemd at run time and fills a table of function pointers, only on the
 * first call. The success or the failure is decided once, and every later call returns the same
 * table or the same error.
 */
#include "platform/sdbus.h"

#include <cstring>
#include <dlfcn.h>
#include <mutex>

namespace vesk {

Result<const SdBus*> loadSdBus() {
    static std::once_flag once;
    static SdBus fns{};
    static std::string problem;
    std::call_once(once, [] {
        // RTLD_LOCAL keeps libsystemd's symbols out of the global lookup. The handle is never
        // closed, so the pointers in fns stay valid for the life of the process.
        void* h = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            problem = std::string("loading libsystemd: ") + ::dlerror();
            return;
        }
        bool ok = true;
        auto sym = [&](auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(h, name));
            if (!slot) ok = false;
        };
        sym(fns.open_user, "sd_bus_open_user");
        sym(fns.close_unref, "sd_bus_flush_close_unref");
        sym(fns.new_method_call, "sd_bus_message_new_method_call");
        sym(fns.set_auto_start, "sd_bus_message_set_auto_start");
        sym(fns.append, "sd_bus_message_append");
        sym(fns.append_array, "sd_bus_message_append_array");
        sym(fns.open_container, "sd_bus_message_open_container");
        sym(fns.close_container, "sd_bus_message_close_container");
        sym(fns.call, "sd_bus_call");
        sym(fns.read, "sd_bus_message_read");
        sym(fns.read_array, "sd_bus_message_read_array");
        sym(fns.enter_container, "sd_bus_message_enter_container");
        sym(fns.exit_container, "sd_bus_message_exit_container");
        sym(fns.skip, "sd_bus_message_skip");
        sym(fns.message_unref, "sd_bus_message_unref");
        sym(fns.error_free, "sd_bus_error_free");
        sym(fns.match_signal, "sd_bus_match_signal");
        sym(fns.slot_unref, "sd_bus_slot_unref");
        sym(fns.process, "sd_bus_process");
        sym(fns.wait, "sd_bus_wait");
        // One missing symbol makes the whole table unusable, even though the others were filled
        // in.
        if (!ok) problem = "libsystemd lacks sd-bus functions";
    });
    if (!problem.empty()) return fail(problem);
    return &fns;
}

// sd-bus reports failures as negative errno values, so r is negated: -2 gives the text for errno
// 2.
std::string errnoText(int r) { return std::string(std::strerror(-r)); }

} // namespace vesk
