// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The object server: a tree of nodes keyed by path segment, one sd-bus filter that sees every
// incoming message, and the standard interfaces that every node answers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/connection.hpp"
#include "bus/handle.hpp"
#include "bus/server/interface.hpp"
#include "bus/task.hpp"

struct sd_bus_message;

namespace pellarin::bus {

struct ObjectNode {
    std::vector<std::shared_ptr<Interface>> interfaces;  // in registration order
    std::map<std::string, ObjectNode, std::less<>> children;

    Interface* find_interface(std::string_view name) const;
};

class ObjectServer {
public:
    // Refused and unreadable argument bodies are answered with the error `invalid_args_error`.
    explicit ObjectServer(std::string invalid_args_error);
    ObjectServer(const ObjectServer&) = delete;
    ObjectServer& operator=(const ObjectServer&) = delete;
    ~ObjectServer();

    // Adds `interface` at `path`, creating the nodes on the way. Returns false when the
    // path is not a valid object path.
    bool add(std::string_view path, std::shared_ptr<Interface> interface);

    // Starts dispatching the connection's incoming method calls. Throws BusError.
    void attach(const Connection& connection);

    // From now on calls for other well-known names are dropped.
    void set_owned_name(std::string name) { owned_name_ = std::move(name); }

    // Drops every call in progress without replying; used at shutdown.
    void cancel_calls() { calls_.cancel_all(); }

private:
    // sd-bus's filter: every incoming message, forwarded to dispatch() when it is a call.
    // `Error` is always sd_bus_error, which a header cannot name without <systemd/sd-bus.h>
    // (it is an unnamed struct): the one specialisation is defined, and used, in the .cpp.
    template <class Error>
    static int on_message(sd_bus_message* m, void* userdata, Error* error) noexcept;

    const ObjectNode* find(std::string_view path) const;
    // Called by the filter for every incoming method call; never throws.
    void dispatch(sd_bus_message* m);
    // Answers the call, or starts the task that will.
    void serve(sd_bus_message* m);
    bool addressed_to_us(const char* destination) const;
    void index_paths();

    ObjectNode root_;
    // Every node by its whole path: every call looks its path up, and comparing a handful of
    // whole paths is cheaper than a map lookup per segment.
    std::vector<std::pair<std::string, const ObjectNode*>> paths_;
    Connection connection_;
    Slot filter_slot_;
    std::string owned_name_;
    std::string invalid_args_error_;
    TaskSet calls_;
};

}  // namespace pellarin::bus
