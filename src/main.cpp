// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Process entry: descriptor and signal set-up, the event loop, the exit status.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "bus/session/event_loop.hpp"
#include "service.hpp"
#include "startup_error.hpp"

namespace {

// A closed 0, 1 or 2 would be handed to the next open(), perhaps the bus socket, and log
// lines would end up on the wire.
void reopen_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd) std::abort();
    }
}

// Every call may hold descriptors a peer sent until it is decoded, and a message that cannot
// be received for want of descriptors costs the bus connection. sd-bus and sd-event wait with
// epoll, never select(), so descriptors past 1024 are safe: take all the kernel allows us.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);  // on failure the old limit stands, which is fine
}

}  // namespace

int main() {
    reopen_standard_descriptors();
    raise_descriptor_limit();
    // Writes to a vanished reader fail with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::optional<pellarin::bus::EventLoop> loop;
    try {
        loop.emplace();
    } catch (const pellarin::bus::BusError& error) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", error.causes().back().c_str());
        return 101;
    }
    try {
        pellarin::run_service(*loop);
    } catch (const pellarin::StartupError& error) {
        std::string report = pellarin::render_failure_report(error);
        std::fwrite(report.data(), 1, report.size(), stderr);
        return 1;
    } catch (const pellarin::bus::BusError& error) {
        // Only the loop itself fails this way, and not in normal running.
        std::fprintf(stderr, "Failed running the event loop: %s: %s\n",
                     error.causes().front().c_str(), error.causes().back().c_str());
        return 101;
    }
    return 0;
}
