// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// One incoming method call: its arguments and its single reply.
#pragma once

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

private:
    bool refuse_unreadable(int r);
    // Sends `reply`; when that fails, tries once to say why with an error reply.
    void send(Message reply, int build_result);

    Connection connection_;
    Message message_;
};

}  // namespace pellarin::bus
