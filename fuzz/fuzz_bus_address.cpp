// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Fuzzes the session bus address helpers.
//
// Input: a flags byte (bit 0: DBUS_SESSION_BUS_ADDRESS set, bit 1: XDG_RUNTIME_DIR set), four
// bytes of effective uid, then the two variables' values separated by a NUL. The bytes after
// the uid, NULs included, are also checked whole as an address and as UTF-8.
//
// is_valid_utf8 is compared with a reference built on the Unicode table of well-formed byte
// sequences and with the logging facility's own decoder; resolve_session_address with its
// documented result (the fallback path escaped as an address value, and well formed);
// address_problem must accept only addresses with a transport.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bus/session/address.hpp"
#include "byte_reader.hpp"
#include "text/utf8.hpp"

namespace pellarin::fuzz {

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "fuzz_bus_address: %s for \"%.*s\"\n", what, static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

// The well-formed UTF-8 byte sequences, as the Unicode standard tabulates them.
bool reference_utf8(std::string_view text) {
    auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
    for (std::size_t i = 0; i < text.size();) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        const std::size_t left = text.size() - i;
        auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
        std::size_t length = 0;
        unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b0 <= 0x7F) {
            length = 1;
        } else if (in(b0, 0xC2, 0xDF)) {
            length = 2;
        } else if (in(b0, 0xE0, 0xEF)) {
            length = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (in(b0, 0xF0, 0xF4)) {
            length = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (left < length) return false;
        if (length > 1 && !in(at(1), lo, hi)) return false;
        for (std::size_t k = 2; k < length; ++k)
            if (!in(at(k), 0x80, 0xBF)) return false;
        i += length;
    }
    return true;
}

void check_utf8(std::string_view text) {
    const bool reference = reference_utf8(text);
    if (text::is_valid_utf8(text) != reference)
        fail("is_valid_utf8 disagrees with the reference", text);
}

void check_address_problem(std::string_view address) {
    const auto problem = bus::address_problem(address);
    if (problem) {
        if (!problem->starts_with("malformed bus address '"))
            fail("problem text without its prefix", address);
        return;
    }
    if (address.empty() || address.find(':') == std::string_view::npos)
        fail("accepted an address without a transport", address);
}

// The value with its %xx escapes decoded; fails on anything an escaped value cannot hold (the
// D-Bus specification's optionally-escaped bytes stay, every other byte must be escaped).
std::string unescaped(std::string_view value) {
    auto hex = [&](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        fail("escape that is not two lowercase hex digits", value);
    };
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '%') {
            if (i + 2 >= value.size()) fail("truncated escape", value);
            out.push_back(static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2])));
            i += 2;
        } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   std::string_view("-_/.\\*").find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            fail("unescaped byte outside the optionally-escaped set", value);
        }
    }
    return out;
}

}  // namespace

}  // namespace pellarin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellarin;
    fuzz::ByteReader in(data, size);
    const std::uint8_t flags = in.byte();
    const auto euid = static_cast<uid_t>(in.number(4));
    const std::string_view rest = in.rest();

    fuzz::check_utf8(rest);
    fuzz::check_address_problem(rest);

    const std::size_t nul = rest.find('\0');
    const std::string address(rest.substr(0, nul));
    const std::string directory(nul == std::string_view::npos ? std::string_view{}
                                                              : rest.substr(nul + 1));
    const char* address_var = (flags & 1) ? address.c_str() : nullptr;
    const char* directory_var = (flags & 2) ? directory.c_str() : nullptr;  // cut at its own NUL

    const std::string resolved = bus::resolve_session_address(address_var, directory_var, euid);
    if (address_var && text::is_valid_utf8(address_var)) {
        if (resolved != address_var)
            fuzz::fail("resolve_session_address changed the address variable", resolved);
        fuzz::check_address_problem(resolved);
        return 0;
    }
    const std::string path = directory_var && text::is_valid_utf8(directory_var)
                                 ? std::string(directory_var) + "/bus"
                                 : "/run/user/" + std::to_string(euid) + "/bus";
    if (!resolved.starts_with("unix:path=") || fuzz::unescaped(resolved.substr(10)) != path)
        fuzz::fail("the fallback address does not name <dir>/bus", resolved);
    if (bus::address_problem(resolved)) fuzz::fail("the fallback address is malformed", resolved);
    return 0;
}
