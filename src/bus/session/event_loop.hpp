// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The event loop of the service: one sd-event loop that serves the bus connection and the
// log output.
#pragma once

#include <chrono>
#include <cstdint>

#include "bus/connection.hpp"
#include "bus/error.hpp"
#include "bus/handle.hpp"

struct sd_event;
struct sd_event_source;
struct signalfd_siginfo;

namespace pellarin::bus {

// One sd-event loop; every bus callback and every call coroutine runs on it.
class EventLoop {
public:
    // Throws BusError when the loop cannot be made. The loop takes standard output over for the
    // log: lines it cannot take at once wait and are written from here, so that a stalled
    // reader never stops the loop.
    EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    ~EventLoop();

    // Blocks SIGINT for the process: from here on an interrupt stays pending until
    // exit_on_interrupt's listener takes it. Until this is called SIGINT keeps its default
    // action. Throws BusError.
    void hold_interrupt();

    // Blocks SIGINT (if not yet held) and makes its delivery end run(). Throws BusError.
    void exit_on_interrupt();

    // How run() ended.
    enum class Ended {
        by_interrupt,       // exit_on_interrupt's signal arrived
        connection_broken,  // the attached connection could not be read on and is closed
    };

    // Runs until exit_on_interrupt's signal arrives or the attached connection breaks (a
    // message it cannot receive), whichever comes first. A connection that the bus closes
    // (the bus has gone) does not end it. Throws BusError when the loop itself fails.
    Ended run();

    // Runs the loop until `done` is true (set by a callback) or the interrupt has ended the
    // loop. Throws BusError when the loop fails.
    void run_until(const bool& done);

    // Runs the loop for `delay`; false when the interrupt ended it first. Throws BusError.
    bool run_for(std::chrono::milliseconds delay);

    // Whether exit_on_interrupt's signal has ended the loop; it cannot run again.
    bool interrupted() const;

    // Serves `connection` from this loop, in place of sd_bus_attach_event: a wake-up processes
    // every message already readable instead of one per loop iteration. On leaving the loop the
    // connection is flushed but, unlike with sd-bus's own attachment, not closed: that is the
    // owner's to do, after the shutdown line. Throws BusError.
    void attach(const Connection& connection);

    // Stops serving the attached connection (one that failed part way through start-up).
    void detach() { detach_bus(); }

    sd_event* get() const { return event_.get(); }

private:
    // sd-event's callbacks: each forwards to the member below it. noexcept, so that nothing
    // can unwind through sd-event.
    static int on_interrupt(sd_event_source* source, const signalfd_siginfo* info,
                            void* userdata) noexcept;
    static int on_bus_ready(sd_event_source* source, int fd, std::uint32_t revents,
                            void* userdata) noexcept;
    static int on_bus_timeout(sd_event_source* source, std::uint64_t usec, void* userdata) noexcept;
    static int on_bus_prepare(sd_event_source* source, void* userdata) noexcept;
    static int on_exit(sd_event_source* source, void* userdata) noexcept;
    static int on_elapsed(sd_event_source* source, std::uint64_t usec, void* userdata) noexcept;
    static void on_log_backlog(void* userdata) noexcept;
    static int on_log_writable(sd_event_source* source, int fd, std::uint32_t revents,
                               void* userdata) noexcept;

    void process_bus();
    // Before each wait: the bus's events and timeout onto its sources.
    void prepare_bus();
    // On leaving the loop: what is queued goes out; the connection stays open.
    void flush_bus();
    // The connection cannot go on: `call` failed with the negative errno `r`.
    void bus_failed(int r, const char* call);
    void detach_bus();
    void watch_log_output();
    void release_log_output();
    // A line waits: watch standard output for room.
    void log_backlog_started();
    void write_log_backlog();

    // Declared first, so it goes last: every source below holds a reference to it.
    Event event_;
    EventSource interrupt_;
    Connection bus_;
    EventSource bus_io_;
    EventSource bus_timer_;
    EventSource bus_exit_;
    // While run_until waits: its condition, which also ends a processing round.
    const bool* until_ = nullptr;
    // Set once the connection is on its way out after a processing error.
    bool bus_closing_ = false;
    // Set once that connection is closed: run() returns so that its owner can connect again.
    bool bus_broken_ = false;
    EventSource log_output_;
};

}  // namespace pellarin::bus
