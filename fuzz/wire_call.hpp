// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Method calls framed from raw bytes and received through sd-bus's own message parser, the
// way the service receives them from its bus socket. Unlike appended values, a body here can
// be malformed in any way the bytes allow.
#pragma once

#include <string>
#include <string_view>

#include "bus/message.hpp"

struct sd_bus;

namespace pellarin::fuzz {

// A complete D-Bus method call to the portal object: fixed header fields, `signature` (no
// signature field when empty) and `body` as given.
std::string frame_method_call(bool big_endian, std::string_view signature, std::string_view body);

// The receiving end of a socket pair, authenticated as a plain (non-bus) connection.
class WireReceiver {
public:
    WireReceiver() = default;
    WireReceiver(const WireReceiver&) = delete;
    WireReceiver& operator=(const WireReceiver&) = delete;
    ~WireReceiver();

    // Writes `frame` to the connection and returns the method call that sd-bus hands over, or
    // an empty Message when sd-bus drops the frame. When sd-bus gives up on the connection it
    // is made afresh for the next frame.
    bus::Message receive(std::string_view frame);

private:
    void connect();
    void disconnect();
    void drain_peer();

    sd_bus* bus_ = nullptr;
    int peer_ = -1;  // the sending end
};

}  // namespace pellarin::fuzz
