// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "log/filter.hpp"
#include "log/format.hpp"
#include "log/notice.hpp"
#include "log/output.hpp"
#include "log/timestamp.hpp"

namespace pellarin::log {

std::atomic<Level> g_max_level{Level::Off};

namespace {

// Installed once and never freed: threads may still log while the process exits.
std::atomic<const Filter*> g_filter{nullptr};
std::atomic<bool> g_colour{false};
std::atomic<bool> g_installed{false};

// The per-thread line buffer keeps this much from one event to the next; a longer line (a huge
// id from a peer) gives its memory back once written.
constexpr std::size_t kKeptLineCapacity = std::size_t{64} * 1024;

// The line being formatted on this thread.
thread_local std::string t_line;

[[noreturn]] void abort_setup(std::string_view message) {
    std::string report = "pellarin: fatal error: ";
    report += message;
    report += '\n';
    std::fflush(nullptr);
    // Standard error is the last place to report to: when it takes nothing, or fails part
    // way, the exit status alone tells that set-up failed.
    std::string_view rest = report;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written > 0) {
            rest.remove_prefix(static_cast<std::size_t>(written));
        } else if (written == 0 || errno != EINTR) {
            break;
        }
    }
    std::_Exit(101);
}

}  // namespace

bool Callsite::enabled() {
    const std::uint8_t verdict = verdict_.load(std::memory_order_relaxed);
    if (verdict != kUnknown) return verdict == kEnabled;
    const Filter* filter = g_filter.load(std::memory_order_acquire);
    // Before set-up nothing is written, and nothing is cached so the site is judged later.
    if (filter == nullptr) return false;
    const bool enabled = filter->enabled(target_, level_);
    verdict_.store(enabled ? kEnabled : kDisabled, std::memory_order_relaxed);
    return enabled;
}

void emit(const Callsite& site, std::string_view message, std::initializer_list<Field> fields) {
    if (g_filter.load(std::memory_order_acquire) == nullptr) return;
    std::string& line = t_line;
    line.clear();
    const Event event{site.level(), site.target(), message, {fields.begin(), fields.size()}};
    format_line(line, event, wall_clock_now(), g_colour.load(std::memory_order_relaxed));
    write_to_stdout(line);
    if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
}

void drop_unformatted_line() noexcept {
    std::string().swap(t_line);
    try {
        report_failed_write(ENOMEM);
    } catch (const std::bad_alloc&) {
        // Not even the notice fits: the line goes unmentioned.
    }
}

void setup_from_environment() {
    if (g_installed.exchange(true))
        abort_setup(
            "Unable to install global subscriber: a global subscriber is already installed");
    g_colour.store(colour_from_env_value(std::getenv("NO_COLOR")), std::memory_order_relaxed);
    const Filter* filter = new Filter(filter_from_env_value(std::getenv("PELLARIN_LOG")));
    g_filter.store(filter, std::memory_order_release);
    // Last, so a site that passes the level check finds the filter installed.
    g_max_level.store(filter->max_level(), std::memory_order_release);
}

}  // namespace pellarin::log
