// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/server/object_server.hpp"

#include <systemd/sd-bus.h>

#include <new>

#include "bus/error.hpp"
#include "bus/log_target.hpp"
#include "bus/memory_reserve.hpp"
#include "bus/server/error_names.hpp"
#include "bus/server/standard_interfaces.hpp"
#include "log/log.hpp"

namespace pellarin::bus {

namespace {
// Texts for kNoMemoryError replies: a bad_alloc thrown while serving, a call task that could not
// be spawned, and a flagged method refused while memory is short.
constexpr const char* kNoMemoryToAnswer = "Not enough memory to answer the call";
constexpr const char* kNoMemoryToStart = "Not enough memory to start the call";
constexpr const char* kNoMemoryToWait = "Not enough memory to take another call now";
}  // namespace

// Linear scan in registration order, so when two interfaces at one node share a name the first one
// added is the one served.
Interface* ObjectNode::find_interface(std::string_view name) const {
    for (const auto& interface : interfaces)
        if (interface->name() == name) return interface.get();
    return nullptr;
}

ObjectServer::ObjectServer(std::string invalid_args_error)
    : invalid_args_error_(std::move(invalid_args_error)) {}

// Cancelling in the body runs before any member is destroyed, while root_ and connection_ still
// exist for the invocations the tasks hold.
ObjectServer::~ObjectServer() {
    calls_.cancel_all();
}

// Walks one segment per step and creates missing nodes: for "/org/x" start goes 1, 5, 7, yielding
// "org" then "x", while "/" skips the loop and lands on root_. Adding a path twice appends to the
// same node.
bool ObjectServer::add(std::string_view path, std::shared_ptr<Interface> interface) {
    if (!sd_bus_object_path_is_valid(std::string(path).c_str())) return false;
    ObjectNode* node = &root_;
    for (std::size_t start = 1; start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(start, end - start);
        auto it = node->children.find(segment);
        if (it == node->children.end()) it = node->children.emplace(segment, ObjectNode{}).first;
        node = &it->second;
        start = end + 1;
    }
    node->interfaces.push_back(std::move(interface));
    index_paths();
    return true;
}

void ObjectServer::index_paths() {
    paths_.clear();
    // Nodes live in std::map values, which stay where they are as the tree grows.
    const auto visit = [this](const auto& self, const ObjectNode& node,
                              const std::string& path) -> void {
        // Pre-order: a node's path is recorded before its children, which follow in map order; '/'
        // is added only below non-root nodes, so root's child "org" becomes "/org" and its child
        // "x" becomes "/org/x".
        paths_.emplace_back(path, &node);
        for (const auto& [segment, child] : node.children) {
            std::string child_path = path;
            if (path.size() > 1) child_path += '/';
            child_path += segment;
            self(self, child, child_path);
        }
    };
    visit(visit, root_, "/");
}

const ObjectNode* ObjectServer::find(std::string_view path) const {
    // Exact whole paths only: "/org/" (a trailing slash) names no node.
    for (const auto& [known, node] : paths_)
        if (known == path) return node;
    return nullptr;
}

template <>
int ObjectServer::on_message(sd_bus_message* m, void* userdata, sd_bus_error*) noexcept {
    // Signals and stray replies are not ours to answer.
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
    static_cast<ObjectServer*>(userdata)->dispatch(m);
    return 1;  // handled: sd-bus must add no reply of its own
}

// The filter gets this as userdata, so the server must stay alive while the filter is registered.
void ObjectServer::attach(const Connection& connection) {
    connection_ = connection;
    // Without the filter sd-bus would answer calls with its own texts.
    check(sd_bus_add_filter(connection_.get(), filter_slot_.put(), &on_message<sd_bus_error>, this),
          "sd_bus_add_filter");
}

// Accepts calls with no destination, calls sent to a unique name (leading ':'), and all calls
// before set_owned_name; otherwise only an exact match with the owned name passes.
bool ObjectServer::addressed_to_us(const char* destination) const {
    if (destination == nullptr || destination[0] == ':' || owned_name_.empty()) return true;
    return owned_name_ == destination;
}

void ObjectServer::dispatch(sd_bus_message* m) {
    if (!addressed_to_us(sd_bus_message_get_destination(m))) return;
    // Memory may run out anywhere on the way (a copied argument, a text of the reply); the call
    // then fails alone. The message stays alive for the whole filter callback.
    try {
        serve(m);
    } catch (const std::bad_alloc&) {
        // The IncomingCall made in serve() is gone with the unwound stack, so a new one wraps the
        // same message for the error reply.
        IncomingCall(connection_, Message(m)).reply_error(kNoMemoryError, kNoMemoryToAnswer);
    }
}

void ObjectServer::serve(sd_bus_message* m) {
    const char* path = sd_bus_message_get_path(m);
    const char* interface = sd_bus_message_get_interface(m);
    const char* member = sd_bus_message_get_member(m);
    IncomingCall call(connection_, Message(m));
    PELLARIN_DEBUG(kLogTarget, "dispatching method call", log::quoted("path", path ? path : ""),
                   log::quoted("interface", interface ? interface : ""),
                   log::quoted("member", member ? member : ""));

    // Checks run from the message header inward: missing fields, unknown object, unknown
    // interface, unknown method, memory, then arguments; each failure replies and returns.
    if (path == nullptr) return call.reply_error(kFailedError, "Missing object path");
    if (interface == nullptr) return call.reply_error(kFailedError, "Missing interface");
    if (member == nullptr) return call.reply_error(kFailedError, "Missing member");

    const ObjectNode* node = find(path);
    if (node == nullptr)
        return call.reply_error(kUnknownObjectError, quoted_name_message("object", path));

    // Standard interfaces are looked up first, so every node answers them, even one that
    // registered an interface of the same name.
    const Interface* target = find_standard_interface(interface);
    if (target == nullptr) target = node->find_interface(interface);
    if (target == nullptr)
        return call.reply_error(kUnknownInterfaceError,
                                quoted_name_message("interface", interface));

    const Method* method = target->find_method(member);
    if (method == nullptr)
        return call.reply_error(kUnknownMethodError, quoted_name_message("method", member));

    if (method->refused_while_memory_is_short && memory_is_short())
        return call.reply_error(kNoMemoryError, kNoMemoryToWait);

    // Decoding follows the method's signature; a mismatch is answered with the configured
    // invalid_args_error_ and the decoder's text.
    auto arguments = decode_arguments(m, method->signature);
    if (!arguments.ok()) return call.reply_failure(invalid_args_error_.c_str(), arguments.error());

    Invocation invocation{std::move(call), std::move(arguments.value()), node};
    // AnswerNow handlers run to completion inside the filter callback.
    if (const auto* answer = std::get_if<AnswerNow>(&method->handler)) return (*answer)(invocation);
    invocation.call.release_message();
    // An AnswerLater handler takes the invocation into a task; if spawning fails, the reply is
    // made from a fresh IncomingCall over m, which the filter callback still keeps alive.
    if (!calls_.spawn(std::get<AnswerLater>(method->handler)(std::move(invocation))))
        IncomingCall(connection_, Message(m)).reply_error(kNoMemoryError, kNoMemoryToStart);
}

}  // namespace pellarin::bus
