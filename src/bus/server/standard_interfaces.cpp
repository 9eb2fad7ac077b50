// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/server/standard_interfaces.hpp"

#include "bus/server/error_names.hpp"
#include "bus/server/introspection.hpp"
#include "bus/server/machine_id.hpp"
#include "bus/server/object_server.hpp"

namespace pellarin::bus {

namespace {

// Recurses over the node's subtree, giving each node its interfaces' description fragments in
// registration order and its children in map order.
IntrospectionNode describe(const ObjectNode& node, std::string_view segment) {
    IntrospectionNode out;
    out.segment = segment;
    for (const auto& interface : node.interfaces) out.fragments.push_back(interface->description());
    for (const auto& [child_segment, child] : node.children)
        out.children.push_back(describe(child, child_segment));
    return out;
}

void ping(Invocation& invocation) {
    invocation.call.reply_empty();
}

// The machine id files are read again on each call; when neither is readable the reply is an
// IOError carrying the failure text.
void get_machine_id(Invocation& invocation) {
    auto id = read_machine_id();
    if (id.ok())
        invocation.call.reply_string(id.value());
    else
        invocation.call.reply_error(kIOError, id.error_text());
}

void introspect(Invocation& invocation) {
    // Describes only the called node and its subtree, with an empty segment for the node itself.
    invocation.call.reply_string(write_introspection(describe(*invocation.node, {})));
}

// Properties calls name an interface first; none served here has properties.
bool refuse_unknown_interface(Invocation& invocation) {
    // at(0) is within range: Get, Set and GetAll all declare a first string, checked by decoding
    // before the handler runs.
    const std::string& interface = invocation.arguments.strings.at(0);
    if (find_standard_interface(interface) != nullptr ||
        invocation.node->find_interface(interface) != nullptr)
        return false;
    invocation.call.reply_error(kUnknownInterfaceError,
                                quoted_name_message("interface", interface));
    return true;
}

// No interface served here has properties, so Get and Set on a known interface always end in
// UnknownProperty naming the second argument.
void refuse_property(Invocation& invocation) {
    if (refuse_unknown_interface(invocation)) return;
    invocation.call.reply_error(
        kUnknownPropertyError, quoted_name_message("property", invocation.arguments.strings.at(1)));
}

void get_all(Invocation& invocation) {
    // A known interface gets an empty dictionary, since it has no properties.
    if (!refuse_unknown_interface(invocation)) invocation.call.reply_empty_dict();
}

const Interface kPeer(kPeerInterface, kPeerFragment,
                      {{"Ping", "()", AnswerNow(ping)},
                       {"GetMachineId", "()", AnswerNow(get_machine_id)}});
const Interface kIntrospectable(kIntrospectableInterface, kIntrospectableFragment,
                                {{"Introspect", "()", AnswerNow(introspect)}});
const Interface kProperties(kPropertiesInterface, kPropertiesFragment,
                            {{"Get", "(ss)", AnswerNow(refuse_property)},
                             {"Set", "(ssv)", AnswerNow(refuse_property)},
                             {"GetAll", "(s)", AnswerNow(get_all)}});

}  // namespace

// A linear scan over the three standard interfaces; any other name gives nullptr.
const Interface* find_standard_interface(std::string_view name) {
    for (const Interface* interface : {&kPeer, &kIntrospectable, &kProperties})
        if (interface->name() == name) return interface;
    return nullptr;
}

// For what "method" and name "Foo" the text is "Unknown method 'Foo'".
std::string quoted_name_message(std::string_view what, std::string_view name) {
    std::string text = "Unknown ";
    text += what;
    text += " '";
    text += name;
    text += '\'';
    return text;
}

}  // namespace pellarin::bus
