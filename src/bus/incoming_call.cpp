// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/incoming_call.hpp"

#include <systemd/sd-bus.h>

#include "bus/message_io.hpp"
#include "bus/signature.hpp"
#include "log/log.hpp"

namespace pellarin::bus {

IncomingCall::IncomingCall(Connection connection, Message message)
    : connection_(std::move(connection)), message_(std::move(message)) {}

// On a mismatch this replies InvalidArgs and returns false, and the caller must send nothing more.
// The 1 asks for the whole body's signature; a body with none counts as "". For example, expected
// "(sa{sv})" gives plain "sa{sv}", which enter_wrapping_structs uses with the body signature to
// set the reader.
bool IncomingCall::accept_arguments(std::string_view expected) {
    const char* signature = sd_bus_message_get_signature(message_.get(), 1);
    std::string_view body = signature ? signature : "";
    if (!signature_accepted(body, expected)) {
        reply_error(kInvalidArgsError, signature_mismatch_text(body, expected));
        return false;
    }
    // `expected` is the argument list wrapped in one structure.
    std::string_view plain = expected.substr(1, expected.size() - 2);
    return refuse_unreadable(enter_wrapping_structs(message_.get(), body, plain));
}

// Like every read here, a failure has already answered InvalidArgs, so the caller stops at the
// first false.
bool IncomingCall::read(std::string& out) {
    return refuse_unreadable(read_string(message_.get(), out));
}

bool IncomingCall::read(std::string_view& out) {
    return refuse_unreadable(read_string(message_.get(), out));
}

bool IncomingCall::read(VariantDict& out) {
    return refuse_unreadable(read_variant_dict(message_.get(), out));
}

bool IncomingCall::refuse_unreadable(int r) {
    if (r >= 0) return true;
    reply_error(kInvalidArgsError, "Failed to read the arguments: " + errno_text(r));
    return false;
}

// When building fails, raw stays null and the Message holds nothing; send sees the negative r and
// goes to the fallback error instead of sending.
void IncomingCall::reply_empty() {
    sd_bus_message* raw = nullptr;
    const int r = sd_bus_message_new_method_return(message_.get(), &raw);
    send(Message(raw, adopt), r);
}

void IncomingCall::reply_string(std::string_view text) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_return(message_.get(), &raw);
    Message reply(raw, adopt);
    if (r >= 0) r = append_string(reply.get(), text);
    send(std::move(reply), r);
}

void IncomingCall::reply_empty_dict() {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_return(message_.get(), &raw);
    Message reply(raw, adopt);
    if (r >= 0) r = append_variant_dict(reply.get(), {});
    send(std::move(reply), r);
}

void IncomingCall::reply_error(const char* name, std::string_view message) {
    // Built by hand so the body is exactly one string, whatever the text holds.
    sd_bus_message* raw = nullptr;
    // A null message part: the text goes in as the body's one string below.
    sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(name, nullptr);
    int r = sd_bus_message_new_method_error(message_.get(), &raw, &error);
    Message reply(raw, adopt);
    if (r >= 0) r = append_string(reply.get(), message);
    send(std::move(reply), r);
}

// A failure either to build or to send the reply leads to one kFailedError reply built from the
// original call and giving the first error's text; if that fails too, it is only logged.
void IncomingCall::send(Message reply, int build_result) {
    // A caller that asked for no reply gets none, on success or failure.
    if (sd_bus_message_get_expect_reply(message_.get()) == 0) return;
    const int r =
        build_result < 0 ? build_result : sd_bus_send(connection_.get(), reply.get(), nullptr);
    if (r >= 0) return;
    PELLARIN_DEBUG(kLogTarget, "failed to send reply", log::quoted("error", errno_text(r)));
    sd_bus_message* raw = nullptr;
    sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(kFailedError, nullptr);
    int f = sd_bus_message_new_method_error(message_.get(), &raw, &error);
    const Message fallback(raw, adopt);
    if (f >= 0) f = append_string(fallback.get(), "Failed to send the reply: " + errno_text(r));
    if (f >= 0) f = sd_bus_send(connection_.get(), fallback.get(), nullptr);
    if (f < 0)
        PELLARIN_DEBUG(kLogTarget, "failed to send error reply",
                       log::quoted("error", errno_text(f)));
}

}  // namespace pellarin::bus
