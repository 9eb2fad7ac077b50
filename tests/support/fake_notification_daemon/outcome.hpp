// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// How the fake daemon answers one call, decided when the call arrives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options.hpp"
#include "support/bus_value.hpp"

namespace pellarin::fake_daemon {

struct Outcome {
    enum class Kind {
        Id,     // a method return holding `id` (u)
        Empty,  // a method return with an empty body
        Body,   // a method return holding `body`
        Error,  // an error reply
        Exit,   // no reply: the daemon exits
    };
    Kind kind = Kind::Empty;
    std::uint32_t id = 0;
    std::vector<test::Value> body;
    ErrorReply error;

    static Outcome with_id(std::uint32_t id) { return {Kind::Id, id, {}, {}}; }
    static Outcome empty() { return {}; }
    static Outcome with_body(std::vector<test::Value> body) {
        return {Kind::Body, 0, std::move(body), {}};
    }
    static Outcome failure(ErrorReply error) { return {Kind::Error, 0, {}, std::move(error)}; }
    static Outcome exit() { return {Kind::Exit, 0, {}, {}}; }
};

// An outcome and how long to wait before sending it.
struct ReplyPlan {
    Outcome outcome;
    unsigned delay_ms = 0;
};

// The values sent for a scripted reply signature: integers 7, d 7.5, b true, s "x", o "/x",
// g "s", v holding s "x", arrays empty, structures and dict entries filled the same way.
std::vector<test::Value> sample_body(const std::string& signature);

}  // namespace pellarin::fake_daemon
