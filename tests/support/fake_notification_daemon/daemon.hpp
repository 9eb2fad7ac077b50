// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The fake notification daemon's bus side: owns org.freedesktop.Notifications on the bus named
// by DBUS_SESSION_BUS_ADDRESS, writes one line per call (call_lines.hpp), and answers as the
// Options script it, on one sd-event loop.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "id_sequence.hpp"
#include "options.hpp"
#include "outcome.hpp"

namespace pellarin::fake_daemon {

inline constexpr const char* kName = "org.freedesktop.Notifications";
inline constexpr const char* kPath = "/org/freedesktop/Notifications";
inline constexpr const char* kInterface = "org.freedesktop.Notifications";

class Daemon {
public:
    explicit Daemon(Options options);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Serves until SIGTERM/SIGINT (0) or the loss of the bus (1); throws on a start-up failure.
    int run();

private:
    struct MessageUnref {
        void operator()(sd_bus_message* message) const;
    };
    using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
    struct Held {
        MessagePtr call;
        Outcome outcome;
    };
    struct Delayed {
        Daemon* daemon = nullptr;
        MessagePtr call;
        Outcome outcome;
        sd_event_source* timer = nullptr;
        ~Delayed();
    };

    static int on_call(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int on_timer(sd_event_source* source, std::uint64_t usec, void* userdata);
    static int on_release(sd_event_source* source, const struct signalfd_siginfo*, void* userdata);
    static int on_retake(sd_event_source* source, std::uint64_t usec, void* userdata);
    int handle(sd_bus_message* call);
    ReplyPlan plan_notify(const std::string& signature, const std::vector<test::Value>& body);
    ReplyPlan plan_close(const std::string& signature);
    // With --chaos: whether this call fails, and a delay in ms for it.
    bool chaos_fails(unsigned& delay_ms);
    // With --delay-ms: holds the reply back, unless --prompt still lets this call through.
    void delay(ReplyPlan& plan);
    void schedule(sd_bus_message* call, ReplyPlan plan, bool holdable);
    void send_reply(sd_bus_message* call, const Outcome& outcome);
    void write_line(const std::string& line);

    Options options_;
    int out_fd_ = 1;
    sd_event* event_ = nullptr;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* object_ = nullptr;
    unsigned notify_count_ = 0;
    unsigned delayable_count_ = 0;  // Notify and CloseNotification calls
    IdSequence ids_;
    std::mt19937_64 chaos_;
    std::vector<Held> held_;
    std::vector<Held> held_until_signal_;  // --hold-first
    unsigned held_first_count_ = 0;
    sd_event_source* retake_timer_ = nullptr;
    std::list<Delayed> delayed_;
};

}  // namespace pellarin::fake_daemon
