// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "log/timestamp.hpp"

#include <array>
#include <string_view>

namespace pellarin::log {

namespace {

// Writes `value` as exactly `width` decimal digits; no allocation, unlike the stream or
// format facilities.
char* put_digits(char* at, long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + width;
}

}  // namespace

std::optional<timespec> wall_clock_now() {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
    return now;
}

namespace {

// "YYYY-MM-DDTHH:MM:SS" of one second. Lines come many to a second, and gmtime_r was half
// the cost of a timestamp, so each thread keeps the last second it wrote.
struct SecondText {
    time_t second = 0;
    bool valid = false;
    std::array<char, 19> text{};
};

bool fill_second(SecondText& out, time_t second) {
    std::tm utc{};
    if (gmtime_r(&second, &utc) == nullptr) return false;
    const long year = 1900L + utc.tm_year;
    if (year < 0 || year > 9999) return false;
    char* at = out.text.data();
    at = put_digits(at, year, 4);
    *at++ = '-';
    at = put_digits(at, utc.tm_mon + 1, 2);
    *at++ = '-';
    at = put_digits(at, utc.tm_mday, 2);
    *at++ = 'T';
    at = put_digits(at, utc.tm_hour, 2);
    *at++ = ':';
    at = put_digits(at, utc.tm_min, 2);
    *at++ = ':';
    put_digits(at, utc.tm_sec, 2);
    out.second = second;
    out.valid = true;
    return true;
}

}  // namespace

void append_timestamp(std::string& out, const std::optional<timespec>& when) {
    static constexpr std::string_view kUnknown = "<unknown time>";
    thread_local SecondText last;
    if (!when || when->tv_nsec < 0 || when->tv_nsec >= 1'000'000'000 ||
        (!(last.valid && last.second == when->tv_sec) && !fill_second(last, when->tv_sec))) {
        out += kUnknown;
        return;
    }
    std::array<char, 8> fraction{};
    char* at = fraction.data();
    *at++ = '.';
    at = put_digits(at, when->tv_nsec / 1000, 6);
    *at++ = 'Z';
    out.append(last.text.data(), last.text.size());
    out.append(fraction.data(), at);
}

}  // namespace pellarin::log
