// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The lines the fake daemon writes, one per call received, before it answers the call.
//
// Record line (the default), fields separated by one space:
//   <Member> sig=<SIG> [<fields>] -> <outcome>
// SIG is the call's body signature exactly as received ("" for an empty body). Fields:
//   Notify with SIG susssasa{sv}i:
//     app_name=<s> replaces_id=<u> app_icon=<s> summary=<s> body=<s> actions=<as>
//     hints=<a{sv}> expire_timeout=<i>
//   CloseNotification with SIG u:  id=<u>
//   any other call:                args=<body> (left out when the body is empty)
// Values are in the text form of support/bus_value.hpp (strings quoted with C escapes, each
// hint value prefixed by its type: {"urgency":y:1}). <outcome> is one of
//   <u32>                          the Notify id returned
//   ok                             an empty method return
//   reply sig=<SIG> <body>         any other method return, e.g. reply sig=s ("x")
//   error <NAME>                   an error reply with an empty body
//   error <NAME> <message>         an error reply carrying one string, quoted
//   exit                           no reply: the daemon exits now
// Example:
//   Notify sig=susssasa{sv}i app_name="org.example.App" replaces_id=0 app_icon="" summary="Hi"
//     body="" actions=[] hints={"urgency":y:1} expire_timeout=-1 -> 1   (one line)
//   CloseNotification sig=u id=1 -> ok
//
// Console line (--console), for a person watching:
//   [notification 1] app="org.example.App" summary="Hi" body="" urgency=normal icon=""
//   [notification not shown: <outcome>] app=... (the same fields)
//   [closed 1]        [close 1: <outcome>]        [<Member> sig=<SIG> -> <outcome>]
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "outcome.hpp"

namespace pellarin::fake_daemon {

inline constexpr std::string_view kNotifySignature = "susssasa{sv}i";

std::string outcome_text(const Outcome& outcome);

std::string record_line(std::string_view member, std::string_view signature,
                        const std::vector<test::Value>& body, const Outcome& outcome);

std::string console_line(std::string_view member, std::string_view signature,
                         const std::vector<test::Value>& body, const Outcome& outcome);

}  // namespace pellarin::fake_daemon
