// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/server/incoming_call.hpp"

#include <systemd/sd-bus.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bus/error.hpp"
#include "bus/log_target.hpp"
#include "bus/memory_reserve.hpp"
#include "bus/server/error_names.hpp"
#include "bus/wire/message_io.hpp"
#include "log/log.hpp"

namespace pellarin::bus {

IncomingCall::IncomingCall(Connection connection, Message message)
    : connection_(std::move(connection)),
      message_(std::move(message)),
      wants_reply_(sd_bus_message_get_expect_reply(message_.get()) != 0) {}

void IncomingCall::release_message() {
    // Most calls end with an empty return: it is built while the call is still here. An error
    // reply is built later, from a stand-in (reply_origin).
    Message prepared;
    int r = sd_bus_message_new_method_return(message_.get(), prepared.put());
    if (r >= 0) r = sd_bus_message_get_cookie(message_.get(), &serial_);
    if (r < 0) {
        // Out of memory: the call keeps its message, and replies are built from it.
        PELLARIN_DEBUG(kLogTarget, "failed to release a call message",
                       log::quoted("error", errno_text(r)));
        return;
    }
    const char* sender = sd_bus_message_get_sender(message_.get());
    caller_ = sender ? sender : "";
    prepared_return_ = std::move(prepared);
    message_ = Message();
}

int IncomingCall::reply_origin(Message& origin) {
    if (message_) {
        origin = Message(message_.get());
        return 0;
    }
    // A reply takes the caller and the serial from its call, and nothing else.
    int r = sd_bus_message_new_method_call(connection_.get(), origin.put(), nullptr, "/", nullptr,
                                           "Reply");
    if (r >= 0 && !caller_.empty()) r = sd_bus_message_set_sender(origin.get(), caller_.c_str());
    if (r >= 0) r = sd_bus_message_seal(origin.get(), serial_, 0);
    return r;
}

int IncomingCall::new_return(Message& reply) {
    if (prepared_return_) {
        reply = std::move(prepared_return_);
        return 0;
    }
    Message origin;
    int r = reply_origin(origin);
    if (r >= 0) r = sd_bus_message_new_method_return(origin.get(), reply.put());
    return r;
}

int IncomingCall::new_error(const char* name, Message& reply) {
    // Without a message text: the caller appends the body, so that it is exactly one string
    // whatever the text holds.
    Message origin;
    int r = reply_origin(origin);
    // Field by field: sd-bus's initializer macros are C compound literals.
    sd_bus_error error{};
    error.name = name;
    if (r >= 0) r = sd_bus_message_new_method_error(origin.get(), reply.put(), &error);
    return r;
}

template <class Build>
void IncomingCall::send(const Build& build) {
    // A caller that asked for no reply gets none, on success or failure.
    if (!wants_reply_) return;
    Message reply;
    int r = build(reply);
    if (r >= 0) r = sd_bus_send(connection_.get(), reply.get(), nullptr);
    // Not even the answer fits: the reserve is there for it.
    if (r == -ENOMEM && spend_memory_reserve()) {
        reply = Message();
        r = build(reply);
        if (r >= 0) r = sd_bus_send(connection_.get(), reply.get(), nullptr);
    }
    if (r < 0) send_failure_reply(r);
}

void IncomingCall::reply_empty() {
    send([this](Message& reply) { return new_return(reply); });
}

void IncomingCall::reply_string(std::string_view text) {
    send([this, text](Message& reply) {
        int r = new_return(reply);
        if (r >= 0) r = append_string(reply.get(), text);
        return r;
    });
}

void IncomingCall::reply_empty_dict() {
    send([this](Message& reply) {
        int r = new_return(reply);
        if (r >= 0) r = append_variant_dict(reply.get(), {});
        return r;
    });
}

void IncomingCall::reply_error(const char* name, std::string_view message) {
    if (std::strcmp(name, kNoMemoryError) == 0) note_memory_ran_out();
    send([this, name, message](Message& reply) {
        int r = new_error(name, reply);
        if (r >= 0) r = append_string(reply.get(), message);
        return r;
    });
}

void IncomingCall::reply_failure(const char* name, const Failure& failure) {
    if (failure.no_memory != nullptr)
        reply_error(kNoMemoryError, failure.no_memory);
    else
        reply_error(name, failure.description);
}

void IncomingCall::send_failure_reply(int send_result) {
    PELLARIN_DEBUG(kLogTarget, "failed to send reply",
                   log::quoted("error", errno_text(send_result)));
    // The reply that failed may have been a large one: the error needs far less.
    Message fallback;
    int f = send_result == -ENOMEM ? new_error(kNoMemoryError, fallback)
                                   : new_error(kFailedError, fallback);
    if (f >= 0 && send_result == -ENOMEM) {
        f = append_string(fallback.get(), "Not enough memory to send the reply");
    } else if (f >= 0) {
        std::array<char, 128> text{};
        std::snprintf(text.data(), text.size(), "Failed to send the reply: %s",
                      std::strerror(-send_result));
        f = append_string(fallback.get(), text.data());
    }
    if (f >= 0) f = sd_bus_send(connection_.get(), fallback.get(), nullptr);
    if (f < 0)
        PELLARIN_DEBUG(kLogTarget, "failed to send error reply",
                       log::quoted("error", errno_text(f)));
}

}  // namespace pellarin::bus
