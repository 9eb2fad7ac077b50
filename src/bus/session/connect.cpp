// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/session/connect.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>

#include "bus/handle.hpp"
#include "bus/log_target.hpp"
#include "bus/message.hpp"
#include "bus/wire/message_io.hpp"
#include "log/log.hpp"

namespace pellarin::bus {

// Each check throws BusError on a negative return. The order matters: the address and the
// bus-client flag must be set before sd_bus_start, and the flag makes sd-bus send Hello, so the
// bus hands out a unique name.
Connection connect_to_bus(const std::string& address, EventLoop& loop) {
    Connection connection;
    check(sd_bus_new(connection.put()), "failed to create a bus connection");
    sd_bus* bus = connection.get();

    check(sd_bus_set_address(bus, address.c_str()), "invalid bus address '" + address + "'");
    check(sd_bus_set_bus_client(bus, 1), "sd_bus_set_bus_client");
    PELLARIN_DEBUG(kLogTarget, "connecting", log::quoted("address", address));
    check(sd_bus_start(bus), "I/O error: failed to connect to " + address);
    // Waits for the authentication and the Hello reply.
    const char* unique = nullptr;
    check(sd_bus_get_unique_name(bus, &unique),
          "failed to authenticate or greet the bus at " + address);
    // Attached only after the greeting succeeded, so a connection that failed to start is never
    // served by the loop.
    loop.attach(connection);
    PELLARIN_DEBUG(kLogTarget, "connected", log::quoted("unique_name", unique));
    return connection;
}

namespace {
// The bus's answer to RequestName, once it has come.
class NameRequest {
public:
    // Sends RequestName for `name` with `flags`; returns a negative errno when it cannot.
    int send(const Connection& connection, const std::string& name, std::uint32_t flags) {
        // The call stays tied to pending_; destroying that slot with the NameRequest cancels the
        // call, so on_reply never runs with a dangling this.
        return sd_bus_call_method_async(connection.get(), pending_.put(), "org.freedesktop.DBus",
                                        "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", &on_reply, this, "su", name.c_str(), flags);
    }

    // A reference, not a copy, so that run_until sees the flag that take sets from the callback.
    const bool& answered() const { return answered_; }
    sd_bus_message* reply() const { return reply_.get(); }

private:
    static int on_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) noexcept {
        static_cast<NameRequest*>(userdata)->take(reply);
        return 1;  // handled; must not reach the filter
    }
    void take(sd_bus_message* reply) {
        reply_ = Message(reply);
        answered_ = true;
    }

    Slot pending_;
    Message reply_;
    bool answered_ = false;
};
}  // namespace

void request_name(const Connection& connection, std::string_view name, EventLoop& loop) {
    // A plain RequestName call, so that the reply code is ours to read.
    constexpr std::uint32_t kReplaceExistingDoNotQueue = 2 | 4;
    enum : std::uint32_t { kPrimaryOwner = 1, kInQueue = 2, kExists = 3, kAlreadyOwner = 4 };
    // Copied so that c_str gives a null-terminated string for the variadic sd-bus call.
    const std::string owned(name);
    NameRequest request;
    const int r = request.send(connection, owned, kReplaceExistingDoNotQueue);
    if (r < 0) throw BusError({"failed to request the name " + owned, os_error_text(r)});
    // The loop serves calls on the unique name meanwhile.
    loop.run_until(request.answered());
    // Still unanswered here means the interrupt ended the loop before the reply arrived.
    if (!request.answered()) throw BusError({"failed to request the name " + owned, "interrupted"});

    // An error reply from the bus, such as a policy refusal, carries its own name and message.
    if (const sd_bus_error* error = sd_bus_message_get_error(request.reply()))
        throw BusError({"failed to request the name " + owned, error_description(error)});
    std::uint32_t code = 0;
    check(sd_bus_message_read(request.reply(), "u", &code), "unreadable reply to RequestName");
    PELLARIN_DEBUG(kLogTarget, "requested name", log::quoted("name", owned),
                   log::number("reply", code));
    // With DO_NOT_QUEUE the bus should never queue, but a queued reply still means someone else
    // holds the name.
    if (code == kExists || code == kInQueue) throw NameTakenError();
    if (code != kPrimaryOwner && code != kAlreadyOwner)
        throw BusError({"unexpected reply to RequestName: " + std::to_string(code)});
}

bool is_valid_bus_name(std::string_view name) {
    // An empty name fails the validity check first, so front() is never reached on it; unique
    // names such as ":1.42" pass that check and are rejected by the colon test.
    return sd_bus_service_name_is_valid(std::string(name).c_str()) > 0 && name.front() != ':';
}

}  // namespace pellarin::bus
