// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "service.hpp"

#include "bus/error.hpp"
#include "bus/server/object_server.hpp"
#include "bus/session/address.hpp"
#include "bus/session/connect.hpp"
#include "bus/session/event_loop.hpp"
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
        bus::Connection opened = bus::connect_to_bus(address, loop);
        // The object is served before the name is requested, so a call that finds the
        // name also finds the object.
        server.attach(opened);
        bus::request_name(opened, kBusName, loop);
        server.set_owned_name(std::string(kBusName));
        return opened;
    });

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
        loop.run();
    } catch (const bus::BusError&) {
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
