// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus_monitor.hpp"

#include <signal.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace pellarin::test {
namespace {

// dbus-monitor --profile writes a header, then one tab-separated line a message:
//   mc  time serial sender destination path interface member
//   mr  time serial sender destination reply_serial       (err: the same)
//   sig time serial sender destination path interface member
std::vector<std::vector<std::string_view>> lines_of(std::string_view text) {
    // Only lines ending in '\n' are taken, so a last line still being written is left for a later
    // pass; the views point into `text`, which must outlive the result.
    std::vector<std::vector<std::string_view>> out;
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // Header lines start with '#'.
        if (line.starts_with('#')) continue;
        auto& fields = out.emplace_back();
        for (std::size_t tab = line.find('\t');; tab = line.find('\t')) {
            // At the last field `tab` is npos and substr takes the rest; "mc\t1\t2" gives {"mc",
            // "1", "2"}.
            fields.push_back(line.substr(0, tab));
            if (tab == std::string_view::npos) break;
            line.remove_prefix(tab + 1);
        }
    }
    return out;
}

struct Tally {
    std::size_t calls = 0;
    std::size_t answered = 0;
};

// Counts `member` calls from `sender` and the replies or errors sent back to `sender` whose reply
// serial matches one of those calls.
Tally tally(std::string_view text, std::string_view sender, std::string_view member) {
    Tally out;
    std::set<std::string_view> serials;
    for (const auto& fields : lines_of(text)) {
        // Only complete eight-field call lines are counted.
        if (fields.size() == 8 && fields[0] == "mc" && fields[3] == sender && fields[7] == member) {
            ++out.calls;
            // Serials are kept so that later replies can be matched to these calls.
            serials.insert(fields[2]);
        } else if (fields.size() >= 6 && (fields[0] == "mr" || fields[0] == "err") &&
                   fields[4] == sender && serials.erase(fields[5]) == 1) {
            ++out.answered;
        }
    }
    return out;
}

// Counts calls of `member` from any sender whose destination is any of `destinations`.
std::size_t calls_addressed(std::string_view text, const std::vector<std::string>& destinations,
                            std::string_view member) {
    std::size_t count = 0;
    for (const auto& fields : lines_of(text)) {
        if (fields.size() == 8 && fields[0] == "mc" && fields[7] == member &&
            std::find(destinations.begin(), destinations.end(), fields[4]) != destinations.end())
            ++count;
    }
    return count;
}

}  // namespace

BusMonitor::BusMonitor(const TestBus& bus, Deadline deadline)
    : process_(ChildOptions{.argv = {"dbus-monitor", "--address", bus.address(), "--profile"}}) {
    // On becoming a monitor the connection loses its unique name, and is told so.
    const auto monitoring = process_.wait_for_stdout("\tNameLost\n", deadline);
    // No NameLost line before the deadline throws, with the wait's message.
    if (!monitoring) throw std::runtime_error(monitoring.message());
}

BusMonitor::~BusMonitor() {
    // SIGTERM, then a wait for exit, so the process ends before its output is released.
    process_.send_signal(SIGTERM);
    process_.wait_exit();
}

std::size_t BusMonitor::calls(const std::string& sender, const std::string& member) const {
    // Each query parses all the output captured so far.
    return tally(process_.stdout_text(), sender, member).calls;
}

std::size_t BusMonitor::answered(const std::string& sender, const std::string& member) const {
    return tally(process_.stdout_text(), sender, member).answered;
}

testing::AssertionResult BusMonitor::wait_for_answered(const std::string& sender,
                                                       const std::string& member, std::size_t count,
                                                       Deadline deadline) const {
    // The condition is "at least `count`", so replies beyond it still satisfy the wait.
    return process_.wait_for_stdout(
        [&](std::string_view text) { return tally(text, sender, member).answered >= count; },
        deadline, std::to_string(count) + " answered " + member + " calls from " + sender);
}

std::size_t BusMonitor::calls_to(const std::vector<std::string>& destinations,
                                 const std::string& member) const {
    return calls_addressed(process_.stdout_text(), destinations, member);
}

testing::AssertionResult BusMonitor::wait_for_call_to(const std::vector<std::string>& destinations,
                                                      const std::string& member,
                                                      Deadline deadline) const {
    // `destinations` must not be empty, since front() names it in the failure message.
    return process_.wait_for_stdout(
        [&](std::string_view text) { return calls_addressed(text, destinations, member) > 0; },
        deadline, "a " + member + " call to " + destinations.front());
}

}  // namespace pellarin::test
