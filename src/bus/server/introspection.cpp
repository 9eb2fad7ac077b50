// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/server/introspection.hpp"

namespace pellarin::bus {

const std::string_view kPeerFragment =
    "<interface name=\"org.freedesktop.DBus.Peer\">\n"
    "  <method name=\"Ping\">\n"
    "  </method>\n"
    "  <method name=\"GetMachineId\">\n"
    "    <arg type=\"s\" direction=\"out\"/>\n"
    "  </method>\n"
    "</interface>\n";

const std::string_view kIntrospectableFragment =
    "<interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "  <method name=\"Introspect\">\n"
    "    <arg type=\"s\" direction=\"out\"/>\n"
    "  </method>\n"
    "</interface>\n";

// Properties alone declares a signal; its XML comment is indented line by line like every other
// line of the fragment.
const std::string_view kPropertiesFragment =
    "<interface name=\"org.freedesktop.DBus.Properties\">\n"
    "  <method name=\"Get\">\n"
    "    <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "    <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "    <arg type=\"v\" direction=\"out\"/>\n"
    "  </method>\n"
    "  <method name=\"Set\">\n"
    "    <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "    <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "    <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
    "  </method>\n"
    "  <method name=\"GetAll\">\n"
    "    <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "    <arg type=\"a{sv}\" direction=\"out\"/>\n"
    "  </method>\n"
    "  <!--\n"
    "   Emits the `org.freedesktop.DBus.Properties.PropertiesChanged` signal.\n"
    "   -->\n"
    "  <signal name=\"PropertiesChanged\">\n"
    "    <arg name=\"interface_name\" type=\"s\"/>\n"
    "    <arg name=\"changed_properties\" type=\"a{sv}\"/>\n"
    "    <arg name=\"invalidated_properties\" type=\"as\"/>\n"
    "  </signal>\n"
    "</interface>\n";

namespace {

// Starts with a line feed, so the document opens with an empty line; the header is copied as is,
// never indented.
constexpr std::string_view kHeader =
    "\n"
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

// Levels of zero or below add nothing; the cast is reached only for a positive level, so a
// negative one never turns into a huge count.
void append_spaces(std::string& out, int level) {
    if (level > 0) out.append(static_cast<std::size_t>(level), ' ');
}

// Every node carries the standard three first, then what was registered on it.
void append_interfaces(std::string& out, const IntrospectionNode& node, int level) {
    append_indented(out, kPeerFragment, level);
    append_indented(out, kIntrospectableFragment, level);
    append_indented(out, kPropertiesFragment, level);
    // Registered fragments follow in the order of `node.fragments`, each indented at the same
    // level as the standard three.
    for (const std::string_view fragment : node.fragments) append_indented(out, fragment, level);
}

// Each child opens at `level`, with its interfaces and its own children at `level + 2`: under the
// root at 2, a child's interfaces sit at 4 and a grandchild's element at 4, with its interfaces at
// 6.
void append_child(std::string& out, const IntrospectionNode& child, int level) {
    append_spaces(out, level);
    out.append("<node name=\"");
    out.append(child.segment);
    out.append("\">\n");
    append_interfaces(out, child, level + 2);
    for (const IntrospectionNode& grandchild : child.children) {
        append_child(out, grandchild, level + 2);
    }
    append_spaces(out, level);
    out.append("</node>\n");
}

}  // namespace

void append_indented(std::string& out, std::string_view fragment, int level) {
    std::size_t start = 0;
    while (start < fragment.size()) {
        std::size_t end = fragment.find('\n', start);
        if (end == std::string_view::npos) end = fragment.size();
        const std::string_view line = fragment.substr(start, end - start);
        // An empty line stays empty: indentation alone would be trailing white space.
        if (!line.empty()) append_spaces(out, level);
        out.append(line);
        // A last line without its line feed still gets one, so the next element starts afresh.
        out.push_back('\n');
        // Steps past the line feed: when the fragment ends with one, start reaches its size and
        // the loop stops, so no extra empty line is written; "a\n\n" gives "a" and one empty line.
        start = end + 1;
    }
}

std::string write_introspection(const IntrospectionNode& node) {
    // The root is the one element without a name attribute; its `segment` is never read, and its
    // interfaces and children sit at level 2.
    std::string out(kHeader);
    out.append("<node>\n");
    append_interfaces(out, node, 2);
    for (const IntrospectionNode& child : node.children) append_child(out, child, 2);
    out.append("</node>\n");
    return out;
}

}  // namespace pellarin::bus
