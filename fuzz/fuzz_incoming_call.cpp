// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Fuzzes the decoding of incoming method calls: the signature rule, the wrapping structures
// and the argument readers, for every argument shape the dispatcher decodes, on bodies of any
// signature.
//
// The first byte picks how the call is made:
//   even  a body generated value by value (generated_body.hpp) and appended through sd-bus.
//         Every value is well formed, so a body the signature rule accepts must decode, and
//         the strings and dictionary read back must be the ones that were sent.
//   odd   a signature (length byte, bytes) and raw body bytes, framed as a method call and
//         parsed by sd-bus (bit 1 set: big-endian). Such bodies may be malformed; they only
//         have to be refused cleanly, and whatever is read must be valid UTF-8.
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bus/address.hpp"
#include "byte_reader.hpp"
#include "call_decoder.hpp"
#include "generated_body.hpp"
#include "text/utf8.hpp"
#include "wire_call.hpp"

namespace pellarin::fuzz {

namespace {

constexpr std::size_t kMaxWireBody = 64 * 1024;  // well below the socket buffer

[[noreturn]] void fail(const std::string& what, const std::string& signature) {
    std::fprintf(stderr, "fuzz_incoming_call: %s (body signature \"%s\")\n", what.c_str(),
                 signature.c_str());
    std::abort();
}

// sd-bus makes messages only for a bus that has been started; this one is started on one
// end of a socket pair and never sends anything.
sd_bus* message_factory() {
    static sd_bus* bus = [] {
        sd_bus* b = nullptr;
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0 || sd_bus_new(&b) < 0 ||
            sd_bus_set_fd(b, fds[0], fds[0]) < 0 || sd_bus_start(b) < 0)
            fail("cannot start the message factory bus", "");
        return b;
    }();
    return bus;
}

// The dictionary that read_variant_dict must produce for an a{sv} value: string values
// copied, every other value kept by its signature only, the last of duplicate keys winning.
bus::VariantDict expected_dict(const Value& dict) {
    bus::VariantDict out;
    for (const Value& entry : dict.items) {
        const Value& content = entry.items.at(1).items.at(0);
        bus::VariantValue value;
        value.signature = content.signature;
        if (content.signature == "s") value.value = content.text;
        out.insert_or_assign(entry.items.at(0).text, std::move(value));
    }
    return out;
}

void check_decoded(const Body& body, const MethodShape& shape, const DecodedArguments& decoded) {
    const std::string signature = body_signature(body);
    const auto plain = unwrap(body, decoded.wrapping);
    if (!plain) fail("accepted without the structures the rule stripped", signature);
    if (body_signature(*plain) != shape.expected.substr(1, shape.expected.size() - 2))
        fail("accepted a different argument list", signature);
    if (decoded.error < 0)
        fail("accepted well-formed body failed to decode: " + bus::errno_text(decoded.error),
             signature);
    for (std::size_t i = 0, s = 0; i < shape.reads.size(); ++i) {
        const Value& sent = plain->at(i);
        if (shape.reads[i] == 's' && decoded.strings.at(s++) != sent.text)
            fail("string argument read back differently", signature);
        if (shape.reads[i] != 'D') continue;
        const bus::VariantDict expected = expected_dict(sent);
        if (decoded.dict.size() != expected.size()) fail("dictionary keys differ", signature);
        for (const auto& [key, value] : expected) {
            const auto found = decoded.dict.find(key);
            if (found == decoded.dict.end()) fail("dictionary key missing", signature);
            if (found->second.signature != value.signature)
                fail("dictionary value has the wrong signature", signature);
            const std::string* text = found->second.as_string();
            const std::string* sent_text = value.as_string();
            if ((text == nullptr) != (sent_text == nullptr) || (text && *text != *sent_text))
                fail("dictionary value read back differently", signature);
        }
    }
}

void fuzz_generated(ByteReader& in) {
    const auto body = generate_body(in);
    if (!body) return;
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(
            message_factory(), &m, "org.freedesktop.impl.portal.desktop.pellarin",
            "/org/freedesktop/portal/desktop", "org.freedesktop.impl.portal.Notification",
            "AddNotification") < 0)
        fail("cannot make a method call", "");
    const bus::Message message(m);
    sd_bus_message_unref(m);
    // sd-bus refuses some bodies itself: invalid UTF-8 when a value is appended, a body
    // signature over 255 characters when the call is sealed. No bus delivers such a call.
    if (append_body(message.get(), *body) < 0 || sd_bus_message_seal(message.get(), 1, 0) < 0)
        return;
    for (const MethodShape& shape : kMethodShapes) {
        const DecodedArguments decoded = decode_arguments(message.get(), shape);
        if (decoded.accepted) check_decoded(*body, shape, decoded);
    }
}

void fuzz_wire(ByteReader& in, bool big_endian) {
    static WireReceiver receiver;
    const std::string signature = in.text();
    std::string_view body = in.rest();
    if (body.size() > kMaxWireBody) body = body.substr(0, kMaxWireBody);
    const bus::Message message = receiver.receive(frame_method_call(big_endian, signature, body));
    if (!message) return;
    for (const MethodShape& shape : kMethodShapes) {
        const DecodedArguments decoded = decode_arguments(message.get(), shape);
        if (!decoded.accepted || decoded.error < 0) continue;
        for (const std::string& text : decoded.strings)
            if (!text::is_valid_utf8(text)) fail("decoded a string that is not UTF-8", signature);
        for (const auto& [key, value] : decoded.dict) {
            const std::string* text = value.as_string();
            if (!text::is_valid_utf8(key) || (text && !text::is_valid_utf8(*text)))
                fail("decoded a dictionary text that is not UTF-8", signature);
        }
    }
}

}  // namespace

}  // namespace pellarin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pellarin::fuzz::ByteReader in(data, size);
    const std::uint8_t mode = in.byte();
    if (mode & 1)
        pellarin::fuzz::fuzz_wire(in, (mode & 2) != 0);
    else
        pellarin::fuzz::fuzz_generated(in);
    return 0;
}
