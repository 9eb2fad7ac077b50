// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// One incoming method call and its single reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bus/connection.hpp"
#include "bus/message.hpp"
#include "bus/result.hpp"

namespace pellarin::bus {

class IncomingCall {
public:
    IncomingCall(Connection connection, Message message);

    const Connection& connection() const { return connection_; }

    void reply_empty();
    void reply_string(std::string_view text);
    void reply_empty_dict();
    void reply_error(const char* name, std::string_view message);
    // An error reply for `failure`: the error `name` with its description, or NoMemory with
    // its sentence when memory ran out.
    void reply_failure(const char* name, const Failure& failure);

    // Frees the call message, and with it any unix fds it carries, before a call waits: what
    // its replies need is kept (the empty return built, the caller and the serial).
    void release_message();

private:
    // What a reply is built from: the call, or once it is released a stand-in call carrying
    // the caller and the serial.
    int reply_origin(Message& origin);
    int new_return(Message& reply);
    int new_error(const char* name, Message& reply);
    // Builds the reply with `build(reply)` (0 or a negative errno) and sends it. Out of memory
    // at either step, it spends the reserve and builds the reply again: a message that ran out
    // of memory while being sealed for sending is spoiled for good. When that fails too, it
    // tries once to say why with an error reply. Never throws and allocates nothing of its
    // own, so that a call can be answered when memory is short.
    template <class Build>
    void send(const Build& build);
    void send_failure_reply(int send_result);

    Connection connection_;
    Message message_;  // empty once released
    bool wants_reply_;
    Message prepared_return_;
    std::string caller_;
    std::uint64_t serial_ = 0;
};

}  // namespace pellarin::bus
