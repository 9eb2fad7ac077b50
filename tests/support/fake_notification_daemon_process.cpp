// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "support/fake_notification_daemon_process.hpp"

#include <stdexcept>

namespace pellarin::test {
namespace {

// argv is the daemon's path followed by `flags` as given; the bus address is the only environment
// variable set here.
ChildOptions daemon_options(const TestBus& bus, std::vector<std::string> flags) {
    ChildOptions options;
    options.argv.push_back(fake_notification_daemon_path());
    options.argv.insert(options.argv.end(), flags.begin(), flags.end());
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    return options;
}

}  // namespace

std::string fake_notification_daemon_path() {
    return PELLARIN_FAKE_NOTIFICATION_DAEMON;
}

// Only lines ended by '\n' count, so a record still being written is left out until it is
// complete. Each "ready" line is dropped wherever it appears: "ready\nA\nB" gives {"A"}.
std::vector<std::string> record_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        if (text.substr(0, end) != "ready") lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

FakeNotificationDaemon::FakeNotificationDaemon(const TestBus& bus, std::vector<std::string> flags,
                                               Deadline deadline)
    : process_(daemon_options(bus, std::move(flags))) {
    // The daemon prints "ready" once it owns its name; on timeout the result's message becomes the
    // exception text.
    const auto ready = process_.wait_for_stdout("ready\n", deadline);
    if (!ready) throw std::runtime_error(ready.message());
}

testing::AssertionResult FakeNotificationDaemon::wait_for_records(std::size_t count,
                                                                  Deadline deadline) const {
    // The predicate re-splits all stdout text on each change and holds once at least `count`
    // complete non-ready lines are there.
    return process_.wait_for_stdout(
        [count](std::string_view text) { return record_lines(text).size() >= count; }, deadline,
        std::to_string(count) + " records");
}

}  // namespace pellarin::test
