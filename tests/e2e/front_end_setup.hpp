// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The pieces of a desktop session around the real xdg-desktop-portal front end on a test bus:
// the build tree's portal description and activation file, the environment the front end and
// its clients run with, and a reader for the service's log lines.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/bus_client.hpp"
#include "support/child_process.hpp"
#include "support/test_bus.hpp"

namespace pellarin::test {

inline constexpr const char* kFrontEndBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kFrontEndPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kFrontEndNotification = "org.freedesktop.portal.Notification";

// Where the front end is installed (the Debian package xdg-desktop-portal).
std::string front_end_path();

// A release number such as 1.20.3, compared part by part.
struct Version {
    int major = 0;
    int minor = 0;
    int micro = 0;
    auto operator<=>(const Version&) const = default;
};
std::string to_string(const Version& version);
void PrintTo(const Version& version, std::ostream* out);

// The last word of `command --version`'s first line read as a version ("xdg-desktop-portal
// 1.20.3", "notify-send 0.8.6"). Throws std::runtime_error when there is none.
Version installed_version(const std::string& command);
// The installed front end's version; read once.
const Version& front_end_version();
// The front end reads portals.conf, lower-cases the desktop names, and no longer falls back to
// any backend that has the interface, from 1.17 on.
bool front_end_reads_portals_conf();

// Puts the build tree's activation file for our bus name into the bus's service directory.
void install_build_tree_activation_file(const TestBus& bus);

// Adds `variables` to the environment of every service the bus activates from now on.
testing::AssertionResult set_activation_environment(
    BusClient& client, const std::map<std::string, std::string>& variables);

// What the front end and its clients share: the bus as session bus, a scratch HOME and
// XDG_RUNTIME_DIR below the bus's directory, and a system bus that does not exist.
std::map<std::string, std::string> session_environment(const TestBus& bus);

// The build tree's portal descriptions: as installed by default (UseIn=pellarin;), and as
// installed when configured with -DPELLARIN_USE_IN=sway.
std::filesystem::path build_tree_portal_file();
std::filesystem::path build_tree_portal_file_use_in_sway();

// The front end on `bus`, reading its portal descriptions from `portal_dir` only, with
// XDG_CURRENT_DESKTOP=`desktop`; --verbose so its stderr tells which description it picked.
// By default: the build tree's description alone, picked by the desktop in its UseIn= line.
ChildOptions front_end_options(const TestBus& bus, const std::filesystem::path& portal_dir,
                               const std::string& desktop);
ChildOptions front_end_options(const TestBus& bus);

// The places a front end reads its backends' descriptions (portals/) and portals.conf from,
// as the test lays them out below the bus's directory; created empty.
struct PortalPlaces {
    std::filesystem::path user_config;  // ~/.config/xdg-desktop-portal (HOME is the scratch one)
    std::filesystem::path etc;          // seen as /etc/xdg-desktop-portal
    std::filesystem::path share;        // seen as /usr/share/xdg-desktop-portal
    std::filesystem::path data_dir;     // first on XDG_DATA_DIRS, as /usr/local/share would be
};
PortalPlaces portal_places(const TestBus& bus);

// The front end as installed, without XDG_DESKTOP_PORTAL_DIR: in a private mount namespace
// where `places` are its system-wide directories (tests/e2e/in_portal_places.sh), with
// XDG_DATA_DIRS `places.data_dir` and /usr/share, and no system config directory of the
// machine's (XDG_CONFIG_DIRS, read before /etc, is an empty one of the test's).
ChildOptions front_end_in_places_options(const TestBus& bus, const PortalPlaces& places,
                                         const std::string& desktop);

// The whole line of `text` that contains `needle`, without its newline; "" when none does.
std::string line_containing(std::string_view text, std::string_view needle);

}  // namespace pellarin::test
