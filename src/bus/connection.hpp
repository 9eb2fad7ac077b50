// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Owning handles over sd-bus objects and the value types the rest of the service speaks.
// Nothing outside src/bus/ sees an sd-bus type other than through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "bus/handle.hpp"

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace pellarin::bus {

// Log target of the bus layer's own debug events.
inline constexpr std::string_view kLogTarget = "sd_bus";

// A shared reference to one bus connection; copies share it.
class Connection {
public:
    Connection() = default;
    explicit Connection(sd_bus* bus);  // takes a new reference
    Connection(sd_bus* bus, Adopt);    // takes over the caller's reference
    Connection(const Connection& other);
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection other) noexcept;
    ~Connection();

    sd_bus* get() const { return bus_; }
    explicit operator bool() const { return bus_ != nullptr; }

    // Flushes what is queued and closes the connection for every holder; this handle is
    // empty afterwards.
    void close();

private:
    sd_bus* bus_ = nullptr;
};

// A reference to one message; move-only.
class Message {
public:
    Message() = default;
    explicit Message(sd_bus_message* message);  // takes a new reference
    Message(sd_bus_message* message, Adopt);    // takes over the caller's reference
    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message();

    sd_bus_message* get() const { return message_; }
    explicit operator bool() const { return message_ != nullptr; }

private:
    sd_bus_message* message_ = nullptr;
};

// A variant value as the service keeps it: the contained type's signature and, for the
// types the service uses (strings and bytes), the value itself. Other values are skipped
// when read, so an odd peer can send anything without breaking the reader.
struct VariantValue {
    std::string signature;
    std::variant<std::monostate, std::string, std::uint8_t> value;

    static VariantValue string(std::string text) { return {"s", std::move(text)}; }
    static VariantValue byte(std::uint8_t b) { return {"y", b}; }
    const std::string* as_string() const { return std::get_if<std::string>(&value); }
};

// Hashes like std::hash<std::string> (so a dictionary iterates in the same order) and looks
// keys up by view, without building a std::string.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
        return std::hash<std::string_view>{}(key);
    }
};

// An a{sv} dictionary. A key sent twice is kept once, with its last value.
using VariantDict = std::unordered_map<std::string, VariantValue, KeyHash, std::equal_to<>>;

// One entry of an a{sv} dictionary that is written and not kept.
struct VariantEntry {
    std::string_view key;
    VariantValue value;
};

// The human-readable text of a negative errno; the one place errno becomes text.
std::string errno_text(int negative_errno);

}  // namespace pellarin::bus
