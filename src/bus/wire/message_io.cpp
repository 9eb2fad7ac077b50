// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/wire/message_io.hpp"

#include <cerrno>
#include <cstring>

namespace pellarin::bus {

int append_string(sd_bus_message* m, std::string_view text) {
    // Strings may carry no NUL; the bus would refuse the message anyway.
    if (text.find('\0') != std::string_view::npos) return -EINVAL;
    char* space = nullptr;
    int r = sd_bus_message_append_string_space(m, text.size(), &space);
    if (r < 0) return r;
    std::memcpy(space, text.data(), text.size());
    return 0;
}

int append_string_array(sd_bus_message* m, const std::vector<std::string>& texts) {
    int r = sd_bus_message_open_container(m, 'a', "s");
    for (std::size_t i = 0; r >= 0 && i < texts.size(); ++i) r = append_string(m, texts[i]);
    return r < 0 ? r : sd_bus_message_close_container(m);
}

namespace {
int append_variant(sd_bus_message* m, const VariantValue& value) {
    if (const auto* text = value.as_string()) {
        int r = sd_bus_message_open_container(m, 'v', "s");
        if (r >= 0) r = append_string(m, *text);
        return r < 0 ? r : sd_bus_message_close_container(m);
    }
    if (const auto* byte = std::get_if<std::uint8_t>(&value.value)) {
        // Not sd_bus_message_append(m, "v", "y", ...): its format parser cost ~600 instructions.
        int r = sd_bus_message_open_container(m, 'v', "y");
        if (r >= 0) r = sd_bus_message_append_basic(m, 'y', byte);
        return r < 0 ? r : sd_bus_message_close_container(m);
    }
    return -EINVAL;
}
}  // namespace

int append_variant_dict(sd_bus_message* m, std::span<const VariantEntry> entries) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (std::size_t i = 0; r >= 0 && i < entries.size(); ++i) {
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = append_string(m, entries[i].key);
        if (r >= 0) r = append_variant(m, entries[i].value);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
}

int read_string(sd_bus_message* m, std::string_view& out) {
    const char* text = nullptr;
    int r = sd_bus_message_read_basic(m, 's', &text);
    if (r == 0) return -ENXIO;  // at the end: fewer arguments than the signature said
    if (r < 0) return r;
    out = text;
    return 0;
}

int read_string(sd_bus_message* m, std::string& out) {
    std::string_view text;
    int r = read_string(m, text);
    if (r >= 0) out.assign(text);
    return r;
}

namespace {

// Enters a container, taking "no such container here" (0) as an error like any other.
int enter(sd_bus_message* m, char type, const char* contents) {
    const int r = sd_bus_message_enter_container(m, type, contents);
    return r == 0 ? -ENXIO : r;
}

// The first string of the `as` array at the read position ("" when it is empty); the others
// are skipped, so a long array costs no copies.
int read_first_string(sd_bus_message* m, std::string& first) {
    int r = enter(m, 'a', "s");
    if (r >= 0 && (r = sd_bus_message_at_end(m, 0)) == 0) r = read_string(m, first);
    while (r >= 0 && (r = sd_bus_message_at_end(m, 0)) == 0) r = sd_bus_message_skip(m, "s");
    return r < 0 ? r : sd_bus_message_exit_container(m);
}

// The `(sv)` in the variant at the read position: its tag and, when its value holds a string
// array, that array's first string; any other value leaves `out` holding the signature alone.
int read_tagged_variant(sd_bus_message* m, VariantValue& out) {
    int r = enter(m, 'v', "(sv)");
    if (r >= 0) r = enter(m, 'r', "sv");
    std::string_view tag;
    if (r >= 0) r = read_string(m, tag);
    if (r < 0) return r;
    // Entering as "as" checks the type; -ENXIO means another type and nothing consumed.
    r = sd_bus_message_enter_container(m, 'v', "as");
    if (r > 0) {
        std::string first;
        if ((r = read_first_string(m, first)) < 0) return r;
        out.value = TaggedStrings{std::string(tag), std::move(first)};
        r = sd_bus_message_exit_container(m);
    } else if (r == -ENXIO) {
        r = sd_bus_message_skip(m, "v");
    } else if (r == 0) {
        r = -ENXIO;
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);     // the structure
    return r < 0 ? r : sd_bus_message_exit_container(m);  // the variant
}

// A variant that does not hold a string: kept by its signature, with its value for the one
// other shape the service reads.
int read_other_variant(sd_bus_message* m, VariantValue& out) {
    char type = 0;
    const char* contents = nullptr;
    const int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0) return r;
    out.signature = contents ? contents : "";
    if (out.signature == "(sv)") return read_tagged_variant(m, out);
    return sd_bus_message_skip(m, "v");
}

}  // namespace

int read_variant_dict(sd_bus_message* m, VariantDict& out) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r <= 0) return r < 0 ? r : -ENXIO;
    // Asking whether the array has ended is cheaper than a last, failing enter_container.
    while ((r = sd_bus_message_at_end(m, 0)) == 0) {
        if ((r = sd_bus_message_enter_container(m, 'e', "sv")) <= 0) return r < 0 ? r : -ENXIO;
        std::string_view key;
        if ((r = read_string(m, key)) < 0) return r;
        VariantValue value;
        // Most values are strings: entering the variant as "s" checks its type, and only when
        // that fails (-ENXIO, nothing consumed) does a peek learn the other type. Peeking every
        // entry cost about 4 % of an AddNotification's instructions (scripts/bench, callgrind).
        r = sd_bus_message_enter_container(m, 'v', "s");
        if (r > 0) {
            std::string_view text;
            if ((r = read_string(m, text)) < 0) return r;
            value = VariantValue::string(std::string(text));
            if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        } else if (r == -ENXIO) {
            if ((r = read_other_variant(m, value)) < 0) return r;
        } else {
            return r < 0 ? r : -ENXIO;
        }
        out.insert_or_assign(std::string(key), std::move(value));
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int enter_wrapping_structs(sd_bus_message* m, std::string_view body, std::string_view plain) {
    for (std::size_t levels = (body.size() - plain.size()) / 2; levels > 0; --levels) {
        int r = sd_bus_message_enter_container(m, 'r', nullptr);
        if (r <= 0) return r < 0 ? r : -ENXIO;
    }
    return 0;
}

std::string error_description(const sd_bus_error* error) {
    std::string text = error->name ? error->name : "";
    text += ": ";
    text += error->message ? error->message : "no details";
    return text;
}

}  // namespace pellarin::bus
