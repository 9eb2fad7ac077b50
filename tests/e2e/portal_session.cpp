// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "portal_session.hpp"

#include <signal.h>
#include <unistd.h>

#include "front_end_setup.hpp"
#include "support/service_process.hpp"

namespace pellarin::test {

// The executable check only reports, so construction goes on and start() then fails while waiting
// for the front end's name. The activation environment and the build tree's activation file must
// be in place before start(), because the bus daemon, not this class, launches the service.
PortalSession::PortalSession() {
    EXPECT_EQ(access(front_end_path().c_str(), X_OK), 0)
        << front_end_path() << " cannot be run; it comes with the package xdg-desktop-portal";
    EXPECT_TRUE(set_activation_environment(client_, {{"NO_COLOR", "1"}}));
    install_build_tree_activation_file(bus_);
    monitor_.emplace(bus_);
}

// The front end is ended first. The service is then found either through wait_for_service() or,
// when only start_front_end() ran, through the bus, so an activated service is ended in either
// case.
PortalSession::~PortalSession() {
    if (front_end_) {
        front_end_->send_signal(SIGTERM);
        EXPECT_TRUE(front_end_->wait_exit()) << "the front end did not end on SIGTERM";
    }
    // The bus daemon started the service; it would outlive the bus.
    if (!service_ && client_.name_has_owner(kPortalBusName)) {
        service_.emplace(static_cast<pid_t>(client_.connection_unix_pid(kPortalBusName)));
    }
    if (service_) {
        service_->send_signal(SIGINT);
        EXPECT_TRUE(service_->wait_end());
        // The service's standard output reaches the bus daemon's, which is why its shutdown line
        // is read there.
        EXPECT_TRUE(bus_.daemon().wait_for_stdout(kShutdownLine));
    }
}

testing::AssertionResult PortalSession::start() {
    if (auto up = start_front_end(front_end_options(bus_)); !up) return up;
    return wait_for_service();
}

testing::AssertionResult PortalSession::start_front_end(const ChildOptions& options) {
    front_end_.emplace(options);
    if (auto up = client_.wait_for_name(kFrontEndBusName); !up) return up << front_end_output();
    // The unique name is kept for wait_for_backend_answers(), which asks the monitor about calls
    // coming from that name.
    front_end_name_ = owner_of(kFrontEndBusName);
    return testing::AssertionSuccess();
}

testing::AssertionResult PortalSession::wait_for_service() {
    if (auto up = client_.wait_for_name(kPortalBusName); !up) return up << front_end_output();
    service_.emplace(static_cast<pid_t>(client_.connection_unix_pid(kPortalBusName)));
    service_name_ = owner_of(kPortalBusName);
    // Owning the name alone is not taken as ready; success also needs the online line in the log.
    return bus_.daemon().wait_for_stdout(kOnlineLine);
}

std::string PortalSession::front_end_output() const {
    return front_end_ ? "front end stderr:\n" + front_end_->stderr_text() : "";
}

CallResult PortalSession::call_front_end(const std::string& member, std::vector<Value> args) {
    return client_.call(MethodCall{
        .destination = kFrontEndBusName,
        .path = kFrontEndPath,
        .interface = kFrontEndNotification,
        .member = member,
        .args = std::move(args),
    });
}

CallResult PortalSession::add_notification(const std::string& id, Entries entries) {
    return call_front_end("AddNotification", {Value::s(id), Value::vardict(std::move(entries))});
}

CallResult PortalSession::remove_notification(const std::string& id) {
    return call_front_end("RemoveNotification", {Value::s(id)});
}

testing::AssertionResult PortalSession::wait_for_backend_answers(const std::string& member,
                                                                 std::size_t count) const {
    return monitor_->wait_for_answered(front_end_name_, member, count);
}

std::string PortalSession::wait_for_log_line(const std::string& needle) {
    EXPECT_TRUE(bus_.daemon().wait_for_stdout(needle)) << front_end_output();
    return line_containing(bus_.daemon().stdout_text(), needle);
}

testing::AssertionResult PortalSession::wait_for_log_lines(const std::string& needle,
                                                           std::size_t count) {
    // Counts non-overlapping matches over the whole log each time it is checked, because the
    // search resumes after each match. For example, "ab" in "ab ab\nab" gives 3, and "aa" in "aaa"
    // gives 1.
    const auto enough = [&](std::string_view text) {
        std::size_t found = 0;
        for (auto at = text.find(needle); at != std::string_view::npos;
             at = text.find(needle, at + needle.size()))
            ++found;
        return found >= count;
    };
    return bus_.daemon().wait_for_stdout(enough, deadline_after(),
                                         std::to_string(count) + " lines with " + needle);
}

std::string PortalSession::owner_of(const std::string& name) {
    return client_.get_name_owner(name).value_or("");
}

}  // namespace pellarin::test
