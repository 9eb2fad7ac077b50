// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Peer and Properties on every node of the served tree, and what they refuse.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/bus_client.hpp"
#include "support/service_process.hpp"
#include "support/test_bus.hpp"

namespace pellarin::test {
namespace {

// Interface names called on each node, and the error names that the replies are matched against.
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
constexpr const char* kUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";

// Each test below loops over these paths: the root and every prefix down to the deepest one.
const std::vector<std::string> kNodes{"/", "/org", "/org/freedesktop", "/org/freedesktop/portal",
                                      "/org/freedesktop/portal/desktop"};

// Every call built here names its interface and goes to kPortalBusName; `args` defaults to an
// empty body.
MethodCall call_at(const std::string& path, const char* interface, const char* member,
                   std::vector<Value> args = {}) {
    return {.destination = kPortalBusName,
            .path = path,
            .interface = interface,
            .member = member,
            .args = std::move(args)};
}

// The machine id as the bus tools read it: the first of the two files that can be read,
// without trailing white space.
std::optional<std::string> machine_id() {
    // The files are tried in this order, so /var/lib/dbus/machine-id wins when both exist. A file
    // that cannot be opened is skipped, but the first one that opens is returned even if it is
    // empty.
    for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
        std::ifstream file(path);
        if (!file) continue;
        std::stringstream text;
        text << file.rdbuf();
        std::string id = text.str();
        // Given "abc\n", the last non-blank character is at 2, so erasing from 3 leaves "abc". An
        // all-blank text gives npos, and npos + 1 wraps to 0, so everything is erased and the
        // result is empty.
        id.erase(id.find_last_not_of(" \t\n\r\f\v") + 1);
        return id;
    }
    // Neither file could be opened.
    return std::nullopt;
}

// Members are built in declaration order, so the service and the client only ever see a bus that
// is already up. They are torn down in reverse: the client first, then the service, then the bus.
struct PortalAlone {
    TestBus bus;
    ServiceProcess service{bus};
    BusClient client{bus.address()};
};

TEST(StandardInterfaces, every_node_answers_ping_and_get_machine_id) {
    // The id is read before the service starts, so a missing or empty id fails the test once with
    // a reason rather than as a mismatch on every node.
    const auto expected_id = machine_id();
    ASSERT_TRUE(expected_id.has_value()) << "this machine has no readable machine-id file";
    ASSERT_FALSE(expected_id->empty())
        << "the machine id is empty, as on a system that has never booted; the service answers "
           "GetMachineId with it (systemd-machine-id-setup makes one)";
    PortalAlone portal;
    for (const std::string& node : kNodes) {
        SCOPED_TRACE(node);
        // The empty signature requires that Ping returns no body at all.
        EXPECT_TRUE(is_method_return(portal.client.call(call_at(node, kPeer, "Ping")), ""));
        const CallResult id = portal.client.call(call_at(node, kPeer, "GetMachineId"));
        ASSERT_TRUE(is_method_return(id, "s"));
        // The service's answer must equal the trimmed file text, so a trailing newline in the file
        // is not a difference.
        EXPECT_EQ(id.string(), *expected_id);
    }
}

TEST(StandardInterfaces, every_node_has_no_properties_on_any_of_its_interfaces) {
    PortalAlone portal;
    for (const std::string& node : kNodes) {
        SCOPED_TRACE(node);
        // Every node must own Peer, Introspectable and Properties; only the node equal to
        // kPortalPath also owns the portal interface.
        std::vector<std::string> own{kPeer, kIntrospectable, kProperties};
        if (node == kPortalPath) own.push_back(kPortalInterface);
        for (const std::string& interface : own) {
            SCOPED_TRACE(interface);
            const CallResult all =
                portal.client.call(call_at(node, kProperties, "GetAll", {Value::s(interface)}));
            ASSERT_TRUE(is_method_return(all, "a{sv}"));
            EXPECT_TRUE(all.vardict().empty());
            // Get of any name fails as UnknownProperty, and the message quotes the asked name.
            EXPECT_TRUE(
                is_error_reply(portal.client.call(call_at(node, kProperties, "Get",
                                                          {Value::s(interface), Value::s("P")})),
                               kUnknownProperty, "Unknown property 'P'"));
            // Set is refused the same way even when it has a plausible name and a well-formed
            // variant value.
            EXPECT_TRUE(is_error_reply(
                portal.client.call(
                    call_at(node, kProperties, "Set",
                            {Value::s(interface), Value::s("Version"), Value::v(Value::u(2))})),
                kUnknownProperty, "Unknown property 'Version'"));
        }
    }
}

TEST(StandardInterfaces, properties_of_an_interface_the_node_lacks_are_refused) {
    PortalAlone portal;
    for (const std::string& node : kNodes) {
        SCOPED_TRACE(node);
        // Interface names that no node in kNodes may serve. The portal interface counts as foreign
        // on every node except kPortalPath.
        std::vector<std::string> foreign{"org.example.Nothing",
                                         "org.freedesktop.impl.portal.notification"};
        if (node != kPortalPath) foreign.push_back(kPortalInterface);
        for (const std::string& interface : foreign) {
            SCOPED_TRACE(interface);
            // All three Properties methods must give one shared message built from the interface
            // name alone, e.g. Unknown interface 'org.example.Nothing'.
            const std::string message = "Unknown interface '" + interface + "'";
            EXPECT_TRUE(is_error_reply(
                portal.client.call(call_at(node, kProperties, "GetAll", {Value::s(interface)})),
                kUnknownInterface, message));
            // The unknown interface wins over the unknown property 'P', so the interface is
            // checked before any property lookup.
            EXPECT_TRUE(
                is_error_reply(portal.client.call(call_at(node, kProperties, "Get",
                                                          {Value::s(interface), Value::s("P")})),
                               kUnknownInterface, message));
            EXPECT_TRUE(
                is_error_reply(portal.client.call(call_at(
                                   node, kProperties, "Set",
                                   {Value::s(interface), Value::s("P"), Value::v(Value::s("x"))})),
                               kUnknownInterface, message));
        }
    }
}

TEST(StandardInterfaces, unknown_members_of_standard_interfaces_are_unknown_methods) {
    PortalAlone portal;
    // A standard interface paired with a member name it does not have.
    struct Row {
        const char* interface;
        const char* member;
    };
    // Case differences (ping, introspect), a near miss (GetAl) and a signal name called as a
    // method must all be refused rather than matched loosely.
    for (const Row& row :
         {Row{kPeer, "Pong"}, Row{kPeer, "ping"}, Row{kIntrospectable, "introspect"},
          Row{kProperties, "GetAl"}, Row{kProperties, "PropertiesChanged"}}) {
        // Each row is checked at the root and at kPortalPath.
        for (const std::string& node : {std::string("/"), std::string(kPortalPath)}) {
            SCOPED_TRACE(node + " " + row.interface + "." + row.member);
            // The expected message quotes only the member, without the interface.
            EXPECT_TRUE(is_error_reply(portal.client.call(call_at(node, row.interface, row.member)),
                                       kUnknownMethod,
                                       std::string("Unknown method '") + row.member + "'"));
        }
    }
}

}  // namespace
}  // namespace pellarin::test
