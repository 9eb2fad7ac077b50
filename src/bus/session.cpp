#include "bus/session.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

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

void EventLoop::run() { sd_event_loop(event_); }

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
    if ((r = sd_bus_attach_event(raw, loop.get(), SD_EVENT_PRIORITY_NORMAL)) < 0)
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
        std::string cause = sd_bus_error_is_set(&error)
                                ? std::string(error.name) + ": " + (error.message ? error.message : "")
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
