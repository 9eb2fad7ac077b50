// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/session/connect.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>

#include "bus/log_target.hpp"
#include "bus/message.hpp"
#include "bus/wire/message_io.hpp"
#include "log/log.hpp"

namespace pellarin::bus {

Connection connect_to_bus(const std::string& address, EventLoop& loop) {
    sd_bus* raw = nullptr;
    check(sd_bus_new(&raw), "failed to create a bus connection");
    Connection connection(raw, adopt);

    check(sd_bus_set_address(raw, address.c_str()), "invalid bus address '" + address + "'");
    check(sd_bus_set_bus_client(raw, 1), "sd_bus_set_bus_client");
    PELLARIN_DEBUG(kLogTarget, "connecting", log::quoted("address", address));
    check(sd_bus_start(raw), "I/O error: failed to connect to " + address);
    // Waits for the authentication and the Hello reply.
    const char* unique = nullptr;
    check(sd_bus_get_unique_name(raw, &unique),
          "failed to authenticate or greet the bus at " + address);
    loop.attach(connection);
    PELLARIN_DEBUG(kLogTarget, "connected", log::quoted("unique_name", unique));
    return connection;
}

namespace {
// The bus's answer to RequestName, once it has come.
struct NameRequest {
    Message reply;
    bool answered = false;

    static int on_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* request = static_cast<NameRequest*>(userdata);
        request->reply = Message(reply);
        request->answered = true;
        return 1;  // handled; must not reach the filter
    }
};
}  // namespace

void request_name(const Connection& connection, std::string_view name, EventLoop& loop) {
    // A plain RequestName call, so that the reply code is ours to read.
    constexpr std::uint32_t kReplaceExistingDoNotQueue = 2 | 4;
    enum : std::uint32_t { kPrimaryOwner = 1, kInQueue = 2, kExists = 3, kAlreadyOwner = 4 };
    const std::string owned(name);
    NameRequest request;
    Slot pending;
    const int r = sd_bus_call_method_async(connection.get(), pending.put(), "org.freedesktop.DBus",
                                           "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "RequestName", &NameRequest::on_reply, &request, "su",
                                           owned.c_str(), kReplaceExistingDoNotQueue);
    if (r < 0) throw BusError({"failed to request the name " + owned, os_error_text(r)});
    // The loop serves calls on the unique name meanwhile.
    loop.run_until(request.answered);

    if (const sd_bus_error* error = sd_bus_message_get_error(request.reply.get()))
        throw BusError({"failed to request the name " + owned, error_description(error)});
    std::uint32_t code = 0;
    check(sd_bus_message_read(request.reply.get(), "u", &code), "unreadable reply to RequestName");
    PELLARIN_DEBUG(kLogTarget, "requested name", log::quoted("name", owned),
                   log::number("reply", code));
    if (code == kExists || code == kInQueue) throw BusError({"name already taken on the bus"});
    if (code != kPrimaryOwner && code != kAlreadyOwner)
        throw BusError({"unexpected reply to RequestName: " + std::to_string(code)});
}

bool is_valid_bus_name(std::string_view name) {
    return sd_bus_service_name_is_valid(std::string(name).c_str()) > 0 && name.front() != ':';
}

}  // namespace pellarin::bus
