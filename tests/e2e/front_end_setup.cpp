// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "front_end_setup.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <stdexcept>

namespace pellarin::test {

std::string front_end_path() {
    return PELLARIN_PORTAL_FRONT_END;
}

// Version{1, 20, 3} gives "1.20.3".
std::string to_string(const Version& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.micro);
}

void PrintTo(const Version& version, std::ostream* out) {
    *out << to_string(version);
}

// For output "xdg-desktop-portal 1.20.3\n", the first line is "xdg-desktop-portal 1.20.3" and its
// last word is "1.20.3".
Version installed_version(const std::string& command) {
    ChildProcess child(ChildOptions{.argv = {command, "--version"}});
    const auto status = child.wait_exit();
    const auto text = child.stdout_text();
    const auto line = text.substr(0, text.find('\n'));
    // When the line has no space, rfind gives npos and npos + 1 wraps to 0, so the whole line is
    // taken.
    const auto word = line.substr(line.rfind(' ') + 1);
    Version version;
    // A non-zero exit throws, and so does a word with fewer than three numbers: "1.20" fills only
    // two fields and throws.
    if (status != ExitStatus::exited(0) || std::sscanf(word.c_str(), "%d.%d.%d", &version.major,
                                                       &version.minor, &version.micro) != 3) {
        throw std::runtime_error(command + " --version printed no version: \"" + text + "\"" +
                                 child.stderr_text());
    }
    return version;
}

const Version& front_end_version() {
    // A function-local static is initialised on the first call only, so --version runs once per
    // test binary; if it throws, the next call tries again.
    static const Version version = installed_version(front_end_path());
    return version;
}

bool front_end_reads_portals_conf() {
    // The defaulted <=> compares major, then minor, then micro: 1.16.5 is below 1.17.0, and 1.20.3
    // is above it.
    return front_end_version() >= Version{1, 17, 0};
}

void install_build_tree_activation_file(const TestBus& bus) {
    const std::filesystem::path source = PELLARIN_BUILD_TREE_ACTIVATION_FILE;
    const auto target = bus.service_dir() / source.filename();
    // The bus watches the directory: let it only ever see the finished file.
    auto partial = target;
    // The partial file sits in the same directory, so the rename replaces the target in one step.
    partial.replace_extension(".partial");
    std::filesystem::copy_file(source, partial);
    std::filesystem::rename(partial, target);
}

testing::AssertionResult set_activation_environment(
    BusClient& client, const std::map<std::string, std::string>& variables) {
    std::vector<Value> entries;
    // std::map iterates in name order, so the a{ss} array is sorted by name; an empty map sends an
    // empty array.
    for (const auto& [name, value] : variables) {
        entries.push_back(Value::dict_entry(Value::s(name), Value::s(value)));
    }
    const auto result = client.call(MethodCall{
        .destination = "org.freedesktop.DBus",
        .path = "/org/freedesktop/DBus",
        .interface = "org.freedesktop.DBus",
        .member = "UpdateActivationEnvironment",
        .args = {Value::array("{ss}", std::move(entries))},
    });
    // Succeeds only on a method return with an empty body.
    return is_method_return(result, "");
}

std::map<std::string, std::string> session_environment(const TestBus& bus) {
    const auto home = bus.directory() / "home";
    const auto runtime = bus.directory() / "runtime";
    for (const auto& dir : {home, runtime}) {
        // create_directories does not fail on existing directories, so repeated calls reuse one
        // HOME and one runtime directory.
        std::filesystem::create_directories(dir);
        // XDG_RUNTIME_DIR must be private to the user; GLib warns otherwise.
        chmod(dir.c_str(), 0700);
    }
    return {
        {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket"},
        {"HOME", home.native()},
        {"XDG_RUNTIME_DIR", runtime.native()},
    };
}

std::filesystem::path build_tree_portal_file() {
    return std::filesystem::path(PELLARIN_BUILD_TREE_PORTAL_DIR) / "pellarin.portal";
}

std::filesystem::path build_tree_portal_file_use_in_sway() {
    return PELLARIN_BUILD_TREE_PORTAL_FILE_USE_IN_SWAY;
}

ChildOptions front_end_options(const TestBus& bus, const std::filesystem::path& portal_dir,
                               const std::string& desktop) {
    ChildOptions options{.argv = {front_end_path(), "--verbose"}, .env = session_environment(bus)};
    options.env["XDG_DESKTOP_PORTAL_DIR"] = portal_dir.native();
    options.env["XDG_CURRENT_DESKTOP"] = desktop;
    return options;
}

ChildOptions front_end_options(const TestBus& bus) {
    // The desktop "pellarin" matches the build tree description's UseIn=pellarin line.
    return front_end_options(bus, PELLARIN_BUILD_TREE_PORTAL_DIR, "pellarin");
}

PortalPlaces portal_places(const TestBus& bus) {
    const auto places = bus.directory() / "places";
    PortalPlaces layout{
        .user_config = bus.directory() / "home" / ".config" / "xdg-desktop-portal",
        .etc = places / "etc",
        .share = places / "share",
        .data_dir = places / "data-dir",
    };
    // config-dirs sits next to etc; front_end_in_places_options finds it again through
    // etc.parent_path().
    for (const auto& dir :
         {layout.user_config, layout.etc, layout.share / "portals",
          layout.data_dir / "xdg-desktop-portal" / "portals", places / "config-dirs"}) {
        std::filesystem::create_directories(dir);
    }
    return layout;
}

ChildOptions front_end_in_places_options(const TestBus& bus, const PortalPlaces& places,
                                         const std::string& desktop) {
    ChildOptions options{.argv = {"sh", PELLARIN_IN_PORTAL_PLACES, places.etc.native(),
                                  places.share.native(), front_end_path(), "--verbose"},
                         .env = session_environment(bus)};
    options.env["XDG_CURRENT_DESKTOP"] = desktop;
    options.env["XDG_DATA_DIRS"] = places.data_dir.native() + ":/usr/share";
    // etc is places/etc, so its parent is places and this resolves to places/config-dirs.
    options.env["XDG_CONFIG_DIRS"] = (places.etc.parent_path() / "config-dirs").native();
    return options;
}

// For "a\nbcd\ne" and needle "c": at is 3, the newline before it is at 1, so start is 2; the next
// newline is at 4, which gives "bcd". On the last line the next newline is npos, and substr stops
// at the end of the text.
std::string line_containing(std::string_view text, std::string_view needle) {
    const auto at = text.find(needle);
    if (at == std::string_view::npos) return {};
    const auto begin = text.rfind('\n', at);
    const auto start = begin == std::string_view::npos ? 0 : begin + 1;
    return std::string(text.substr(start, text.find('\n', at) - start));
}

}  // namespace pellarin::test
