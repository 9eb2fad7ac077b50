// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "wire_call.hpp"

#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace pellarin::fuzz {

namespace {

// Builds a D-Bus message byte by byte in the chosen byte order. Alignment is measured from the
// start of the frame, which is where D-Bus alignment starts.
class Frame {
public:
    explicit Frame(bool big_endian) : big_endian_(big_endian) {}

    void byte(std::uint8_t b) { bytes_.push_back(static_cast<char>(b)); }
    void align(std::size_t n) {
        while (bytes_.size() % n != 0) byte(0);
    }
    void u32(std::uint32_t v) {
        align(4);
        bytes_.resize(bytes_.size() + 4);
        put_u32(bytes_.size() - 4, v);
    }
    // Writes at a fixed offset without growing the frame, so a length can be filled in after the
    // bytes it counts.
    void put_u32(std::size_t at, std::uint32_t v) {
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t shift = big_endian_ ? 8 * (3 - i) : 8 * i;
            bytes_[at + i] = static_cast<char>((v >> shift) & 0xFFu);
        }
    }
    // A header field (code, variant of a string-like type).
    void field(std::uint8_t code, char type, std::string_view text) {
        // Each header field is a struct (code byte, variant), so it starts on an 8-byte boundary;
        // the next three bytes are the variant's one-letter signature: length 1, the type code,
        // NUL.
        align(8);
        byte(code);
        byte(1);
        byte(static_cast<std::uint8_t>(type));
        byte(0);
        // A signature carries a one-byte length and other string types a u32 length; both end with
        // a NUL that their length does not count.
        if (type == 'g') {
            byte(static_cast<std::uint8_t>(text.size()));
        } else {
            u32(static_cast<std::uint32_t>(text.size()));
        }
        bytes_.append(text);
        byte(0);
    }
    std::string& bytes() { return bytes_; }

private:
    bool big_endian_;
    std::string bytes_;
};

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "wire receiver: %s\n", what);
    std::abort();
}

}  // namespace

std::string frame_method_call(bool big_endian, std::string_view signature, std::string_view body) {
    Frame f(big_endian);
    // 'B' marks big-endian and 'l' little-endian; every later u32 follows it through big_endian_.
    f.byte(big_endian ? 'B' : 'l');
    f.byte(1);  // method call
    f.byte(0);  // flags
    f.byte(1);  // protocol version
    f.u32(static_cast<std::uint32_t>(body.size()));
    f.u32(1);  // serial
    // The header-fields array length is written as zero here and patched once the fields exist; it
    // spans from fields_start to the end of the last field, so the padding added before the body
    // is not counted.
    const std::size_t fields_length_at = f.bytes().size();
    f.u32(0);
    const std::size_t fields_start = f.bytes().size();
    f.field(1, 'o', "/org/freedesktop/portal/desktop");
    f.field(2, 's', "org.freedesktop.impl.portal.Notification");
    f.field(3, 's', "AddNotification");
    // Cut to 255 characters because a 'g' length is a single byte.
    if (!signature.empty()) f.field(8, 'g', signature.substr(0, 255));
    f.put_u32(fields_length_at, static_cast<std::uint32_t>(f.bytes().size() - fields_start));
    // The body starts on an 8-byte boundary after the header.
    f.align(8);
    f.bytes().append(body);
    return std::move(f.bytes());
}

WireReceiver::~WireReceiver() {
    disconnect();
}

void WireReceiver::connect() {
    std::array<int, 2> fds{};
    // fds[0] goes to sd-bus as the receiving connection; fds[1] stays here for writing frames and
    // draining replies.
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) == 0, "socketpair");
    peer_ = fds[1];
    check(sd_bus_new(&bus_) >= 0, "sd_bus_new");
    check(sd_bus_set_fd(bus_, fds[0], fds[0]) >= 0, "sd_bus_set_fd");
    // ANONYMOUS without fd passing: the server side's whole answer is one "OK" line.
    check(sd_bus_set_anonymous(bus_, 1) >= 0, "sd_bus_set_anonymous");
    check(sd_bus_negotiate_fds(bus_, 0) >= 0, "sd_bus_negotiate_fds");
    check(sd_bus_start(bus_) >= 0, "sd_bus_start");
    constexpr std::string_view kOk = "OK 0123456789abcdef0123456789abcdef\r\n";
    check(write(peer_, kOk.data(), kOk.size()) == static_cast<ssize_t>(kOk.size()), "write OK");
    // Each sd_bus_process step reads the OK line and moves the handshake on; 16 rounds bound the
    // loop if it never becomes ready.
    for (int i = 0; i < 16 && sd_bus_is_ready(bus_) <= 0; ++i)
        check(sd_bus_process(bus_, nullptr) >= 0, "authentication");
    check(sd_bus_is_ready(bus_) > 0, "connection not running after authentication");
    // Discards what the client side wrote during authentication, so later drains only see output
    // from frames.
    drain_peer();
}

void WireReceiver::disconnect() {
    // sd_bus_flush_close_unref returns null, so bus_ is null afterwards and the next receive
    // connects again.
    bus_ = sd_bus_flush_close_unref(bus_);
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
}

void WireReceiver::drain_peer() {
    std::array<char, 4096> sink{};
    // MSG_DONTWAIT makes recv return 0 or -1 once nothing is queued, which ends the loop.
    while (recv(peer_, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
    }
}

bus::Message WireReceiver::receive(std::string_view frame) {
    if (bus_ == nullptr) connect();
    // Callers keep frames far below the socket buffer, so this never blocks.
    check(write(peer_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()),
          "write frame");
    bus::Message out;
    // Stops at the first message handed over, when sd-bus reports nothing more to do (r == 0), or
    // after 16 rounds.
    for (int i = 0; i < 16; ++i) {
        sd_bus_message* m = nullptr;
        const int r = sd_bus_process(bus_, &m);
        if (m != nullptr) {
            out = bus::Message(m);
            // Drops the reference sd_bus_process handed over.
            sd_bus_message_unref(m);
            break;
        }
        if (r < 0) {
            // A negative result means sd-bus gave up on the connection; it is torn down and an
            // empty Message returned.
            disconnect();
            return out;
        }
        if (r == 0) break;
    }
    // Keeps the peer's receive buffer from filling across many frames.
    drain_peer();
    return out;
}

}  // namespace pellarin::fuzz
