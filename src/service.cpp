// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "service.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include "bus/error.hpp"
#include "bus/server/object_server.hpp"
#include "bus/session/address.hpp"
#include "bus/session/connect.hpp"
#include "bus/session/event_loop.hpp"
#include "bus/session/reconnect_delay.hpp"
#include "log/log.hpp"
#include "log/output.hpp"
#include "notification/portal_interface.hpp"
#include "startup_error.hpp"

namespace pellarin {

namespace {

constexpr std::string_view kLogTarget = "xdg_desktop_portal_pellarin";
constexpr std::string_view kBusName = "org.freedesktop.impl.portal.desktop.pellarin";
constexpr std::string_view kPortalPath = "/org/freedesktop/portal/desktop";
// The error for argument bodies that are refused or cannot be read.
constexpr const char* kInvalidArgsError =
    "org.freedesktop.impl.portal.desktop.pellarin.Error.InvalidArgs";

// Runs one start-up step; a bus failure becomes the step's StartupError.
template <class Step>
auto step(const char* context, Step&& run) {
    try {
        return run();
    } catch (const bus::BusError& error) {
        throw StartupError(context, error.causes());
    }
}

// The log output's own lines, under the service's target.
void warn_lines_dropped(std::uint64_t lines) {
    PELLARIN_WARN(kLogTarget, "log lines dropped while standard output was not writable",
                  log::number("lines", lines));
}

void warn_no_writer_thread(int error) {
    PELLARIN_WARN(kLogTarget,
                  "no log writer thread could be started: standard output is written only "
                  "when it takes a line without blocking",
                  log::quoted("error", bus::errno_text(-error)));
}

// Connects and claims the name as start-up does, serving `server` on the new connection.
bus::Connection claim_name(const std::string& address, bus::ObjectServer& server,
                           bus::EventLoop& loop) {
    bus::Connection opened = bus::connect_to_bus(address, loop);
    try {
        // The object is served before the name is requested, so a call that finds the
        // name also finds the object.
        server.attach(opened);
        bus::request_name(opened, kBusName, loop);
    } catch (...) {
        loop.detach();
        opened.close();
        throw;
    }
    return opened;
}

// After the connection broke (a message it could not receive): connects again and takes the
// name again, waiting between attempts. Everything the service remembers stays. Empty when the
// interrupt came first or every attempt failed; then the service stays off the bus until it is
// interrupted. Throws StartupError, as start-up would, when another connection holds the name.
bus::Connection reconnect(const std::string& address, bus::ObjectServer& server,
                          bus::EventLoop& loop, bus::ReconnectDelay& delays) {
    using Clock = bus::ReconnectDelay::Clock;
    std::chrono::milliseconds wait = delays.after_break(Clock::now());
    for (;;) {
        PELLARIN_DEBUG(kLogTarget, "connecting to the bus again",
                       log::number("wait_ms", static_cast<std::uint64_t>(wait.count())));
        if (!loop.run_for(wait)) return {};
        bus::Connection opened;
        try {
            opened = claim_name(address, server, loop);
        } catch (const bus::NameTakenError& error) {
            throw StartupError("claim bus name + start serving", error.causes());
        } catch (const bus::BusError& error) {
            if (loop.interrupted()) return {};
            const auto next = delays.after_failure();
            if (!next) {
                PELLARIN_WARN(kLogTarget, "could not connect to the bus again, staying off it",
                              log::number("attempts", static_cast<std::uint64_t>(
                                                          bus::ReconnectDelay::kAttempts)),
                              log::quoted("error", error.causes().back()));
                return {};
            }
            PELLARIN_DEBUG(kLogTarget, "could not connect to the bus again",
                           log::quoted("error", error.causes().back()));
            wait = *next;
            continue;
        }
        delays.connected(Clock::now());
        PELLARIN_DEBUG(kLogTarget, "connected to the bus again", log::quoted("name", kBusName));
        return opened;
    }
}

}  // namespace

void run_service(bus::EventLoop& loop) {
    log::setup_from_environment();
    log::install_output_warnings({&warn_lines_dropped, &warn_no_writer_thread});

    std::string address = step("open session bus", [] {
        std::string resolved = bus::session_address_from_environment();
        if (auto problem = bus::address_problem(resolved)) throw bus::BusError({*problem});
        return resolved;
    });

    step("configure well-known name", [] {
        if (!bus::is_valid_bus_name(kBusName))
            throw bus::BusError({"invalid well-known name '" + std::string(kBusName) + "'"});
    });

    bus::ObjectServer server(kInvalidArgsError);
    step("register Notification portal at portal path", [&] {
        auto portal = std::make_unique<notification::NotificationPortal>();
        auto interface = std::make_shared<notification::PortalInterface>(std::move(portal));
        if (!server.add(kPortalPath, std::move(interface)))
            throw bus::BusError({"invalid object path '" + std::string(kPortalPath) + "'"});
    });

    bus::Connection connection = step("claim bus name + start serving", [&] {
        bus::Connection opened = claim_name(address, server, loop);
        server.set_owned_name(std::string(kBusName));
        return opened;
    });
    bus::ReconnectDelay reconnect_delays;
    reconnect_delays.connected(bus::ReconnectDelay::Clock::now());

    // SIGINT is held back from just before the online line: whoever reads the line may
    // interrupt at once, and that interrupt then waits for the listener instead of killing us.
    try {
        loop.hold_interrupt();
        PELLARIN_INFO(kLogTarget, "xdg-desktop-portal-pellarin online",
                      log::quoted("name", kBusName), log::quoted("path", kPortalPath));
        loop.exit_on_interrupt();
    } catch (const bus::BusError& error) {
        connection.close();
        throw StartupError("wait for shutdown signal", error.causes());
    }

    try {
        // A connection that broke is made anew; the registry and the daemon's owner stay.
        while (loop.run() == bus::EventLoop::Ended::connection_broken) {
            connection = reconnect(address, server, loop, reconnect_delays);
            if (loop.interrupted()) break;
        }
    } catch (...) {
        // No interrupt came: no shutdown line. main() reports the failure.
        server.cancel_calls();
        connection.close();
        throw;
    }

    // The line that says the stop was clean is kept even when the log is dropping lines.
    log::enter_final_lines();
    PELLARIN_INFO(kLogTarget, "shutdown signal received, exiting cleanly");
    // Lines held back by a slow reader go out (within a bound) while the name is still ours.
    log::flush_output(log::kFlushAtExit);
    // Calls still in progress end here, without a reply.
    server.cancel_calls();
    connection.close();
}

}  // namespace pellarin
