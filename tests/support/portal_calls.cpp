// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "support/portal_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/service_process.hpp"

namespace pellarin::test {

// Every portal call goes to the bus name, path and interface declared in service_process.hpp.
MethodCall portal_call(std::string member, std::vector<Value> args) {
    return {.destination = kPortalBusName,
            .path = kPortalPath,
            .interface = kPortalInterface,
            .member = std::move(member),
            .args = std::move(args)};
}

// The body is s, s, a{sv}; no entries gives an empty dictionary.
MethodCall add_notification_call(std::string app_id, std::string id,
                                 std::vector<std::pair<std::string, Value>> entries) {
    return portal_call("AddNotification", {Value::s(std::move(app_id)), Value::s(std::move(id)),
                                           Value::vardict(std::move(entries))});
}

MethodCall remove_notification_call(std::string app_id, std::string id) {
    return portal_call("RemoveNotification",
                       {Value::s(std::move(app_id)), Value::s(std::move(id))});
}

// The prefix may appear anywhere in a line, after whatever the log puts before it; only the text
// after it is kept, and lines without it are skipped.
std::vector<std::string> portal_events(const ChildProcess& service) {
    std::vector<std::string> events;
    std::istringstream lines(service.stdout_text());
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(kPortalEventPrefix);
        if (at != std::string::npos) events.push_back(line.substr(at + kPortalEventPrefix.size()));
    }
    return events;
}

// Each key starts at a '"' and runs to the next unescaped '"'; a backslash skips the next
// character, so \" does not end it. Keys keep their quotes: ` keys=["b", "a"]` gives "\"a\"",
// "\"b\"". After the last key only "]" may remain.
std::vector<std::string> logged_keys(std::string_view event) {
    constexpr std::string_view kOpen = " keys=[";
    std::vector<std::string> keys;
    std::size_t at = event.find(kOpen);
    if (at == std::string_view::npos) {
        ADD_FAILURE() << "no key list in: " << event;
        return keys;
    }
    at += kOpen.size();
    while (at < event.size() && event[at] == '"') {
        std::size_t end = at + 1;
        while (end < event.size() && event[end] != '"') end += event[end] == '\\' ? 2 : 1;
        keys.emplace_back(event.substr(at, end + 1 - at));
        at = end + 1;
        if (event.substr(at, 2) == ", ") at += 2;
    }
    // ADD_FAILURE does not stop the test, so the keys found so far are still returned.
    if (event.substr(at) != "]") ADD_FAILURE() << "malformed key list in: " << event;
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace pellarin::test
