// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "call_lines.hpp"

namespace pellarin::fake_daemon {
namespace {

using test::c_quoted;
using test::Value;
using test::value_text;

// Both the member and the signature must match, so a Notify with any other signature falls through
// to the generic args= form, and its arguments are never read by position.
bool is_notify(std::string_view member, std::string_view signature) {
    return member == "Notify" && signature == kNotifySignature;
}

bool is_close(std::string_view member, std::string_view signature) {
    return member == "CloseNotification" && signature == "u";
}

// Joins each value's own signature in order. An empty body gives "", so the line shows "reply sig=
// " followed by the body text.
std::string body_signature(const std::vector<Value>& body) {
    std::string signature;
    for (const auto& value : body) signature += value.signature();
    return signature;
}

// A byte-typed urgency becomes a word: y:1 gives "normal", and y:5 gives "5". A hint of any other
// type goes through Value::v, so it is printed with its type rather than read as a number. A
// missing hint gives "unset".
std::string urgency_word(const Value& hints) {
    const auto map = hints.as_vardict();
    const auto urgency = map.find("urgency");
    if (urgency == map.end()) return "unset";
    if (urgency->second.type() != 'y') return value_text(Value::v(urgency->second));
    switch (urgency->second.as_unsigned()) {
        case 0:
            return "low";
        case 1:
            return "normal";
        case 2:
            return "critical";
        default:
            return std::to_string(urgency->second.as_unsigned());
    }
}

}  // namespace

// Exit leaves the switch and reaches the return after it, so this function returns "exit" for it.
std::string outcome_text(const Outcome& outcome) {
    switch (outcome.kind) {
        case Outcome::Kind::Id:
            return std::to_string(outcome.id);
        case Outcome::Kind::Empty:
            return "ok";
        case Outcome::Kind::Body:
            return "reply sig=" + body_signature(outcome.body) + " " +
                   test::body_text(outcome.body);
        case Outcome::Kind::Error:
            // With a message the text is, for example, error org.example.E "text", quoted with C
            // escapes. Without a message it is only the name.
            return "error " + outcome.error.name +
                   (outcome.error.message ? " " + c_quoted(*outcome.error.message) : "");
        case Outcome::Kind::Exit:
            break;
    }
    return "exit";
}

std::string record_line(std::string_view member, std::string_view signature,
                        const std::vector<Value>& body, const Outcome& outcome) {
    std::string line = std::string(member) + " sig=" + std::string(signature);
    // kNames follows the eight types of kNotifySignature in order. Because the signature was
    // checked, each body position has a name.
    if (is_notify(member, signature)) {
        static constexpr const char* kNames[] = {"app_name", "replaces_id",   "app_icon",
                                                 "summary",  "body",          "actions",
                                                 "hints",    "expire_timeout"};
        for (std::size_t at = 0; at < body.size(); ++at) {
            line += std::string(" ") + kNames[at] + "=" + value_text(body[at]);
        }
    } else if (is_close(member, signature)) {
        // This branch is reached only when the signature is exactly "u", so body[0] is the id.
        line += " id=" + value_text(body[0]);
    } else if (!body.empty()) {
        line += " args=" + test::body_text(body);
    }
    return line + " -> " + outcome_text(outcome);
}

std::string console_line(std::string_view member, std::string_view signature,
                         const std::vector<Value>& body, const Outcome& outcome) {
    // Indices 0, 3, 4, 6 and 2 are app_name, summary, body, hints and app_icon in the Notify
    // signature. Any outcome other than an id is shown as "not shown".
    if (is_notify(member, signature)) {
        const std::string head = outcome.kind == Outcome::Kind::Id
                                     ? "[notification " + std::to_string(outcome.id) + "]"
                                     : "[notification not shown: " + outcome_text(outcome) + "]";
        return head + " app=" + value_text(body[0]) + " summary=" + value_text(body[3]) +
               " body=" + value_text(body[4]) + " urgency=" + urgency_word(body[6]) +
               " icon=" + value_text(body[2]);
    }
    if (is_close(member, signature)) {
        const std::string id = value_text(body[0]);
        // An empty method return is the only outcome counted as a successful close. Errors and odd
        // replies show their outcome text.
        if (outcome.kind == Outcome::Kind::Empty) return "[closed " + id + "]";
        return "[close " + id + ": " + outcome_text(outcome) + "]";
    }
    return "[" + std::string(member) + " sig=" + std::string(signature) + " -> " +
           outcome_text(outcome) + "]";
}

}  // namespace pellarin::fake_daemon
