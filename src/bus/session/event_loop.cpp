// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/session/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <time.h>

#include <cerrno>
#include <csignal>

#include "bus/log_target.hpp"
#include "bus/memory_reserve.hpp"
#include "bus/message.hpp"
#include "log/log.hpp"
#include "log/output.hpp"

namespace pellarin::bus {

EventLoop::EventLoop() {
    check(sd_event_new(event_.put()), "failed to create the event loop");
    watch_log_output();
}

EventLoop::~EventLoop() {
    release_log_output();
    detach_bus();
}

void EventLoop::hold_interrupt() {
    // sd-event takes a signal only while it is blocked; blocking by hand (not with
    // SD_EVENT_SIGNAL_PROCMASK) keeps it blocked even after the source goes away.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    if (sigprocmask(SIG_BLOCK, &mask, nullptr) < 0)
        check(-errno, "failed to block the interrupt signal");
}

void EventLoop::exit_on_interrupt() {
    hold_interrupt();
    check(sd_event_add_signal(event_.get(), interrupt_.put(), SIGINT, &on_interrupt, this),
          "failed to listen for the interrupt signal");
}

int EventLoop::on_interrupt(sd_event_source*, const signalfd_siginfo*, void* userdata) noexcept {
    return sd_event_exit(static_cast<EventLoop*>(userdata)->event_.get(), 0);
}

EventLoop::Ended EventLoop::run() {
    // As sd_event_loop, and also left when the connection breaks.
    while (!bus_broken_) {
        check(sd_event_run(event_.get(), UINT64_MAX), "sd_event_loop");
        if (interrupted()) return Ended::by_interrupt;
    }
    bus_broken_ = false;
    return Ended::connection_broken;
}

void EventLoop::run_until(const bool& done) {
    until_ = &done;
    try {
        while (!done && !interrupted())
            check(sd_event_run(event_.get(), UINT64_MAX), "sd_event_run");
    } catch (...) {
        until_ = nullptr;
        throw;
    }
    until_ = nullptr;
}

bool EventLoop::run_for(std::chrono::milliseconds delay) {
    if (interrupted()) return false;
    bool elapsed = false;
    std::uint64_t now = 0;
    check(sd_event_now(event_.get(), CLOCK_MONOTONIC, &now), "sd_event_now");
    const auto wait = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(delay).count());
    EventSource timer;
    // Accuracy 1 µs: sd-event would otherwise move the wake-up by up to 250 ms.
    check(sd_event_add_time(event_.get(), timer.put(), CLOCK_MONOTONIC, now + wait, 1, &on_elapsed,
                            &elapsed),
          "sd_event_add_time");
    run_until(elapsed);
    return !interrupted();
}

int EventLoop::on_elapsed(sd_event_source*, std::uint64_t, void* userdata) noexcept {
    *static_cast<bool*>(userdata) = true;
    return 0;
}

bool EventLoop::interrupted() const {
    return sd_event_get_state(event_.get()) == SD_EVENT_FINISHED;
}

namespace {
// Processing steps (about one message each) per wake-up before the loop takes its turn again,
// so that a peer that keeps the socket full cannot hold back the interrupt listener.
constexpr int kProcessedPerWakeUp = 64;
}  // namespace

// sd_bus_attach_event runs one sd_bus_process per loop iteration: one epoll_wait and one pass
// through sd-event for every message, even when several are queued. These sources do what its
// sources do (events and timeout from the bus before each wait, a flush on exit) but process
// until the bus has nothing left to do; and on exit they leave the connection open.
void EventLoop::attach(const Connection& connection) {
    const int fd = check(sd_bus_get_fd(connection.get()), "sd_bus_get_fd");
    // Before the first call is read: room to answer calls when memory runs out.
    take_memory_reserve();
    try {
        bus_broken_ = false;
        bus_ = connection;
        check(sd_event_add_io(event_.get(), bus_io_.put(), fd, 0, &on_bus_ready, this),
              "sd_event_add_io");
        check(sd_event_source_set_prepare(bus_io_.get(), &on_bus_prepare),
              "sd_event_source_set_prepare");
        check(sd_event_source_set_description(bus_io_.get(), "bus-input"),
              "sd_event_source_set_description");
        check(sd_event_add_time(event_.get(), bus_timer_.put(), CLOCK_MONOTONIC, 0, 0,
                                &on_bus_timeout, this),
              "sd_event_add_time");
        check(sd_event_source_set_description(bus_timer_.get(), "bus-time"),
              "sd_event_source_set_description");
        check(sd_event_add_exit(event_.get(), bus_exit_.put(), &on_exit, this),
              "sd_event_add_exit");
        check(sd_event_source_set_description(bus_exit_.get(), "bus-exit"),
              "sd_event_source_set_description");
    } catch (...) {
        detach_bus();
        throw;
    }
}

int EventLoop::on_bus_ready(sd_event_source*, int, std::uint32_t, void* userdata) noexcept {
    static_cast<EventLoop*>(userdata)->process_bus();
    return 1;
}

int EventLoop::on_bus_timeout(sd_event_source*, std::uint64_t, void* userdata) noexcept {
    static_cast<EventLoop*>(userdata)->process_bus();
    return 1;
}

int EventLoop::on_bus_prepare(sd_event_source*, void* userdata) noexcept {
    static_cast<EventLoop*>(userdata)->prepare_bus();
    return 1;
}

int EventLoop::on_exit(sd_event_source*, void* userdata) noexcept {
    static_cast<EventLoop*>(userdata)->flush_bus();
    return 1;
}

void EventLoop::prepare_bus() {
    sd_bus* bus = bus_.get();
    // Fails only while the connection is closing; the timeout below then says "now".
    const int events = sd_bus_get_events(bus);
    if (events >= 0) {
        const int r =
            sd_event_source_set_io_events(bus_io_.get(), static_cast<std::uint32_t>(events));
        if (r < 0) return bus_failed(r, "sd_event_source_set_io_events");
    }
    std::uint64_t until = 0;
    const int timeout = sd_bus_get_timeout(bus, &until);
    int r = timeout > 0 ? sd_event_source_set_time(bus_timer_.get(), until) : 0;
    if (r < 0) return bus_failed(r, "sd_event_source_set_time");
    r = sd_event_source_set_enabled(bus_timer_.get(),
                                    timeout > 0 ? SD_EVENT_ONESHOT : SD_EVENT_OFF);
    if (r < 0) bus_failed(r, "sd_event_source_set_enabled");
}

void EventLoop::flush_bus() {
    // Replies already made go out; the connection itself (and with it the name) stays until its
    // owner releases it, after the shutdown line.
    sd_bus_flush(bus_.get());
}

void EventLoop::process_bus() {
    // A callback may drop every other reference to the connection.
    Connection bus = bus_;
    for (int round = 0; round < kProcessedPerWakeUp; ++round) {
        const int r = sd_bus_process(bus.get(), nullptr);
        // A message that did not fit is still there to read, and the reserve makes room for it
        // (a small one: a message larger than the reserve fails the same way again).
        if (r == -ENOMEM && spend_memory_reserve()) continue;
        // sd-bus handles a disconnect itself; any other error leaves a connection that
        // cannot go on.
        if (r < 0) bus_failed(r, "sd_bus_process");
        if (r <= 0) break;
        // What was read behind the awaited message waits for the caller of run_until (who
        // may have a line to log first); the timer picks it up on the next iteration.
        if (until_ != nullptr && *until_) break;
    }
    // Closed (after a disconnect): its descriptor is gone, so its sources must go too.
    if (sd_bus_get_fd(bus.get()) < 0) {
        const bool broken = bus_closing_;
        detach_bus();
        bus_broken_ = broken;
    }
    // The calls of this round have given back what they could.
    recover_memory_reserve();
}

void EventLoop::bus_failed(int r, const char* call) {
    const int fd = sd_bus_get_fd(bus_.get());
    if (fd < 0) return;
    if (bus_closing_) {
        // Even failing the pending calls went wrong: drop the connection without them, so
        // nothing is left to wake the loop.
        Connection bus = bus_;
        detach_bus();
        bus.close();
        bus_broken_ = true;
        return;
    }
    bus_closing_ = true;
    PELLARIN_WARN(kLogTarget,
                  "closing the bus connection after a processing error, connecting again",
                  log::quoted("error", errno_text(r)), log::quoted("call", call));
    // The stream cannot be resynchronised, so every later read fails the same way. sd-bus
    // fails the pending calls and then closes the connection once a write finds the socket
    // shut: shut it down and write. The message never leaves.
    ::shutdown(fd, SHUT_RDWR);
    Message probe;
    if (sd_bus_message_new_method_call(bus_.get(), probe.put(), "org.freedesktop.DBus",
                                       "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
                                       "Ping") >= 0) {
        sd_bus_message_set_expect_reply(probe.get(), 0);
        // Queued behind other output, it is written (and fails) on the next processing step.
        sd_bus_send(bus_.get(), probe.get(), nullptr);
    }
}

void EventLoop::detach_bus() {
    bus_closing_ = false;
    bus_io_.reset();
    bus_timer_.reset();
    bus_exit_.reset();
    bus_ = Connection();
}

void EventLoop::watch_log_output() {
    const int fd = log::hand_output_to_loop(&on_log_backlog, this);
    if (fd < 0) return;
    // Fails with EPERM for what epoll cannot watch (/dev/null): writes to it never block.
    if (sd_event_add_io(event_.get(), log_output_.put(), fd, EPOLLOUT, &on_log_writable, this) <
            0 ||
        sd_event_source_set_enabled(log_output_.get(), SD_EVENT_OFF) < 0) {
        log_output_.reset();
        log::take_output_back();
        return;
    }
    sd_event_source_set_description(log_output_.get(), "log-output");
}

void EventLoop::release_log_output() {
    if (!log_output_) return;
    // Taken out first: a line logged from here on finds no source to enable.
    const EventSource source = std::move(log_output_);
    // What the reader takes now; the service has waited for it at shutdown already.
    log::write_backlog();
    log::take_output_back();
}

void EventLoop::on_log_backlog(void* userdata) noexcept {
    static_cast<EventLoop*>(userdata)->log_backlog_started();
}

int EventLoop::on_log_writable(sd_event_source*, int, std::uint32_t, void* userdata) noexcept {
    static_cast<EventLoop*>(userdata)->write_log_backlog();
    return 0;
}

void EventLoop::log_backlog_started() {
    if (!log_output_) return;
    // Unwatched, the backlog would wait until shutdown: back to writing standard output
    // directly, which may block, as before the loop took it over.
    if (sd_event_source_set_enabled(log_output_.get(), SD_EVENT_ON) < 0) release_log_output();
}

void EventLoop::write_log_backlog() {
    if (log::write_backlog()) sd_event_source_set_enabled(log_output_.get(), SD_EVENT_OFF);
}

}  // namespace pellarin::bus
