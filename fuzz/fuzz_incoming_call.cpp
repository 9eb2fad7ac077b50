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

#include "bus/session/address.hpp"
#include "bus/wire/call_arguments.hpp"
#include "bus/wire/signature.hpp"
#include "byte_reader.hpp"
#include "generated_body.hpp"
#include "text/utf8.hpp"
#include "wire_call.hpp"

namespace pellarin::fuzz {

namespace {

// Every in-signature the service's methods declare: AddNotification; RemoveNotification and
// Properties.Get; Properties.Set (its value is never read); Properties.GetAll; the methods
// without arguments.
constexpr std::string_view kSignatures[] = {"(ssa{sv})", "(ss)", "(ssv)", "(s)", "()"};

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
// copied, a (sv) whose value holds a string array kept as its tag and first string, every
// other value kept by its signature only, the last of duplicate keys winning.
bus::VariantDict expected_dict(const Value& dict) {
    bus::VariantDict out;
    for (const Value& entry : dict.items) {
        const Value& content = entry.items.at(1).items.at(0);
        bus::VariantValue value;
        value.signature = content.signature;
        if (content.signature == "s") value.value = content.text;
        if (content.signature == "(sv)") {
            const Value& names = content.items.at(1).items.at(0);
            if (names.signature == "as")
                value.value = bus::TaggedStrings{content.items.at(0).text,
                                                 names.items.empty() ? "" : names.items[0].text};
        }
        out.insert_or_assign(entry.items.at(0).text, std::move(value));
    }
    return out;
}

void check_decoded(const Body& body, std::string_view expected, const bus::CallArguments& decoded) {
    const std::string signature = body_signature(body);
    const std::string_view plain = expected.substr(1, expected.size() - 2);
    const auto arguments = unwrap(body, (signature.size() - plain.size()) / 2);
    if (!arguments) fail("accepted without the structures the rule stripped", signature);
    if (body_signature(*arguments) != plain) fail("accepted a different argument list", signature);
    std::size_t strings = 0;
    for (const Value& sent : *arguments) {
        if (sent.signature == "s") {
            if (strings >= decoded.strings.size() || decoded.strings[strings++] != sent.text)
                fail("string argument read back differently", signature);
            continue;
        }
        if (sent.signature != "a{sv}") break;  // the decoder reads nothing after this
        const bus::VariantDict expected_values = expected_dict(sent);
        if (decoded.dict.size() != expected_values.size())
            fail("dictionary keys differ", signature);
        for (const auto& [key, value] : expected_values) {
            const auto found = decoded.dict.find(key);
            if (found == decoded.dict.end()) fail("dictionary key missing", signature);
            if (found->second.signature != value.signature)
                fail("dictionary value has the wrong signature", signature);
            if (found->second != value) fail("dictionary value read back differently", signature);
        }
    }
    if (strings != decoded.strings.size()) fail("more strings decoded than sent", signature);
}

// Whether sd-bus reads back every element of a body it wrote: it writes some values that it
// refuses to read (noncharacters, say), and a call it cannot read is refused before any of the
// service's own decoding.
bool sd_bus_reads_back(sd_bus_message* m) {
    if (sd_bus_message_rewind(m, 1) < 0) std::abort();  // only fails on an unsealed message
    int r = 0;
    while ((r = sd_bus_message_skip(m, nullptr)) > 0) {
    }
    return r == 0;
}

// Decodes `m` from its start for `expected`.
bus::Result<bus::CallArguments> decode_from_start(sd_bus_message* m, std::string_view expected) {
    if (sd_bus_message_rewind(m, 1) < 0) std::abort();  // only fails on an unsealed message
    return bus::decode_arguments(m, expected);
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
    const std::string signature = body_signature(*body);
    const bool readable = sd_bus_reads_back(message.get());
    for (const std::string_view expected : kSignatures) {
        const auto decoded = decode_from_start(message.get(), expected);
        // Every value is well formed: the signature rule alone decides.
        if (!bus::signature_accepted(signature, expected)) {
            if (decoded.ok()) fail("decoded a body the signature rule refuses", signature);
            if (decoded.error_text() != bus::signature_mismatch_text(signature, expected))
                fail("refused with another text than the signature mismatch", signature);
            continue;
        }
        if (!decoded.ok() && !readable) continue;
        if (!decoded.ok())
            fail("accepted well-formed body failed to decode: " + decoded.error_text(), signature);
        check_decoded(*body, expected, decoded.value());
    }
}

void fuzz_wire(ByteReader& in, bool big_endian) {
    static WireReceiver receiver;
    const std::string signature = in.text();
    std::string_view body = in.rest();
    if (body.size() > kMaxWireBody) body = body.substr(0, kMaxWireBody);
    const bus::Message message = receiver.receive(frame_method_call(big_endian, signature, body));
    if (!message) return;
    for (const std::string_view expected : kSignatures) {
        auto decoded = decode_from_start(message.get(), expected);
        if (!decoded.ok()) {
            // The refusal's text is built from the peer's signature; it must be safe for any.
            if (decoded.error_text().empty()) fail("refused without a text", signature);
            continue;
        }
        for (const std::string& text : decoded.value().strings)
            if (!text::is_valid_utf8(text)) fail("decoded a string that is not UTF-8", signature);
        for (const auto& [key, value] : decoded.value().dict) {
            const std::string* text = value.as_string();
            const bus::TaggedStrings* tagged = value.as_tagged_strings();
            if (!text::is_valid_utf8(key) || (text && !text::is_valid_utf8(*text)) ||
                (tagged &&
                 !(text::is_valid_utf8(tagged->tag) && text::is_valid_utf8(tagged->first))))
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
