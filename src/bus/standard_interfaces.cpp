// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/standard_interfaces.hpp"

#include "bus/introspection.hpp"
#include "bus/machine_id.hpp"
#include "bus/object_server.hpp"

namespace pellarin::bus {

namespace {

// The standard interfaces count as present on every node, so a Properties call naming one of them
// is not refused as unknown.
bool node_has_interface(const ObjectNode& node, std::string_view interface) {
    return is_standard_interface(interface) || node.find_interface(interface) != nullptr;
}

// Recursive: the node's interface fragments in their stored order, then one child entry per child,
// each described the same way under its segment.
IntrospectionNode describe(const ObjectNode& node, std::string_view segment) {
    IntrospectionNode out;
    out.segment = segment;
    for (const auto& interface : node.interfaces) out.fragments.push_back(interface->description());
    for (const auto& [child_segment, child] : node.children)
        out.children.push_back(describe(child, child_segment));
    return out;
}

// When accept_arguments refuses the arguments, nothing more is sent from here.
void answer_peer(std::string_view member, IncomingCall& call) {
    if (member == "Ping") {
        if (call.accept_arguments("()")) call.reply_empty();
    } else if (member == "GetMachineId") {
        if (!call.accept_arguments("()")) return;
        auto id = read_machine_id();
        if (id.ok())
            call.reply_string(id.value());
        else
            call.reply_error(kIOError, id.failure());
    } else {
        call.reply_error(kUnknownMethodError, quoted_name_message("method", member));
    }
}

// All three members take the interface name first, so it is read before the member is told apart.
void answer_properties(const ObjectNode& node, std::string_view member, IncomingCall& call) {
    const char* expected = member == "Get"      ? "(ss)"
                           : member == "Set"    ? "(ssv)"
                           : member == "GetAll" ? "(s)"
                                                : nullptr;
    if (expected == nullptr)
        return call.reply_error(kUnknownMethodError, quoted_name_message("method", member));
    std::string interface;
    if (!call.accept_arguments(expected) || !call.read(interface)) return;
    if (!node_has_interface(node, interface))
        return call.reply_error(kUnknownInterfaceError,
                                quoted_name_message("interface", interface));
    // Any known interface, standard ones included, gives an empty dictionary.
    if (member == "GetAll") return call.reply_empty_dict();
    // No interface served here has properties.
    std::string property;
    if (!call.read(property)) return;
    call.reply_error(kUnknownPropertyError, quoted_name_message("property", property));
}

}  // namespace

bool is_standard_interface(std::string_view interface) {
    return interface == kPeerInterface || interface == kIntrospectableInterface ||
           interface == kPropertiesInterface;
}

// For example, ("method", "Frob") gives "Unknown method 'Frob'".
std::string quoted_name_message(std::string_view what, std::string_view name) {
    std::string text = "Unknown ";
    text += what;
    text += " '";
    text += name;
    text += '\'';
    return text;
}

// Anything other than Peer or Properties is answered as Introspectable, so only standard interface
// names should reach this function.
void answer_standard_call(const ObjectNode& node, std::string_view interface,
                          std::string_view member, IncomingCall& call) {
    if (interface == kPeerInterface) return answer_peer(member, call);
    if (interface == kPropertiesInterface) return answer_properties(node, member, call);
    if (member != "Introspect")
        return call.reply_error(kUnknownMethodError, quoted_name_message("method", member));
    // The node itself is described with an empty segment; its children carry their own.
    if (call.accept_arguments("()")) call.reply_string(write_introspection(describe(node, {})));
}

}  // namespace pellarin::bus
