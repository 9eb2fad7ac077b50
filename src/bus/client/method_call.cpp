// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/client/method_call.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "bus/error.hpp"
#include "bus/wire/message_io.hpp"
#include "bus/wire/signature.hpp"

namespace pellarin::bus {

namespace {
constexpr const char* kDriver = "org.freedesktop.DBus";

constexpr const char* kNoMemoryToCall = "Not enough memory to make the outgoing call";

// The bus driver's answer to a call for a name nobody has (dbus-daemon says NameHasNoOwner for a
// unique name, ServiceUnknown for a well-known one it cannot start). Only the driver's word
// counts: the bus stamps the sender, so no peer can send this in its name.
bool names_no_recipient(sd_bus_message* reply, const sd_bus_error* error) {
    const char* sender = sd_bus_message_get_sender(reply);
    return sender != nullptr && std::strcmp(sender, kDriver) == 0 &&
           (sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
            sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN));
}
}  // namespace

MethodCall::MethodCall(const Connection& connection, ReplyTable& replies, const char* destination,
                       const char* path, const char* interface, const char* member)
    : connection_(connection), replies_(&replies), no_memory_(kNoMemoryToCall) {
    note(sd_bus_message_new_method_call(connection_.get(), message_.put(), destination, path,
                                        interface, member));
}

void MethodCall::note(int r) {
    if (r < 0 && problem_ == 0) problem_ = r;
}

MethodCall& MethodCall::arg(std::string_view text) {
    if (message_) note(append_string(message_.get(), text));
    return *this;
}

MethodCall& MethodCall::arg(std::uint32_t number) {
    if (message_) note(sd_bus_message_append_basic(message_.get(), 'u', &number));
    return *this;
}

MethodCall& MethodCall::arg(std::int32_t number) {
    if (message_) note(sd_bus_message_append_basic(message_.get(), 'i', &number));
    return *this;
}

MethodCall& MethodCall::arg(const std::vector<std::string>& texts) {
    if (message_) note(append_string_array(message_.get(), texts));
    return *this;
}

MethodCall& MethodCall::arg(std::span<const VariantEntry> dict) {
    if (message_) note(append_variant_dict(message_.get(), dict));
    return *this;
}

MethodCall& MethodCall::when_out_of_memory(const char* sentence) {
    no_memory_ = sentence;
    return *this;
}

MethodCall& MethodCall::answered_by(NameOwners& owners, const OwnerMark& sent) {
    owners_ = &owners;
    sent_ = &sent;
    return *this;
}

MethodCall::Exchange MethodCall::send() && {
    return Exchange(std::move(connection_), *replies_, owners_, sent_, std::move(message_),
                    problem_, no_memory_);
}

MethodCall::Exchange::Exchange(Connection connection, ReplyTable& replies, NameOwners* owners,
                               const OwnerMark* sent, Message message, int problem,
                               const char* no_memory)
    : connection_(std::move(connection)),
      replies_(replies),
      owners_(owners),
      sent_(sent),
      message_(std::move(message)),
      no_memory_(no_memory) {
    if (problem >= 0) return;
    // A message that could not be built whole is never sent.
    message_ = Message();
    if (problem == -ENOMEM)
        result_ = out_of_memory(no_memory_);
    else
        result_ = Failure{"I/O error: " + errno_text(problem)};
}

// Leaving the table (with the exchange) cancels the call: no answer reaches it after that.
MethodCall::Exchange::~Exchange() = default;

bool MethodCall::Exchange::await_suspend(std::coroutine_handle<> waiter) {
    if (!message_) return false;  // building failed; result_ says why
    // No time limit of our own: the wait ends with a reply or with the connection.
    int r = replies_.send(connection_, message_.get(), *this);
    if (r == -ENOMEM) {
        result_ = out_of_memory(no_memory_);
        return false;
    }
    if (r < 0) {
        result_ = Failure{r == -ENOTCONN || r == -ECONNRESET ? "I/O error: socket closed"
                                                             : "I/O error: " + errno_text(r)};
        return false;
    }
    waiter_ = waiter;
    return true;
}

bool MethodCall::Exchange::accepts(sd_bus_message* reply) const {
    const char* sender = sd_bus_message_get_sender(reply);
    if (sender == nullptr) return false;
    const bool from_driver = std::strcmp(sender, kDriver) == 0;
    if (from_driver && sd_bus_message_is_method_error(reply, nullptr)) return true;
    const char* destination = sd_bus_message_get_destination(message_.get());
    if (destination == nullptr) return true;
    if (std::strcmp(destination, kDriver) == 0) return from_driver;
    if (destination[0] == ':') return std::strcmp(sender, destination) == 0;
    return owners_ == nullptr || owners_->may_answer(sender, *sent_);
}

void MethodCall::Exchange::answered(sd_bus_message* reply) noexcept {
    const sd_bus_error* error = reply != nullptr ? sd_bus_message_get_error(reply) : nullptr;
    if (reply == nullptr) {
        // The connection went away first.
        result_ = Failure{"I/O error: socket closed"};
    } else if (error == nullptr) {
        result_ = Reply(Message(reply));
    } else {
        // Runs inside sd-bus: the copy of a large error text must not throw through it.
        try {
            result_ =
                Failure{error_description(error), nullptr, names_no_recipient(reply, error), true};
        } catch (const std::bad_alloc&) {
            result_ = out_of_memory(no_memory_);
        }
    }
    waiter_.resume();
}

std::string Reply::accept(std::string_view expected) {
    const char* got = sd_bus_message_get_signature(message_.get(), 1);
    std::string_view body = got ? got : "";
    // Exact: the structure-unwrapping rule is for incoming calls; a daemon that answers
    // Notify with "(u)" has not answered with one u32.
    if (body != expected) return signature_mismatch_text(body, expected);
    return {};
}

Result<Done> Reply::read_empty() {
    if (auto problem = accept(""); !problem.empty()) return Failure{std::move(problem)};
    return Done{};
}

Result<std::uint32_t> Reply::read_u32() {
    if (auto problem = accept("u"); !problem.empty()) return Failure{std::move(problem)};
    std::uint32_t value = 0;
    int r = sd_bus_message_read_basic(message_.get(), 'u', &value);
    if (r <= 0) return Failure{"failed to read the reply: " + errno_text(r < 0 ? r : -EBADMSG)};
    return value;
}

Result<std::string> Reply::read_string() {
    if (auto problem = accept("s"); !problem.empty()) return Failure{std::move(problem)};
    const char* value = nullptr;
    int r = sd_bus_message_read_basic(message_.get(), 's', &value);
    if (r <= 0) return Failure{"failed to read the reply: " + errno_text(r < 0 ? r : -EBADMSG)};
    return std::string(value);
}

Result<FromSender<std::uint32_t>> Reply::read_u32_from_sender() {
    auto value = read_u32();
    if (!value.ok()) return Failure{value.error_text()};
    // Unique names are short: the copy stays within the string's own storage.
    const char* sender = sd_bus_message_get_sender(message_.get());
    return FromSender<std::uint32_t>{value.value(), sender ? sender : ""};
}

}  // namespace pellarin::bus
