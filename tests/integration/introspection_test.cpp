// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The introspection document of every node, byte for byte against hand-written copies.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/bus_client.hpp"
#include "support/fake_notification_daemon_process.hpp"
#include "support/portal_calls.hpp"
#include "support/service_process.hpp"
#include "support/test_bus.hpp"

namespace pellarin::test {
namespace {

// Checks that each object path the portal service exports answers Introspect with exactly the text
// of a stored file, both before and after a notification is added, and that paths outside that
// tree are reported as unknown objects. golden loads the stored copy and introspect builds the
// call. expect_documents walks kDocuments and compares each reply's single string with its file. A
// missing file fails the check but still returns an empty string, so the comparison that follows
// fails as well.
std::string golden(const std::string& name) {
    const std::string path = std::string(PELLARIN_WIRE_GOLDEN_DIR) + "/" + name;
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.good()) << "cannot read " << path;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

MethodCall introspect(const std::string& path) {
    return {.destination = kPortalBusName,
            .path = path,
            .interface = "org.freedesktop.DBus.Introspectable",
            .member = "Introspect"};
}

struct Document {
    std::string path;
    std::string golden_file;
};

// Every node from the root down to the portal object, each with its own stored document.
const std::vector<Document> kDocuments{
    {"/", "root.xml"},
    {"/org", "org.xml"},
    {"/org/freedesktop", "org_freedesktop.xml"},
    {"/org/freedesktop/portal", "org_freedesktop_portal.xml"},
    {"/org/freedesktop/portal/desktop", "org_freedesktop_portal_desktop.xml"},
};

void expect_documents(BusClient& client) {
    for (const Document& document : kDocuments) {
        SCOPED_TRACE(document.path);
        const CallResult reply = client.call(introspect(document.path));
        // An ASSERT in this helper leaves only the helper, so one malformed reply skips the
        // remaining nodes of this pass.
        ASSERT_TRUE(is_method_return(reply, "s"));
        EXPECT_EQ(reply.string(), golden(document.golden_file));
    }
}

TEST(Introspection, every_node_returns_its_document_whatever_the_registry_holds) {
    TestBus bus;
    FakeNotificationDaemon daemon(bus);
    ServiceProcess service(bus);
    BusClient client(bus.address());

    expect_documents(client);
    // Adding a notification fills the service's registry, and the second pass shows that the
    // documents do not depend on it.
    const MethodCall add =
        add_notification_call("org.example.App", "n1", {{"title", Value::s("remembered")}});
    ASSERT_TRUE(is_method_return(client.call(add), ""));
    expect_documents(client);
}

TEST(Introspection, paths_without_a_node_are_unknown_objects) {
    TestBus bus;
    ServiceProcess service(bus);
    BusClient client(bus.address());
    // Neighbours and near-misses of real nodes: a child below the leaf, a leaf-named child, a
    // sibling of freedesktop and a path missing its /org prefix.
    for (const std::string path :
         {"/org/freedesktop/portal/desktop/extra", "/org/freedesktop/portal/desktop/org",
          "/org/gnome", "/freedesktop"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(is_error_reply(client.call(introspect(path)),
                                   "org.freedesktop.DBus.Error.UnknownObject",
                                   "Unknown object '" + path + "'"));
    }
}

}  // namespace
}  // namespace pellarin::test
