// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The introspection document: a fixed header and a walk over the object tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellarin::bus {

// The fragments of the standard interfaces every node carries, written at level 0; every
// line ends with '\n'.
extern const std::string_view kPeerFragment;
extern const std::string_view kIntrospectableFragment;
extern const std::string_view kPropertiesFragment;

// Appends `fragment` (written at level 0) with every line prefixed by `level` spaces.
void append_indented(std::string& out, std::string_view fragment, int level);

// A read-only view of one node for the writer: its registered interfaces' fragments (in the
// order they are written; the standard three are added by the writer, first) and its children.
struct IntrospectionNode {
    std::string_view segment;                 // empty for the node being introspected
    std::vector<std::string_view> fragments;  // registered interfaces, level 0
    std::vector<IntrospectionNode> children;
};

// The whole reply of Introspect for `node`, which is written at level 0.
std::string write_introspection(const IntrospectionNode& node);

}  // namespace pellarin::bus
