// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// fake-notification-daemon: a scriptable org.freedesktop.Notifications for integration tests.
// See options.cpp (--help) for the script and call_lines.hpp for what it prints.
#include <cstdio>
#include <exception>

#include "daemon.hpp"
#include "options.hpp"

int main(int argc, char** argv) {
    using namespace pellarin::fake_daemon;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const ParsedOptions parsed = parse_options(args);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "fake-notification-daemon: %s (see --help)\n", parsed.error.c_str());
        return 2;
    }
    if (parsed.options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    try {
        Daemon daemon(parsed.options);
        return daemon.run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fake-notification-daemon: %s\n", error.what());
        return 1;
    }
}
