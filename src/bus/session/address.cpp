// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/session/address.hpp"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "text/utf8.hpp"

namespace pellarin::bus {

namespace {

// A variable that is unset or not valid text counts as unset.
std::optional<std::string_view> usable(const char* value) {
    // Both an unset variable and one that is not valid UTF-8 yield nullopt, so the caller falls
    // back as if it were unset.
    if (value == nullptr) return std::nullopt;
    const std::string_view text(value);
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Always yields at least one part and keeps empty ones: "" gives one empty part, and "a;;b" gives
// "a", "", "b".
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::string quoted(std::string_view text) {
    std::string out = "'";
    out.append(text);
    out.push_back('\'');
    return out;
}

struct Pair {
    std::string_view key;
    std::string_view value;  // as written, still escaped
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Setting bit 0x20 folds 'A'..'F' onto 'a'..'f', so both cases map to 10..15; only valid hex
    // digits reach here.
    return (c | 0x20) - 'a' + 10;
}

// A value with its %xx escapes decoded (they were checked already).
std::string unescaped(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%') {
            // Reads i + 1 and i + 2 without bounds checks, relying on entry_problem having
            // verified that every '%' is followed by two hex digits; "%41" yields 4 * 16 + 1 = 65,
            // 'A'.
            out.push_back(
                static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
            i += 2;
        } else {
            out.push_back(value[i]);
        }
    }
    return out;
}

const Pair* find(const std::vector<Pair>& pairs, std::string_view key) {
    for (const Pair& pair : pairs)
        if (pair.key == key) return &pair;
    return nullptr;
}

// Keys that say where a unix socket is; a client needs exactly one, and only the first two
// name a socket to connect to (the others are for a server choosing where to listen).
constexpr std::string_view kUnixLocations[] = {"path", "abstract", "dir", "tmpdir", "runtime"};

std::optional<std::string> unix_problem(const std::vector<Pair>& pairs) {
    const Pair* location = nullptr;
    // Keys are visited in kUnixLocations order and the first one present becomes the location, so
    // 'path' with 'dir' reports "the keys 'path' and 'dir' exclude each other" whatever their
    // order in the entry.
    for (const std::string_view key : kUnixLocations) {
        const Pair* pair = find(pairs, key);
        if (pair == nullptr) continue;
        if (location != nullptr)
            return "the keys " + quoted(location->key) + " and " + quoted(key) +
                   " exclude each other";
        location = pair;
    }
    if (location == nullptr) return "the unix transport needs 'path' or 'abstract'";
    // A single 'dir', 'tmpdir' or 'runtime' is well formed but names no socket to connect to.
    if (location->key != "path" && location->key != "abstract")
        return "the key " + quoted(location->key) +
               " is for listening; connecting needs 'path' or 'abstract'";
    return std::nullopt;
}

std::optional<std::string> tcp_problem(std::string_view transport, const std::vector<Pair>& pairs) {
    for (const std::string_view key : {"host", "port"})
        if (find(pairs, key) == nullptr)
            return "the " + std::string(transport) + " transport needs " + quoted(key);
    // The port is unescaped before checking, so "%38%30" is read as "80".
    const std::string port = unescaped(find(pairs, "port")->value);
    // The five-digit cap keeps stoul within range and rejects "123456" before conversion; "0" and
    // "65536" pass it but fail the range test.
    const bool digits = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(port) == 0 || std::stoul(port) > 65535)
        return "the port " + quoted(port) + " is not a number from 1 to 65535";
    // The family key is optional; when present, its unescaped value must be exactly ipv4 or ipv6.
    if (const Pair* family = find(pairs, "family")) {
        const std::string name = unescaped(family->value);
        if (name != "ipv4" && name != "ipv6")
            return "the family " + quoted(name) + " is neither 'ipv4' nor 'ipv6'";
    }
    if (transport == "nonce-tcp" && find(pairs, "noncefile") == nullptr)
        return "the nonce-tcp transport needs 'noncefile'";
    return std::nullopt;
}

// The keys each transport of the D-Bus specification needs to connect, and the keys that
// exclude each other. Transports it does not define are left to the connection to judge.
std::optional<std::string> transport_problem(std::string_view transport,
                                             const std::vector<Pair>& pairs) {
    if (transport == "unix") return unix_problem(pairs);
    if (transport == "tcp" || transport == "nonce-tcp") return tcp_problem(transport, pairs);
    if (transport == "unixexec" && find(pairs, "path") == nullptr)
        return "the unixexec transport needs 'path'";
    if (transport == "launchd" && find(pairs, "env") == nullptr)
        return "the launchd transport needs 'env'";
    return std::nullopt;
}

// The problem with one "transport:key=value,..." entry, or nothing.
std::optional<std::string> entry_problem(std::string_view entry) {
    if (entry.empty()) return "empty entry between ';' separators";

    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos) return "missing ':' after the transport name";
    if (colon == 0) return "empty transport name before ':'";

    std::string_view pairs = entry.substr(colon + 1);
    // An entry with nothing after ':' is still judged by its transport: "unix:" fails for lack of
    // a location, while an unknown transport passes.
    if (pairs.empty()) return transport_problem(entry.substr(0, colon), {});
    // libdbus and sd-bus both accept one trailing ',' after the last pair.
    if (pairs.back() == ',') pairs.remove_suffix(1);

    std::vector<Pair> keys;
    // Only one trailing comma is dropped: "a=b,," still splits into "a=b" and an empty pair, which
    // is refused.
    for (const std::string_view pair : split(pairs, ',')) {
        if (pair.empty()) return "empty key=value pair";
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) return "missing '=' in " + quoted(pair);
        const std::string_view key = pair.substr(0, equals);
        if (key.empty()) return "empty key in " + quoted(pair);
        for (const Pair& seen : keys) {
            if (seen.key == key) return "key " + quoted(key) + " given more than once";
        }

        const std::string_view value = pair.substr(equals + 1);
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] != '%') continue;
            // Each '%' must be followed by two hex digits within the value: "%4" at the end fails
            // because i + 2 reaches the size, and a valid escape is skipped whole by i += 2.
            if (i + 2 >= value.size() || !is_hex_digit(value[i + 1]) ||
                !is_hex_digit(value[i + 2])) {
                return "'%' not followed by two hex digits in the value of " + quoted(key);
            }
            i += 2;
        }
        // Values are kept escaped; unescaped() decodes them only where a transport check needs the
        // text.
        keys.push_back({key, value});
    }
    return transport_problem(entry.substr(0, colon), keys);
}

}  // namespace

std::string resolve_session_address(const char* session_bus_address, const char* xdg_runtime_dir,
                                    uid_t euid) {
    // A usable DBUS_SESSION_BUS_ADDRESS is returned as is; otherwise the socket is
    // XDG_RUNTIME_DIR/bus, or /run/user/<euid>/bus, escaped into a unix:path address, so euid 1000
    // gives "unix:path=/run/user/1000/bus".
    if (const auto address = usable(session_bus_address)) return std::string(*address);
    const auto directory = usable(xdg_runtime_dir);
    return "unix:path=" + escape_address_value(directory
                                                   ? std::string(*directory) + "/bus"
                                                   : "/run/user/" + std::to_string(euid) + "/bus");
}

std::string escape_address_value(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    // Letters, digits and -_/.\* pass through; every other byte becomes %xx in lowercase hex, so a
    // space becomes "%20" and byte 0xC3 becomes "%c3".
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                           (c >= 'A' && c <= 'Z') ||
                           std::string_view("-_/.\\*").find(c) != std::string_view::npos;
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xf]);
        }
    }
    return out;
}

std::string session_address_from_environment() {
    return resolve_session_address(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                                   std::getenv("XDG_RUNTIME_DIR"), ::geteuid());
}

std::optional<std::string> address_problem(std::string_view address) {
    const std::string prefix = "malformed bus address " + quoted(address) + ": ";
    // Checked first because entries.back() below needs at least one character.
    if (address.empty()) return prefix + "the address is empty";

    // Like libdbus, a single ';' at the very end closes the list rather than opening an
    // empty entry; any other empty entry is a mistake.
    std::string_view entries = address;
    if (entries.back() == ';') entries.remove_suffix(1);

    // Because only one ';' is dropped, "unix:path=/x;;" leaves an empty last entry, and ";" alone
    // becomes one empty entry; both are reported as empty entries.
    const std::vector<std::string_view> parts = split(entries, ';');
    for (const std::string_view entry : parts) {
        if (auto problem = entry_problem(entry)) {
            // The entry is named only when there are several to tell apart and it has text to
            // quote; the first problem found ends the check.
            if (parts.size() > 1 && !entry.empty()) problem->append(" in entry " + quoted(entry));
            return prefix + *problem;
        }
    }
    return std::nullopt;
}

}  // namespace pellarin::bus
