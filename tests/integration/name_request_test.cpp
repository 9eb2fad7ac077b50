// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The name request does not hold the service up: on a bus that keeps the RequestName reply
// back, the service answers calls on its unique name, and the online line (or the failure
// report) waits for the reply.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/child_process.hpp"
#include "support/fake_bus.hpp"
#include "support/service_process.hpp"

namespace pellarin::test {
namespace {

ChildOptions options_for(const FakeBus& bus) {
    ChildOptions options;
    options.argv = {service_binary_path()};
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"NO_COLOR", "1"}};
    return options;
}

bool has_online_line(const ChildProcess& service) {
    return service.stdout_text().find(kOnlineLine) != std::string::npos;
}

TEST(NameRequestTest, calls_on_the_unique_name_are_answered_while_the_reply_is_held) {
    FakeBus bus;
    ChildProcess service(options_for(bus));
    ASSERT_TRUE(bus.wait_for_name_request());
    EXPECT_EQ(bus.name_request(), std::string(kPortalBusName) + " 6");

    EXPECT_TRUE(bus.ping_client());
    EXPECT_TRUE(bus.ping_client());
    EXPECT_FALSE(has_online_line(service)) << service.stdout_text();

    bus.answer_name_request(1);
    EXPECT_TRUE(bus.serve_until([&] { return has_online_line(service); }));
    expect_orderly_exit(service);
    EXPECT_EQ(service.stderr_text(), "");
}

TEST(NameRequestTest, a_taken_name_fails_start_up_when_the_held_reply_arrives) {
    FakeBus bus;
    ChildProcess service(options_for(bus));
    ASSERT_TRUE(bus.wait_for_name_request());
    EXPECT_TRUE(bus.ping_client());

    bus.answer_name_request(3);
    EXPECT_EQ(service.wait_exit(), ExitStatus::exited(1));
    EXPECT_EQ(service.stderr_text(),
              "Error: claim bus name + start serving\n"
              "\n"
              "Caused by:\n"
              "    name already taken on the bus\n");
    EXPECT_EQ(service.stdout_text(), "");
}

// SIGINT keeps its default action until the service is online.
TEST(NameRequestTest, an_interrupt_while_the_reply_is_held_ends_the_process_by_the_signal) {
    FakeBus bus;
    ChildProcess service(options_for(bus));
    ASSERT_TRUE(bus.wait_for_name_request());
    EXPECT_TRUE(bus.ping_client());

    service.send_signal(SIGINT);
    EXPECT_EQ(service.wait_exit(), ExitStatus::killed_by(SIGINT));
    EXPECT_EQ(service.stdout_text(), "");
}

}  // namespace
}  // namespace pellarin::test
