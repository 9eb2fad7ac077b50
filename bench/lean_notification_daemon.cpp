// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// pellarin-bench-daemon: the least a notification daemon can do, as the yardstick for the
// service's CPU per call. It owns org.freedesktop.Notifications, answers Notify with a counter
// and CloseNotification with an empty return, reads no bodies and prints nothing.
//
//   pellarin-bench-daemon BUS_ADDRESS [--read-body]
//
// With --read-body it also decodes every Notify argument (strings, actions, the hints
// dictionary with its variants) the way a real daemon must, as a second yardstick.
// Ends on SIGINT or SIGTERM (default action) or when the bus goes away.
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

std::uint32_t g_next_id = 0;
bool g_read_body = false;

// Reads "susssasa{sv}i" through sd-bus's reader, variants by type; returns a negative errno
// on a body of another shape.
int read_notify_body(sd_bus_message* m) {
    const char *app_name, *icon, *summary, *body, *text;
    std::uint32_t replaces_id = 0;
    std::int32_t timeout = 0;
    int r = sd_bus_message_read(m, "susss", &app_name, &replaces_id, &icon, &summary, &body);
    if (r < 0) return r;
    if ((r = sd_bus_message_enter_container(m, 'a', "s")) < 0) return r;
    while ((r = sd_bus_message_read_basic(m, 's', &text)) > 0) {
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
    if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        char type = 0;
        const char* contents = nullptr;
        if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0) return r;
        if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
        if ((r = sd_bus_message_skip(m, "v")) < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
    return sd_bus_message_read_basic(m, 'i', &timeout);
}

int reply_u32(sd_bus_message* call, std::uint32_t value) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_message_append_basic(reply, 'u', &value);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int reply_empty(sd_bus_message* call) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

// A filter rather than a vtable: no introspection data, no property machinery, no body parse.
int on_message(sd_bus_message* m, void*, sd_bus_error*) {
    if (sd_bus_message_is_method_call(m, kInterface, "Notify") > 0) {
        if (g_read_body && read_notify_body(m) < 0)
            std::fputs("pellarin-bench-daemon: unreadable Notify body\n", stderr);
        if (reply_u32(m, ++g_next_id) < 0)
            std::fputs("pellarin-bench-daemon: reply failed\n", stderr);
        return 1;
    }
    if (sd_bus_message_is_method_call(m, kInterface, "CloseNotification") > 0) {
        if (reply_empty(m) < 0) std::fputs("pellarin-bench-daemon: reply failed\n", stderr);
        return 1;
    }
    return 0;  // sd-bus answers Peer calls and refuses the rest
}

int fail(const char* step, int r) {
    std::fprintf(stderr, "pellarin-bench-daemon: %s: %s\n", step, std::strerror(-r));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    g_read_body = argc == 3 && std::strcmp(argv[2], "--read-body") == 0;
    if (argc != 2 && !g_read_body) {
        std::fputs("usage: pellarin-bench-daemon BUS_ADDRESS [--read-body]\n", stderr);
        return 2;
    }
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r < 0) return fail("sd_bus_new", r);
    if ((r = sd_bus_set_address(bus, argv[1])) < 0) return fail("set address", r);
    if ((r = sd_bus_set_bus_client(bus, 1)) < 0) return fail("set bus client", r);
    if ((r = sd_bus_start(bus)) < 0) return fail("connect", r);
    if ((r = sd_bus_add_filter(bus, nullptr, &on_message, nullptr)) < 0)
        return fail("add filter", r);
    if ((r = sd_bus_request_name(bus, kName, 0)) < 0) return fail("request name", r);

    for (;;) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) break;  // the bus went away
        if (r > 0) continue;
        if ((r = sd_bus_wait(bus, UINT64_MAX)) < 0 && r != -EINTR) break;
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
