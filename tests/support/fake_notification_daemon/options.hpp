// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The fake notification daemon's script, as given on its command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellarin::fake_daemon {

struct ErrorReply {
    std::string name;
    std::optional<std::string> message;  // nullopt: the error reply has an empty body
};

struct Options {
    std::vector<std::uint32_t> ids;  // empty: 1, 2, 3, ...
    std::optional<ErrorReply> notify_error;
    std::optional<ErrorReply> close_error;
    std::vector<std::uint32_t> refused_replaces_ids;  // Notify with one of these: InvalidId
    std::optional<std::string> notify_reply_signature;
    std::optional<std::string> close_reply_signature;
    unsigned hold = 0;
    unsigned hold_first = 0;          // Notify calls held until SIGUSR1
    unsigned notify_error_first = 0;  // 0: --notify-error answers every Notify
    unsigned retake_ms = 0;           // 0: never takes the name back
    unsigned delay_ms = 0;
    unsigned prompt = 0;  // calls answered at once before --delay-ms applies
    unsigned exit_after = 0;
    std::optional<std::uint64_t> chaos_seed;
    std::string record_file;  // empty: stdout
    bool console = false;
    bool replace = false;
    bool help = false;
};

struct ParsedOptions {
    Options options;
    std::string error;  // non-empty: the command line was wrong, and this says how
};

ParsedOptions parse_options(const std::vector<std::string_view>& args);

extern const char* const kUsage;

}  // namespace pellarin::fake_daemon
