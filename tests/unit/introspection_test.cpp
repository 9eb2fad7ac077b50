// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/server/introspection.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace pellarin::bus {
namespace {

// A made-up interface fragment at level 0: a comment, a method with arguments, text beyond
// ASCII. The portal's own description is pinned over the wire (tests/integration/golden/).
constexpr std::string_view kThingFragment = R"(<interface name="org.example.Thing">
  <!--
   Does a thing … carefully — twice.
   -->
  <method name="Do">
    <arg name="what" type="s" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
</interface>
)";

// The document's fixed opening, as every Introspect reply starts.
constexpr std::string_view kHeader =
    "\n"
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

// Collects append_indented's output into a fresh string, so expected documents can be built by
// concatenation.
std::string indented(std::string_view fragment, int level) {
    std::string out;
    append_indented(out, fragment, level);
    return out;
}

// The standard three, in their order, at `level`.
std::string standard_interfaces(int level) {
    // The expected order is Peer, then Introspectable, then Properties, each indented to `level`.
    return indented(kPeerFragment, level) + indented(kIntrospectableFragment, level) +
           indented(kPropertiesFragment, level);
}

// "/" down to "/org/example/things/thing", which carries the made-up interface.
IntrospectionNode thing_node() {
    return {"thing", {kThingFragment}, {}};
}

// Builds a single chain four levels deep under a root with an empty segment. Only the innermost
// node, "thing", carries an interface.
IntrospectionNode root_node() {
    IntrospectionNode things{"things", {}, {thing_node()}};
    IntrospectionNode example{"example", {}, {things}};
    IntrospectionNode org{"org", {}, {example}};
    return {"", {}, {org}};
}

// getline drops each '\n'. Because documents start with "\n", element 0 is an empty line and
// elements 1 and 2 are the two DOCTYPE lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Returns npos for a line that is empty or all spaces.
std::size_t indentation(const std::string& line) {
    return line.find_first_not_of(' ');
}

void expect_clean_document(const std::string& document) {
    ASSERT_FALSE(document.empty());
    EXPECT_EQ(document.front(), '\n');
    EXPECT_EQ(document.back(), '\n');
    EXPECT_EQ(document.find('\t'), std::string::npos);
    // The search starts at index 1, which skips the header's leading line feed, the one blank line
    // allowed.
    EXPECT_EQ(document.find("\n\n", 1), std::string::npos) << "no blank line but the first";
    EXPECT_EQ(document.find(" \n"), std::string::npos) << "trailing space";
    for (const std::string& line : lines_of(document)) {
        const bool self_closing = line.ends_with("/>");
        const bool is_arg = line.find("<arg ") != std::string::npos;
        // Any element other than <arg> must be written with an explicit closing tag.
        EXPECT_TRUE(!self_closing || is_arg) << "only <arg/> may self-close: " << line;
    }
}

TEST(Introspection, NodeWithAnInterfaceIsTheHeaderTheStandardThreeThenItsOwn) {
    const std::string document = write_introspection({"", {kThingFragment}, {}});
    EXPECT_EQ(document, std::string(kHeader) + "<node>\n" + standard_interfaces(2) +
                            indented(kThingFragment, 2) + "</node>\n");
    expect_clean_document(document);
}

// A child's <node> opens two spaces deeper than its parent, after all of the parent's interfaces,
// and repeats the standard three at its own depth.
TEST(Introspection, ChildrenNestTwoSpacesDeeperAfterTheParentsInterfaces) {
    const IntrospectionNode tree{"", {kThingFragment}, {{"a", {}, {{"b", {kThingFragment}, {}}}}}};
    const std::string document = write_introspection(tree);
    EXPECT_EQ(document, std::string(kHeader) + "<node>\n" + standard_interfaces(2) +
                            indented(kThingFragment, 2) + "  <node name=\"a\">\n" +
                            standard_interfaces(4) + "    <node name=\"b\">\n" +
                            standard_interfaces(6) + indented(kThingFragment, 6) +
                            "    </node>\n"
                            "  </node>\n"
                            "</node>\n");
    expect_clean_document(document);
}

TEST(Introspection, RootDocumentIsClean) {
    expect_clean_document(write_introspection(root_node()));
}

// Indentation grows by two per level: root at 0, org at 2, example at 4, things at 6, thing at 8.
// Thing's interface line therefore sits at 10.
TEST(Introspection, InterfaceOnlyInTheInnermostNodeAtIndentationTen) {
    const std::vector<std::string> lines = lines_of(write_introspection(root_node()));
    int thing_lines = 0;
    for (const std::string& line : lines) {
        if (line.find("org.example.Thing") == std::string::npos) continue;
        ++thing_lines;
        EXPECT_EQ(line, std::string(10, ' ') + "<interface name=\"org.example.Thing\">");
    }
    EXPECT_EQ(thing_lines, 1);
}

// Introspecting an inner node yields the same subtree as in the root document, moved left so
// that the called node is at level 0 and opened by a bare <node>.
TEST(Introspection, InnerNodesRepeatTheirSubtreeOfTheRootDocument) {
    const std::vector<std::string> root_lines = lines_of(write_introspection(root_node()));
    const struct {
        const char* segment;
        std::size_t depth;
    } chain[] = {{"org", 1}, {"example", 2}, {"things", 3}, {"thing", 4}};

    // The child is copied explicitly before assignment, because it is an element of `node` itself.
    IntrospectionNode node = root_node();
    for (const auto& step : chain) {
        ASSERT_EQ(node.children.size(), 1u);
        node = IntrospectionNode(node.children.front());
        ASSERT_EQ(node.segment, step.segment);
        // Blanking the segment makes the node introspect as the called node, opened by a bare
        // <node>.
        node.segment = "";

        // Two spaces per level. For example, "things" at depth 3 opens at six spaces, and its body
        // lines lose those six spaces.
        const std::size_t shift = 2 * step.depth;
        const std::string opening =
            std::string(shift, ' ') + "<node name=\"" + step.segment + "\">";
        const std::string closing = std::string(shift, ' ') + "</node>";
        // The expected document starts like every reply: an empty first line, the two DOCTYPE
        // lines, then a bare <node>.
        std::string expected = "\n" + root_lines[1] + "\n" + root_lines[2] + "\n<node>\n";
        std::size_t i = 3;
        while (i < root_lines.size() && root_lines[i] != opening) ++i;
        ASSERT_LT(i, root_lines.size()) << opening;
        for (++i; i < root_lines.size() && root_lines[i] != closing; ++i) {
            // Every body line must be at least `shift` deep, or substr would cut into the element
            // itself.
            ASSERT_GE(indentation(root_lines[i]), shift) << root_lines[i];
            expected += root_lines[i].substr(shift) + "\n";
        }
        expected += "</node>\n";

        EXPECT_EQ(write_introspection(node), expected) << step.segment;
    }
    // After the loop `node` is the thing leaf, so its document must equal that of a lone node
    // carrying the same interface.
    EXPECT_EQ(write_introspection(node), write_introspection({"", {kThingFragment}, {}}));
}

// Node "a" and both of its children must be written in full before sibling "b" opens, which is a
// depth-first order.
TEST(Introspection, WholeSubtreeOfEachChildComesBeforeItsSibling) {
    const IntrospectionNode tree{"",
                                 {},
                                 {{"a", {}, {{"a1", {}, {}}, {"a2", {}, {}}}},
                                  {"b", {"<interface name=\"x.Y\">\n</interface>\n"}, {}}}};
    std::vector<std::string> outline;
    for (const std::string& line : lines_of(write_introspection(tree))) {
        const std::size_t start = indentation(line);
        // Skips empty or all-space lines, for which indentation() returns npos.
        if (start == std::string::npos) continue;
        const std::string element = line.substr(start);
        if (element.starts_with("<node") || element == "</node>" ||
            element.starts_with("<interface name=\"x.")) {
            outline.push_back(line);
        }
    }
    const std::vector<std::string> expected = {
        "<node>",
        "  <node name=\"a\">",
        "    <node name=\"a1\">",
        "    </node>",
        "    <node name=\"a2\">",
        "    </node>",
        "  </node>",
        "  <node name=\"b\">",
        "    <interface name=\"x.Y\">",
        "  </node>",
        "</node>",
    };
    EXPECT_EQ(outline, expected);
}

// Empty lines get no indentation, a missing final line feed is added, an empty fragment appends
// nothing, and multibyte UTF-8 text passes through unchanged.
TEST(AppendIndented, PrefixesEveryNonEmptyLine) {
    const struct {
        const char* what;
        std::string_view fragment;
        int level;
        std::string expected;
    } cases[] = {
        {"level 0 copies", "<a>\n  <b/>\n</a>\n", 0, "<a>\n  <b/>\n</a>\n"},
        {"level 2", "<a>\n  <b/>\n</a>\n", 2, "  <a>\n    <b/>\n  </a>\n"},
        {"level 10", "<a>\n</a>\n", 10, "          <a>\n          </a>\n"},
        {"empty line gets no trailing spaces", "<a>\n\n</a>\n", 4, "    <a>\n\n    </a>\n"},
        {"missing final line feed is added", "<a>\n</a>", 2, "  <a>\n  </a>\n"},
        {"empty fragment writes nothing", "", 6, ""},
        {"UTF-8 untouched", " a … b — c\n", 3, "    a … b — c\n"},
    };
    for (const auto& c : cases) {
        // The "kept\n" prefix checks that append_indented appends to `out` rather than overwriting
        // it.
        std::string out = "kept\n";
        append_indented(out, c.fragment, c.level);
        EXPECT_EQ(out, "kept\n" + c.expected) << c.what;
    }
}

}  // namespace
}  // namespace pellarin::bus
