// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "support/test_bus.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace pellarin::test {
namespace {

// sun_path holds 108 bytes; keep well below it.
constexpr std::size_t kMaxSocketPath = 100;

// Creates the per-test directory under the system temp directory, or under /tmp when that lookup
// fails (the ignored error leaves the path empty) or the path is too long; the 30 spare bytes
// cover "/pellarin-bus-XXXXXX/bus" (24 bytes), so a 70-byte base is still kept and gives a 94-byte
// socket path.
std::filesystem::path make_directory() {
    std::error_code ignored;
    std::filesystem::path base = std::filesystem::temp_directory_path(ignored);
    if (base.empty() || base.native().size() + 30 > kMaxSocketPath) base = "/tmp";
    std::string pattern = (base / "pellarin-bus-XXXXXX").native();
    // mkdtemp rewrites the XXXXXX in place inside the string's buffer, so afterwards pattern names
    // the directory it actually created.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    return pattern;
}

// Escapes the four characters that would end or corrupt XML element text; every other byte is
// copied unchanged, e.g. "/tmp/a&b" becomes "/tmp/a&amp;b".
std::string xml_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Both paths are escaped, but extra_policy is pasted in verbatim, so the caller must pass
// well-formed policy elements.
std::string config_text(const std::filesystem::path& directory, const std::string& extra_policy) {
    const std::string socket = xml_escaped((directory / "bus").native());
    const std::string services = xml_escaped((directory / "services").native());
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
           socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" +
           services + R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
)" + extra_policy +
           R"(
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="auth_timeout">240000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_pending_service_starts">10000</limit>
  <limit name="max_names_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
)";
}

// Closing before the check makes a failed flush of buffered text show up in the stream state and
// throw.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.native());
}

}  // namespace

// Arguments made only of plain characters pass through unchanged; anything else, including the
// empty argument (which must still count as one), is single-quoted, and each embedded quote
// becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
std::string exec_quoted(std::string_view arg) {
    constexpr std::string_view kPlain =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-./:=,@%+";
    if (!arg.empty() && arg.find_first_not_of(kPlain) == std::string_view::npos) {
        return std::string(arg);
    }
    std::string out = "'";
    for (const char c : arg) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

// directory_ already exists when the body runs; every later failure lands in the catch block,
// which undoes it.
TestBus::TestBus(Deadline deadline, const std::string& extra_policy)
    : directory_(make_directory()) {
    try {
        std::filesystem::create_directory(service_dir());
        const auto config = directory_ / "bus.conf";
        write_file(config, config_text(directory_, extra_policy));
        daemon_ = std::make_unique<ChildProcess>(ChildOptions{
            .argv = {"dbus-daemon", "--config-file=" + config.native(), "--nofork",
                     "--print-address"},
        });
        // The daemon prints its address as one line, so the first newline means the address is
        // complete.
        const auto printed = daemon_->wait_for_stdout("\n", deadline);
        if (!printed) throw std::runtime_error(printed.message());
        const std::string text = daemon_->stdout_text();
        address_ = text.substr(0, text.find('\n'));
    } catch (...) {
        daemon_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        throw;
    }
}

// Same order as the constructor's cleanup: the process goes first, then its socket and config
// files.
TestBus::~TestBus() {
    daemon_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::filesystem::path TestBus::write_service_file(std::string_view name,
                                                  const std::vector<std::string>& exec) const {
    // Each exec element is quoted on its own and joined with single spaces, forming one Exec=
    // line.
    std::string text = "[D-BUS Service]\nName=" + std::string(name) + "\nExec=";
    for (std::size_t at = 0; at < exec.size(); ++at) {
        if (at > 0) text += ' ';
        text += exec_quoted(exec[at]);
    }
    text += '\n';
    // The bus watches the directory: let it only ever see the finished file.
    const auto path = service_dir() / (std::string(name) + ".service");
    const auto partial = service_dir() / (std::string(name) + ".partial");
    write_file(partial, text);
    // The temporary name lacks the .service suffix, and rename within one directory replaces any
    // earlier file of the same name in one step.
    std::filesystem::rename(partial, path);
    return path;
}

// The process is reaped here; the destructor later only resets the handle.
void TestBus::kill() {
    daemon_->send_signal(SIGKILL);
    if (!daemon_->wait_exit()) throw std::runtime_error("dbus-daemon survived SIGKILL");
}

}  // namespace pellarin::test
