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

#include "bus/connection.hpp"
#include "bus/handle.hpp"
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

// A method reply whose body is read against an expected signature.
class Reply {
public:
    explicit Reply(Message message) : message_(std::move(message)) {}

    // Each checks the body's signature against its own (nothing, "u") and, when it is exactly
    // that, reads it; otherwise it returns the signature-mismatch description.
    Result<Done> read_empty();
    Result<std::uint32_t> read_u32();
    Result<FromSender<std::uint32_t>> read_u32_from_sender();
    Result<std::string> read_string();

private:
    // Empty when the body's signature is exactly `expected`, else the mismatch description.
    std::string accept(std::string_view expected);
    Message message_;
};

// A method call under construction. Append arguments in order, then co_await `send()`.
class MethodCall {
public:
    MethodCall(const Connection& connection, const char* destination, const char* path,
               const char* interface, const char* member);

    MethodCall& arg(std::string_view text);
    MethodCall& arg(std::uint32_t number);
    MethodCall& arg(std::int32_t number);
    MethodCall& arg(const std::vector<std::string>& texts);
    MethodCall& arg(std::span<const VariantEntry> dict);
    // The sentence a want of memory is told with, while the call is built, sent or answered
    // (static text); by default a sentence about an outgoing call.
    MethodCall& when_out_of_memory(const char* sentence);

    // The awaitable exchange: yields the reply, or a failure description (the error name and
    // message of an error reply, or "I/O error: socket closed" when the connection ends first),
    // or a want of memory; marked no_recipient when the bus said the destination does not exist.
    class Exchange;
    Exchange send() &&;

private:
    void note(int r);
    Connection connection_;
    Message message_;
    int problem_ = 0;  // first negative errno while building
    const char* no_memory_;
};

class MethodCall::Exchange {
public:
    Exchange(Connection connection, Message message, int problem, const char* no_memory);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange();

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiter);
    Result<Reply> await_resume() { return std::move(result_); }

private:
    // sd-bus's reply callback; forwards to complete().
    // `Error` is always sd_bus_error, which a header cannot name without <systemd/sd-bus.h>
    // (it is an unnamed struct): the one specialisation is defined, and used, in the .cpp.
    template <class Error>
    static int on_reply(sd_bus_message* reply, void* userdata, Error* error) noexcept;
    // Called with the reply (or the error standing in for it); resumes the waiter.
    void complete(sd_bus_message* reply);

    Connection connection_;
    Message message_;
    Slot slot_;
    std::coroutine_handle<> waiter_;
    const char* no_memory_;
    Result<Reply> result_{Failure{}};
};

// A call whose reply is read by one of Reply's readers once it arrives. Awaitable like the
// exchange itself, so a client call needs no coroutine frame of its own.
template <class T>
class ReadReply {
public:
    using Reader = Result<T> (Reply::*)();
    ReadReply(MethodCall&& call, Reader read) : exchange_(std::move(call).send()), read_(read) {}

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiter) { return exchange_.await_suspend(waiter); }
    Result<T> await_resume() {
        auto reply = exchange_.await_resume();
        if (!reply.ok()) return reply.error();
        return (reply.value().*read_)();
    }

private:
    MethodCall::Exchange exchange_;
    Reader read_;
};

}  // namespace pellarin::bus
