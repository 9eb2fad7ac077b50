// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/session.hpp"

#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <time.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "log/log.hpp"

namespace pellarin::bus {

std::string os_error_text(int negative_errno) {
    return std::string(std::strerror(-negative_errno)) + " (os error " +
           std::to_string(-negative_errno) + ")";
}

EventLoop::EventLoop() {
    int r = sd_event_new(&event_);
    if (r < 0) throw BusError({"failed to create the event loop", os_error_text(r)});
}

EventLoop::~EventLoop() {
    detach_bus();
    sd_event_source_unref(interrupt_);
    sd_event_unref(event_);
}

void EventLoop::hold_interrupt() {
    // sd-event takes a signal only while it is blocked; blocking by hand (not with
    // SD_EVENT_SIGNAL_PROCMASK) keeps it blocked even after the source goes away.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    if (sigprocmask(SIG_BLOCK, &mask, nullptr) < 0)
        throw BusError({"failed to block the interrupt signal", os_error_text(-errno)});
}

void EventLoop::exit_on_interrupt() {
    hold_interrupt();
    int r = sd_event_add_signal(
        event_, &interrupt_, SIGINT,
        [](sd_event_source* source, const signalfd_siginfo*, void*) {
            return sd_event_exit(sd_event_source_get_event(source), 0);
        },
        nullptr);
    if (r < 0) throw BusError({"failed to listen for the interrupt signal", os_error_text(r)});
}

void EventLoop::run() {
    sd_event_loop(event_);
}

namespace {
// Processing steps (about one message each) per wake-up before the loop takes its turn again,
// so that a peer that keeps the socket full cannot hold back the interrupt listener.
constexpr int kProcessedPerWakeUp = 64;
}  // namespace

// sd_bus_attach_event runs one sd_bus_process per loop iteration: one epoll_wait and one pass
// through sd-event for every message, even when several are queued. These sources do what its
// sources do (events and timeout from the bus before each wait, flush and close on exit) but
// process until the bus has nothing left to do.
int EventLoop::attach(const Connection& connection) {
    const int fd = sd_bus_get_fd(connection.get());
    if (fd < 0) return fd;
    bus_ = connection;
    int r = sd_event_add_io(event_, &bus_io_, fd, 0, &on_bus_ready, this);
    if (r >= 0) r = sd_event_source_set_prepare(bus_io_, &on_bus_prepare);
    if (r >= 0)
        r = sd_event_add_time(event_, &bus_timer_, CLOCK_MONOTONIC, 0, 0, &on_bus_timeout, this);
    if (r >= 0) r = sd_event_add_exit(event_, &bus_exit_, &on_exit, this);
    if (r < 0) detach_bus();
    return r;
}

int EventLoop::on_bus_ready(sd_event_source*, int, std::uint32_t, void* loop) {
    static_cast<EventLoop*>(loop)->process_bus();
    return 1;
}

int EventLoop::on_bus_timeout(sd_event_source*, std::uint64_t, void* loop) {
    static_cast<EventLoop*>(loop)->process_bus();
    return 1;
}

int EventLoop::on_bus_prepare(sd_event_source*, void* userdata) {
    auto* loop = static_cast<EventLoop*>(userdata);
    sd_bus* bus = loop->bus_.get();
    // Fails only while the connection is closing; the timeout below then says "now".
    const int events = sd_bus_get_events(bus);
    if (events >= 0)
        sd_event_source_set_io_events(loop->bus_io_, static_cast<std::uint32_t>(events));
    std::uint64_t until = 0;
    const int r = sd_bus_get_timeout(bus, &until);
    if (r > 0) sd_event_source_set_time(loop->bus_timer_, until);
    sd_event_source_set_enabled(loop->bus_timer_, r > 0 ? SD_EVENT_ONESHOT : SD_EVENT_OFF);
    return 1;
}

int EventLoop::on_exit(sd_event_source*, void* userdata) {
    auto* loop = static_cast<EventLoop*>(userdata);
    Connection bus = loop->bus_;
    if (sd_bus_get_close_on_exit(bus.get()) > 0) {
        sd_bus_flush(bus.get());
        loop->detach_bus();
        sd_bus_close(bus.get());
    }
    return 1;
}

void EventLoop::process_bus() {
    // A callback may drop every other reference to the connection.
    Connection bus = bus_;
    for (int round = 0; round < kProcessedPerWakeUp; ++round) {
        const int r = sd_bus_process(bus.get(), nullptr);
        if (r > 0) continue;
        const int fd = sd_bus_get_fd(bus.get());
        if (r < 0 && fd >= 0) {
            // sd-bus handles a disconnect itself; any other error leaves a connection that
            // cannot go on. Its own attachment would close it; shutting the socket down makes
            // sd-bus take its disconnect path: pending calls fail, then the connection closes.
            PELLARIN_DEBUG(kLogTarget, "processing failed, shutting the connection down",
                           log::quoted("error", errno_text(r)));
            ::shutdown(fd, SHUT_RDWR);
        }
        break;
    }
    // Closed (after a disconnect): its descriptor is gone, so its sources must go too.
    if (sd_bus_get_fd(bus.get()) < 0) detach_bus();
}

void EventLoop::detach_bus() {
    bus_io_ = sd_event_source_disable_unref(bus_io_);
    bus_timer_ = sd_event_source_disable_unref(bus_timer_);
    bus_exit_ = sd_event_source_disable_unref(bus_exit_);
    bus_ = Connection();
}

Connection connect_to_bus(const std::string& address, EventLoop& loop) {
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    if (r < 0) throw BusError({"failed to create a bus connection", os_error_text(r)});
    Connection connection(raw);
    sd_bus_unref(raw);

    if ((r = sd_bus_set_address(raw, address.c_str())) < 0)
        throw BusError({"invalid bus address '" + address + "'", os_error_text(r)});
    sd_bus_set_bus_client(raw, 1);
    PELLARIN_DEBUG(kLogTarget, "connecting", log::quoted("address", address));
    if ((r = sd_bus_start(raw)) < 0)
        throw BusError({"I/O error: failed to connect to " + address, os_error_text(r)});
    // Waits for the authentication and the Hello reply.
    const char* unique = nullptr;
    if ((r = sd_bus_get_unique_name(raw, &unique)) < 0)
        throw BusError({"failed to authenticate or greet the bus at " + address, os_error_text(r)});
    if ((r = loop.attach(connection)) < 0)
        throw BusError({"failed to attach the connection to the event loop", os_error_text(r)});
    PELLARIN_DEBUG(kLogTarget, "connected", log::quoted("unique_name", unique));
    return connection;
}

void request_name(const Connection& connection, std::string_view name) {
    // A plain RequestName call, so that the reply code is ours to read.
    constexpr std::uint32_t kReplaceExistingDoNotQueue = 2 | 4;
    enum : std::uint32_t { kPrimaryOwner = 1, kInQueue = 2, kExists = 3, kAlreadyOwner = 4 };
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string owned(name);
    int r = sd_bus_call_method(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "RequestName", &error, &reply, "su",
                               owned.c_str(), kReplaceExistingDoNotQueue);
    if (r < 0) {
        std::string cause = sd_bus_error_is_set(&error) ? std::string(error.name) + ": " +
                                                              (error.message ? error.message : "")
                                                        : os_error_text(r);
        sd_bus_error_free(&error);
        throw BusError({"failed to request the name " + owned, cause});
    }
    std::uint32_t code = 0;
    r = sd_bus_message_read(reply, "u", &code);
    sd_bus_message_unref(reply);
    if (r < 0) throw BusError({"unreadable reply to RequestName", os_error_text(r)});
    PELLARIN_DEBUG(kLogTarget, "requested name", log::quoted("name", owned),
                   log::number("reply", code));
    if (code == kExists || code == kInQueue) throw BusError({"name already taken on the bus"});
    if (code != kPrimaryOwner && code != kAlreadyOwner)
        throw BusError({"unexpected reply to RequestName: " + std::to_string(code)});
}

void close_connection(Connection& connection) {
    if (connection) {
        sd_bus_flush(connection.get());
        sd_bus_close(connection.get());
    }
    connection = Connection();
}

bool is_valid_bus_name(std::string_view name) {
    return sd_bus_service_name_is_valid(std::string(name).c_str()) > 0 && name.front() != ':';
}

bool is_valid_object_path(std::string_view path) {
    return sd_bus_object_path_is_valid(std::string(path).c_str()) > 0;
}

}  // namespace pellarin::bus
