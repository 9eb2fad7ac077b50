// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "support/service_process.hpp"

#include <signal.h>

#include <stdexcept>

namespace pellarin::test {

std::string service_binary_path() {
    return PELLARIN_SERVICE_BINARY;
}

// Entries of `env` are applied last, so they replace the bus address or NO_COLOR when they name
// them.
ChildOptions service_options(const TestBus& bus, std::map<std::string, std::string> env) {
    ChildOptions options;
    options.argv = {service_binary_path()};
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    options.env["NO_COLOR"] = "1";
    for (auto& [name, value] : env) options.env[name] = value;
    return options;
}

// On timeout both streams' text goes into the exception, so the test log shows why startup failed.
ServiceProcess::ServiceProcess(const TestBus& bus, std::map<std::string, std::string> env,
                               Deadline deadline)
    : process_(service_options(bus, std::move(env))) {
    if (!process_.wait_for_stdout(kOnlineLine, deadline))
        throw std::runtime_error("the service did not come online:\nstdout:\n" +
                                 process_.stdout_text() + "\nstderr:\n" + process_.stderr_text());
}

// The trace makes a failed expectation report the caller's file and line, not this function's.
void expect_orderly_exit(ChildProcess& service, std::source_location caller) {
    const testing::ScopedTrace trace(caller.file_name(), static_cast<int>(caller.line()),
                                     "expect_orderly_exit");
    service.send_signal(SIGINT);
    EXPECT_EQ(service.wait_exit(), ExitStatus::exited(0));
}

}  // namespace pellarin::test
