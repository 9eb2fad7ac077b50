// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Outgoing method calls: build the message, send it, await the reply.
#pragma once

#include <coroutine>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus/client/owner_history.hpp"
#include "bus/client/reply_table.hpp"
#include "bus/connection.hpp"
#include "bus/message.hpp"
#include "bus/result.hpp"
#include "bus/values.hpp"

struct sd_bus_message;

namespace pellarin::bus {

// A reply's value and the unique name of the connection that sent it.
template <class T>
struct FromSender {
    T value;
    std::string sender;
};

// Who owns a well-known name, and so who may answer a call sent to it.
class NameOwners {
public:
    // Whether `sender` may answer a call that went out at `mark`.
    virtual bool may_answer(std::string_view sender, const OwnerMark& mark) const = 0;

protected:
    ~NameOwners() = default;
};

// A method reply whose body is read against an expected signature. Four readers, one per reply
// signature the service expects (nothing, "u", "u" with its sender, "s").
class Reply {
public:
    explicit Reply(Message message) : message_(std::move(message)) {}

    // Each checks the body's signature against its own and, when it is exactly that, reads it;
    // otherwise it returns the signature-mismatch description.
    Result<Done> read_empty();
    Result<std::uint32_t> read_u32();
    Result<FromSender<std::uint32_t>> read_u32_from_sender();
    Result<std::string> read_string();

private:
    // Empty when the body's signature is exactly `expected`, else the mismatch description.
    std::string accept(std::string_view expected);
    Message message_;
};

// A method call under construction. Append arguments in order, then co_await `send()`. Its
// reply is taken only from the connection the call is for (`replies` checks): the bus driver
// for a call to org.freedesktop.DBus, that connection for a unique name, and for a well-known
// name an owner `answered_by` names (without it, anyone).
class MethodCall {
public:
    MethodCall(const Connection& connection, ReplyTable& replies, const char* destination,
               const char* path, const char* interface, const char* member);

    MethodCall& arg(std::string_view text);
    MethodCall& arg(std::uint32_t number);
    MethodCall& arg(std::int32_t number);
    MethodCall& arg(const std::vector<std::string>& texts);
    MethodCall& arg(std::span<const VariantEntry> dict);
    // The sentence a want of memory is told with, while the call is built, sent or answered
    // (static text); by default a sentence about an outgoing call.
    MethodCall& when_out_of_memory(const char* sentence);
    // For a call to a well-known name: its answer must come from one of `owners` since `sent`,
    // a mark the caller takes before the call goes out and keeps while it waits (the caller
    // reads the same mark to name the owner that answered).
    MethodCall& answered_by(NameOwners& owners, const OwnerMark& sent);

    // The awaitable exchange: yields the reply, or a failure description (the error name and
    // message of an error reply, or "I/O error: socket closed" when the connection ends first),
    // or a want of memory; marked no_recipient when the bus said the destination does not exist.
    class Exchange;
    Exchange send() &&;

private:
    void note(int r);
    Connection connection_;
    ReplyTable* replies_;
    NameOwners* owners_ = nullptr;
    const OwnerMark* sent_ = nullptr;
    Message message_;
    int problem_ = 0;  // first negative errno while building
    const char* no_memory_;
};

class MethodCall::Exchange final : private ReplyWaiter {
public:
    Exchange(Connection connection, ReplyTable& replies, NameOwners* owners, const OwnerMark* sent,
             Message message, int problem, const char* no_memory);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() override;

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiter);
    Result<Reply> await_resume() { return std::move(result_); }

private:
    bool accepts(sd_bus_message* reply) const override;
    // The reply, or null when the connection ended first; resumes the waiter.
    void answered(sd_bus_message* reply) noexcept override;

    Connection connection_;
    ReplyTable& replies_;
    NameOwners* owners_;
    const OwnerMark* sent_;  // the caller's, set with owners_
    Message message_;
    std::coroutine_handle<> waiter_;
    const char* no_memory_;
    Result<Reply> result_{Failure{}};
};

// The reader of each reply value: a type names its reader, so an awaiter keeps no pointer to it.
template <class T>
Result<T> read_reply(Reply& reply);
template <>
inline Result<Done> read_reply<Done>(Reply& reply) {
    return reply.read_empty();
}
template <>
inline Result<std::uint32_t> read_reply<std::uint32_t>(Reply& reply) {
    return reply.read_u32();
}
template <>
inline Result<FromSender<std::uint32_t>> read_reply<FromSender<std::uint32_t>>(Reply& reply) {
    return reply.read_u32_from_sender();
}
template <>
inline Result<std::string> read_reply<std::string>(Reply& reply) {
    return reply.read_string();
}

// A call whose reply is read as a T by its reader once it arrives. Awaitable like the exchange
// itself, so a client call needs no coroutine frame of its own.
template <class T>
class ReadReply {
public:
    explicit ReadReply(MethodCall&& call) : exchange_(std::move(call).send()) {}

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiter) { return exchange_.await_suspend(waiter); }
    Result<T> await_resume() {
        auto reply = exchange_.await_resume();
        if (!reply.ok()) return reply.error();
        return read_reply<T>(reply.value());
    }

private:
    MethodCall::Exchange exchange_;
};

}  // namespace pellarin::bus
