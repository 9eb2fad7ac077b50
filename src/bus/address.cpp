// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/address.hpp"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "text/utf8.hpp"

namespace pellarin::bus {

namespace {

// A variable that is unset or not valid text counts as unset.
std::optional<std::string_view> usable(const char* value) {
    // A null pointer or text that is not valid UTF-8 both count as unset.
    if (value == nullptr) return std::nullopt;
    const std::string_view text(value);
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Empty parts are kept: "a,,b" gives "a", "", "b", and "" gives one empty part, which lets callers
// report empty entries and pairs; substr clamps the npos length of the last part.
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

// No escaping: the text goes between the quotes as it is.
std::string quoted(std::string_view text) {
    std::string out = "'";
    out.append(text);
    out.push_back('\'');
    return out;
}

// The problem with one "transport:key=value,..." entry, or nothing.
std::optional<std::string> entry_problem(std::string_view entry) {
    if (entry.empty()) return "empty entry between ';' separators";

    // The first ':' ends the transport name, so "unix:path=/a:b" has transport "unix" and pairs
    // "path=/a:b".
    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos) return "missing ':' after the transport name";
    if (colon == 0) return "empty transport name before ':'";

    std::string_view pairs = entry.substr(colon + 1);
    if (pairs.empty()) return std::nullopt;  // a transport without keys, e.g. "autolaunch:"
    // libdbus and sd-bus both accept one trailing ',' after the last pair.
    if (pairs.back() == ',') pairs.remove_suffix(1);

    std::vector<std::string_view> keys;
    for (const std::string_view pair : split(pairs, ',')) {
        if (pair.empty()) return "empty key=value pair";
        // The first '=' splits key from value, so a value may itself hold '='.
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) return "missing '=' in " + quoted(pair);
        const std::string_view key = pair.substr(0, equals);
        if (key.empty()) return "empty key in " + quoted(pair);
        // A linear search over the keys seen so far in this entry; "path=/a,path=/b" fails on the
        // second "path".
        for (const std::string_view seen : keys) {
            if (seen == key) return "key " + quoted(key) + " given more than once";
        }
        keys.push_back(key);

        const std::string_view value = pair.substr(equals + 1);
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] != '%') continue;
            // Needs two characters after '%': in "a%4" (size 3) i is 1 and 3 >= 3 fails, while in
            // "%41" i is 0 and 2 < 3 passes.
            if (i + 2 >= value.size() || !is_hex_digit(value[i + 1]) ||
                !is_hex_digit(value[i + 2])) {
                return "'%' not followed by two hex digits in the value of " + quoted(key);
            }
            // Skips the two hex digits just checked.
            i += 2;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string resolve_session_address(const char* session_bus_address, const char* xdg_runtime_dir,
                                    uid_t euid) {
    // A usable DBUS_SESSION_BUS_ADDRESS is returned as it is, unchecked. Otherwise XDG_RUNTIME_DIR
    // is used, or else /run/user/<euid>; with euid 1000 that gives "unix:path=/run/user/1000/bus".
    // The directory is not escaped.
    if (const auto address = usable(session_bus_address)) return std::string(*address);
    std::string address = "unix:path=";
    if (const auto directory = usable(xdg_runtime_dir)) {
        address.append(*directory);
    } else {
        address.append("/run/user/");
        address.append(std::to_string(euid));
    }
    address.append("/bus");
    return address;
}

std::string session_address_from_environment() {
    return resolve_session_address(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                                   std::getenv("XDG_RUNTIME_DIR"), ::geteuid());
}

std::optional<std::string> address_problem(std::string_view address) {
    const std::string prefix = "malformed bus address " + quoted(address) + ": ";
    // Checked first because back() below needs a non-empty view.
    if (address.empty()) return prefix + "the address is empty";

    // Like libdbus, a single ';' at the very end closes the list rather than opening an
    // empty entry; any other empty entry is a mistake.
    std::string_view entries = address;
    // "unix:path=/a;" is one entry, but "unix:path=/a;;" splits into "unix:path=/a" and "" and
    // fails as an empty entry.
    if (entries.back() == ';') entries.remove_suffix(1);

    const std::vector<std::string_view> parts = split(entries, ';');
    for (const std::string_view entry : parts) {
        if (auto problem = entry_problem(entry)) {
            // The entry is named only when there is more than one to choose from and it has text
            // to quote; only the first problem found is reported.
            if (parts.size() > 1 && !entry.empty()) problem->append(" in entry " + quoted(entry));
            return prefix + *problem;
        }
    }
    return std::nullopt;
}

}  // namespace pellarin::bus
