// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "options.hpp"

#include <charconv>
#include <limits>
#include <stdexcept>

#include "support/bus_value.hpp"

namespace pellarin::fake_daemon {

// main prints this text unchanged for --help, and error messages point the user to it.
const char* const kUsage = R"(Usage: fake-notification-daemon [OPTION]...
A scriptable org.freedesktop.Notifications for tests. Connects to DBUS_SESSION_BUS_ADDRESS, owns
the name, prints "ready", and then writes one line per call it receives (see --console).

  --ids LIST                    ids for successive Notify replies, comma-separated u32s; after
                                the list, counting goes on from its largest + 1 (default 1,2,3...)
  --notify-error NAME[:MSG]     answer every Notify with the error NAME; with MSG the error
                                carries it as its one string, without it the body is empty
  --close-error NAME[:MSG]      the same for CloseNotification
  --refuse-replaces-id LIST     answer a Notify whose replaces_id is in LIST (comma-separated
                                u32s) with org.freedesktop.Notifications.InvalidId, as a daemon
                                that no longer knows a dismissed notification's id may
  --notify-reply-signature SIG  answer Notify with a body of signature SIG instead of its id
  --close-reply-signature SIG   answer CloseNotification with a body of SIG, not an empty one
  --close-reply-body            the same as --close-reply-signature u
                                (sample values: integers 7, d 7.5, b true, s "x", o "/x", g "s",
                                v s:"x", arrays empty, structures filled the same way)
  --hold N                      keep Notify replies until N are waiting, then send those N in
                                reverse order of arrival
  --hold-first N                keep the replies to the first N Notify calls until the daemon
                                receives SIGUSR1, then send them in order of arrival (later
                                calls are answered as usual meanwhile)
  --notify-error-first N        with --notify-error: only the first N Notify calls get the
                                error, later ones their id
  --retake-ms N                 every N ms, take the name back (replacing its owner) when
                                another instance has taken it
  --delay-ms N                  send each reply N ms after its call arrived
  --prompt N                    with --delay-ms: answer the first N calls at once
  --exit-after N                on the Nth Notify, exit with status 0 without replying
  --chaos SEED                  per call, drawn from a generator seeded with SEED: 1 in 8 fail
                                with org.freedesktop.DBus.Error.Failed "chaos", the others are
                                answered after 0-20 ms (so replies overtake each other)
  --record-file PATH            append the lines to PATH instead of stdout
  --console                     a short human-readable line per call instead of records
  --replace                     take the name over from the daemon that owns it (every
                                instance lets a later one take it over)
  --help                        this text
)";

namespace {

// Accepts only unsigned decimal digits that fill the whole text. "", "-1" and "12x" fail. A value
// above max fails too: "4294967296" with the u32 maximum is refused by from_chars as out of range.
bool parse_number(std::string_view text, std::uint64_t max, std::uint64_t& out) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size() &&
           out <= max;
}

ErrorReply parse_error_reply(std::string_view text) {
    // Error names never contain ':', so the first one separates the message.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return {std::string(text), std::nullopt};
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// Every comma-separated piece must be a number, so "1,,2" and "3," fail. Ids are appended, so
// giving the flag twice extends one list.
bool parse_ids(std::string_view text, std::vector<std::uint32_t>& ids) {
    for (;;) {
        const auto comma = text.find(',');
        std::uint64_t id = 0;
        if (!parse_number(text.substr(0, comma), std::numeric_limits<std::uint32_t>::max(), id)) {
            return false;
        }
        ids.push_back(static_cast<std::uint32_t>(id));
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

// The signature is split into complete types, and a malformed one makes split_signature throw. Any
// type containing 'h' is refused, nested ones such as "a{sh}" included.
bool valid_signature(std::string_view text) {
    try {
        for (const auto& type : test::split_signature(text)) {
            if (type.find('h') != std::string::npos) return false;
        }
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

}  // namespace

// Parsing stops at the first bad flag and reports only that one. The checks after the loop see the
// whole command line.
ParsedOptions parse_options(const std::vector<std::string_view>& args) {
    ParsedOptions parsed;
    Options& o = parsed.options;
    auto fail = [&](std::string message) {
        parsed.error = std::move(message);
        return parsed;
    };
    for (std::size_t at = 0; at < args.size(); ++at) {
        std::string_view flag = args[at];
        std::optional<std::string_view> inline_value;
        // Only arguments starting with "--" split, and only at their first '=', so
        // "--record-file=a=b" names the file "a=b".
        if (const auto equals = flag.find('='); flag.starts_with("--") && equals != flag.npos) {
            inline_value = flag.substr(equals + 1);
            flag = flag.substr(0, equals);
        }
        auto value = [&]() -> std::optional<std::string_view> {
            if (inline_value) return inline_value;
            // Taking the next argument advances at, so "--ids --console" reads "--console" as the
            // list and fails.
            if (at + 1 < args.size()) return args[++at];
            return std::nullopt;
        };
        // Bounded by unsigned, since the Options fields are unsigned; a value above that is
        // refused rather than truncated.
        auto count = [&](unsigned& out) {
            const auto text = value();
            std::uint64_t number = 0;
            if (!text || !parse_number(*text, std::numeric_limits<unsigned>::max(), number)) {
                return false;
            }
            out = static_cast<unsigned>(number);
            return true;
        };
        // The message names the flag without any inline value, for example "invalid value for
        // --hold".
        const std::string bad = "invalid value for " + std::string(flag);

        if (flag == "--help") {
            o.help = true;
        } else if (flag == "--console") {
            o.console = true;
        } else if (flag == "--replace") {
            o.replace = true;
        } else if (flag == "--close-reply-body") {
            // This sets the same field as --close-reply-signature, so whichever of the two comes
            // last wins.
            o.close_reply_signature = "u";
        } else if (flag == "--ids") {
            const auto text = value();
            if (!text || !parse_ids(*text, o.ids)) return fail(bad);
        } else if (flag == "--refuse-replaces-id") {
            const auto text = value();
            if (!text || !parse_ids(*text, o.refused_replaces_ids)) return fail(bad);
        } else if (flag == "--notify-error" || flag == "--close-error") {
            const auto text = value();
            // A leading colon would leave an empty error name, so it is refused; "Name:" is
            // accepted.
            if (!text || text->empty() || text->front() == ':') return fail(bad);
            (flag == "--notify-error" ? o.notify_error : o.close_error) = parse_error_reply(*text);
        } else if (flag == "--notify-reply-signature" || flag == "--close-reply-signature") {
            const auto text = value();
            if (!text || !valid_signature(*text)) return fail(bad);
            (flag == "--notify-reply-signature" ? o.notify_reply_signature
                                                : o.close_reply_signature) = std::string(*text);
        } else if (flag == "--hold") {
            // Zero is refused for --hold, --hold-first, --notify-error-first, --retake-ms and
            // --exit-after. For --delay-ms and --prompt, 0 is accepted and means off.
            if (!count(o.hold) || o.hold == 0) return fail(bad);
        } else if (flag == "--hold-first") {
            if (!count(o.hold_first) || o.hold_first == 0) return fail(bad);
        } else if (flag == "--notify-error-first") {
            if (!count(o.notify_error_first) || o.notify_error_first == 0) return fail(bad);
        } else if (flag == "--retake-ms") {
            if (!count(o.retake_ms) || o.retake_ms == 0) return fail(bad);
        } else if (flag == "--delay-ms") {
            if (!count(o.delay_ms)) return fail(bad);
        } else if (flag == "--prompt") {
            if (!count(o.prompt)) return fail(bad);
        } else if (flag == "--exit-after") {
            if (!count(o.exit_after) || o.exit_after == 0) return fail(bad);
        } else if (flag == "--chaos") {
            const auto text = value();
            std::uint64_t seed = 0;
            // The whole u64 range is allowed. Any seed, 0 included, turns chaos on, because only
            // has_value is tested.
            if (!text || !parse_number(*text, std::numeric_limits<std::uint64_t>::max(), seed)) {
                return fail(bad);
            }
            o.chaos_seed = seed;
        } else if (flag == "--record-file") {
            const auto text = value();
            if (!text || text->empty()) return fail(bad);
            o.record_file = std::string(*text);
        } else {
            // The full argument, with any =value, is quoted, so the user sees what they typed.
            return fail("unknown option " + std::string(args[at]));
        }
    }
    // The bools add up as integers, so naming any two of the four modes fails.
    if ((o.hold > 0) + (o.hold_first > 0) + (o.delay_ms > 0) + o.chaos_seed.has_value() > 1) {
        return fail("--hold, --hold-first, --delay-ms and --chaos exclude each other");
    }
    if (o.notify_error_first > 0 && !o.notify_error) {
        return fail("--notify-error-first needs --notify-error");
    }
    // --prompt counts calls only inside delay, which counts only while delay_ms is above zero;
    // without --delay-ms it would have no effect.
    if (o.prompt > 0 && o.delay_ms == 0) return fail("--prompt needs --delay-ms");
    // An error reply and a custom reply body cannot both answer the same call, so each pair is
    // refused.
    if (o.notify_error && o.notify_reply_signature) {
        return fail("--notify-error and --notify-reply-signature exclude each other");
    }
    if (o.close_error && o.close_reply_signature) {
        return fail("--close-error and --close-reply-signature exclude each other");
    }
    return parsed;
}

}  // namespace pellarin::fake_daemon
