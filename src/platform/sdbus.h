// sd-bus from libsystemd, opened with dlopen on first use: only the processes that talk to a
// D-Bus service (the credential store, the user's systemd) ever load it.
#pragma once

#include <string>
#include <systemd/sd-bus.h>

#include "base/error.h"

namespace vesk {

struct SdBus {
    decltype(&sd_bus_open_user) open_user;
    decltype(&sd_bus_flush_close_unref) close_unref;
    decltype(&sd_bus_message_new_method_call) new_method_call;
    decltype(&sd_bus_message_set_auto_start) set_auto_start;
    decltype(&sd_bus_message_append) append;
    decltype(&sd_bus_message_append_array) append_array;
    decltype(&sd_bus_message_open_container) open_container;
    decltype(&sd_bus_message_close_container) close_container;
    decltype(&sd_bus_call) call;
    decltype(&sd_bus_message_read) read;
    decltype(&sd_bus_message_read_array) read_array;
    decltype(&sd_bus_message_enter_container) enter_container;
    decltype(&sd_bus_message_exit_container) exit_container;
    decltype(&sd_bus_message_skip) skip;
    decltype(&sd_bus_message_unref) message_unref;
    decltype(&sd_bus_error_free) error_free;
    decltype(&sd_bus_match_signal) match_signal;
    decltype(&sd_bus_slot_unref) slot_unref;
    decltype(&sd_bus_process) process;
    decltype(&sd_bus_wait) wait;
};

// The functions, loaded once per process; an error when libsystemd is missing.
Result<const SdBus*> loadSdBus();

// Owns one message reference.
struct Msg {
    const SdBus* fn = nullptr;
    sd_bus_message* m = nullptr;
    Msg() = default;
    Msg(const SdBus* f, sd_bus_message* msg) : fn(f), m(msg) {}
    Msg(const Msg&) = delete;
    Msg& operator=(const Msg&) = delete;
    Msg(Msg&& o) noexcept : fn(o.fn), m(o.m) { o.m = nullptr; }
    ~Msg() {
        if (m) fn->message_unref(m);
    }
};

// The text of a negative sd-bus return value.
std::string errnoText(int r);

} // namespace vesk
