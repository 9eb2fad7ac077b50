// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The logging facility: one line per event on standard output, filtered by PELLARIN_LOG.
//
// Emit with the PELLARIN_<LEVEL> macros. A disabled event costs one comparison against the
// process-wide maximum level and, past that, one cached per-callsite verdict; field
// expressions are evaluated only when the event is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string_view>

#include "log/event.hpp"

namespace pellarin::log {

// The most verbose level any directive of the installed filter enables (Off before set-up).
extern std::atomic<Level> g_max_level;

inline bool below_max(Level level) {
    return level <= g_max_level.load(std::memory_order_relaxed);
}

// One emitting site. Its verdict is computed against the installed filter the first time
// the site is reached and cached from then on.
class Callsite {
public:
    constexpr Callsite(Level level, std::string_view target) : level_(level), target_(target) {}
    bool enabled();
    Level level() const { return level_; }
    std::string_view target() const { return target_; }

private:
    enum : std::uint8_t { kUnknown, kEnabled, kDisabled };
    Level level_;
    std::string_view target_;
    std::atomic<std::uint8_t> verdict_{kUnknown};
};

// Formats the event into this thread's buffer and hands the line to the output (output.hpp).
void emit(const Callsite& site, std::string_view message, std::initializer_list<Field> fields);

// For a line that memory ran out for: gives back the line buffer and writes the notice of a
// dropped line (unless that cannot be written either).
void drop_unformatted_line() noexcept;

// Reads NO_COLOR and PELLARIN_LOG and installs the process-wide filter and formatter.
// A second call is fatal: "Unable to install global subscriber", exit status 101.
void setup_from_environment();

}  // namespace pellarin::log

// Memory can run out while the fields are evaluated or the line is formatted: the line is then
// dropped with the usual notice, and the caller goes on.
#define PELLARIN_LOG_EVENT(LEVEL, TARGET, MESSAGE, ...)                                \
    do {                                                                               \
        if (::pellarin::log::below_max(LEVEL)) {                                       \
            static ::pellarin::log::Callsite pellarin_callsite_{LEVEL, TARGET};        \
            if (pellarin_callsite_.enabled()) {                                        \
                try {                                                                  \
                    ::pellarin::log::emit(pellarin_callsite_, MESSAGE, {__VA_ARGS__}); \
                } catch (const std::bad_alloc&) {                                      \
                    ::pellarin::log::drop_unformatted_line();                          \
                }                                                                      \
            }                                                                          \
        }                                                                              \
    } while (0)

#define PELLARIN_ERROR(TARGET, ...) \
    PELLARIN_LOG_EVENT(::pellarin::log::Level::Error, TARGET, __VA_ARGS__)
#define PELLARIN_WARN(TARGET, ...) \
    PELLARIN_LOG_EVENT(::pellarin::log::Level::Warn, TARGET, __VA_ARGS__)
#define PELLARIN_INFO(TARGET, ...) \
    PELLARIN_LOG_EVENT(::pellarin::log::Level::Info, TARGET, __VA_ARGS__)
#define PELLARIN_DEBUG(TARGET, ...) \
    PELLARIN_LOG_EVENT(::pellarin::log::Level::Debug, TARGET, __VA_ARGS__)
#define PELLARIN_TRACE(TARGET, ...) \
    PELLARIN_LOG_EVENT(::pellarin::log::Level::Trace, TARGET, __VA_ARGS__)
