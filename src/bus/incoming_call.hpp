// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// One incoming method call: its arguments and its single reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bus/bus.hpp"

namespace pellarin::bus {

// Error name for argument bodies that are refused or cannot be read.
inline constexpr const char* kInvalidArgsError =
    "org.freedesktop.impl.portal.desktop.pellarin.Error.InvalidArgs";
inline constexpr const char* kFailedError = "org.freedesktop.DBus.Error.Failed";

class IncomingCall {
public:
    IncomingCall(Connection connection, Message message);

    const Connection& connection() const { return connection_; }

    // Checks the body against `expected`, the method's in-arguments as one structure such as
    // "(ss)", and positions the reader on the first plain argument. The read functions below
    // return false after sending the error reply themselves; the caller then just stops.
    bool accept_arguments(std::string_view expected);
    bool read(std::string& out);
    // A view into the call's message, valid as long as this IncomingCall.
    bool read(std::string_view& out);
    bool read(VariantDict& out);

    void reply_empty();
    void reply_string(std::string_view text);
    void reply_empty_dict();
    void reply_error(const char* name, std::string_view message);

    // Frees the call message, and with it any unix fds it carries, before a call waits: what
    // its replies need is kept (the empty return built, the caller and the serial). Reads are
    // over by then.
    void release_message();

private:
    bool refuse_unreadable(int r);
    // What a reply is built from: the call, or once it is released a stand-in call carrying
    // the caller and the serial.
    int reply_origin(Message& origin);
    int new_return(Message& reply);
    int new_error(const char* name, Message& reply);
    // Sends `reply`; when that fails, tries once to say why with an error reply.
    void send(Message reply, int build_result);

    Connection connection_;
    Message message_;  // empty once released
    bool wants_reply_;
    Message prepared_return_;
    std::string caller_;
    std::uint64_t serial_ = 0;
};

}  // namespace pellarin::bus
