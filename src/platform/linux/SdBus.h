#pragma once
// The sd-bus functions the udisks2 client calls, resolved from libsystemd.so.0 when the client
// first connects (udisksConnect) instead of being linked: libsystemd and the libraries it pulls
// in (compression, capabilities, crypto) are then mapped only by a program that talks to
// udisks2, not at every start of every program built on the linux backend. When the library
// cannot be loaded, connecting fails like an unreachable bus, and the backend carries on
// without udisks2 (the root mounter, when privileged).
#include <string>
#include <systemd/sd-bus.h>

namespace platform::linuxhost {

// Every function of the table, for the declaration of its members and for their resolution.
// A function the client starts to call is added here; the link of every program built without
// libsystemd fails until it is.
#define ORLUNE_SD_BUS_FUNCTIONS(X)                                                                                     \
    X(sd_bus_add_match)                                                                                                \
    X(sd_bus_call)                                                                                                     \
    X(sd_bus_call_async)                                                                                               \
    X(sd_bus_close_unref)                                                                                              \
    X(sd_bus_error_free)                                                                                               \
    X(sd_bus_flush_close_unref)                                                                                        \
    X(sd_bus_get_events)                                                                                               \
    X(sd_bus_get_fd)                                                                                                   \
    X(sd_bus_get_timeout)                                                                                              \
    X(sd_bus_message_append_basic)                                                                                     \
    X(sd_bus_message_at_end)                                                                                           \
    X(sd_bus_message_close_container)                                                                                  \
    X(sd_bus_message_enter_container)                                                                                  \
    X(sd_bus_message_exit_container)                                                                                   \
    X(sd_bus_message_get_error)                                                                                        \
    X(sd_bus_message_get_path)                                                                                         \
    X(sd_bus_message_is_method_error)                                                                                  \
    X(sd_bus_message_is_signal)                                                                                        \
    X(sd_bus_message_new_method_call)                                                                                  \
    X(sd_bus_message_open_container)                                                                                   \
    X(sd_bus_message_peek_type)                                                                                        \
    X(sd_bus_message_read_array)                                                                                       \
    X(sd_bus_message_read_basic)                                                                                       \
    X(sd_bus_message_skip)                                                                                             \
    X(sd_bus_message_unref)                                                                                            \
    X(sd_bus_new)                                                                                                      \
    X(sd_bus_open_system)                                                                                              \
    X(sd_bus_process)                                                                                                  \
    X(sd_bus_set_address)                                                                                              \
    X(sd_bus_set_bus_client)                                                                                           \
    X(sd_bus_slot_set_destroy_callback)                                                                                \
    X(sd_bus_slot_set_floating)                                                                                        \
    X(sd_bus_slot_unref)                                                                                               \
    X(sd_bus_start)                                                                                                    \
    X(sd_bus_unref)

// The functions, each a pointer of its own type, under its own name.
struct SdBus {
#define ORLUNE_SD_BUS_MEMBER(function) decltype(&::function) function = nullptr;
    ORLUNE_SD_BUS_FUNCTIONS(ORLUNE_SD_BUS_MEMBER)
#undef ORLUNE_SD_BUS_MEMBER
};

// Loads libsystemd on the first call (once per process, thread-safe). Answers nullptr, with
// why set (the loader's text, naming the library), when it cannot be loaded.
const SdBus* loadSdBus(std::string* why = nullptr);

// The functions, for code that holds a bus or a message: only a loaded library can have made
// one, so they are there. Aborts when the library cannot be loaded.
const SdBus& sdBus();

} // namespace platform::linuxhost
