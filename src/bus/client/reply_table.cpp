// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/client/reply_table.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "bus/log_target.hpp"
#include "log/log.hpp"

namespace pellarin::bus {

// Clears table_ before calling forget, so a second call, or the destructor after an answer or an
// ended connection, does nothing.
void ReplyWaiter::stop_waiting() noexcept {
    if (table_ != nullptr) std::exchange(table_, nullptr)->forget(*this);
}

// Every waiter still waiting is cut loose here, so that destroying it later never calls forget on
// a table that is gone; the links and their filter slots go with the vector afterwards.
ReplyTable::~ReplyTable() {
    for (const auto& link : links_)
        for (auto& [serial, waiter] : link->waiting) waiter->table_ = nullptr;
}

template <>
int ReplyTable::on_message(sd_bus_message* message, void* userdata, sd_bus_error*) noexcept {
    return static_cast<ReplyTable*>(userdata)->receive(message);
}

ReplyTable::Link* ReplyTable::find(const sd_bus* bus) {
    for (const auto& link : links_)
        if (link->connection.get() == bus) return link.get();
    return nullptr;
}

// Once per connection: a second attach finds the link and returns 0. The link joins links_ only
// after the filter is in place; when sd_bus_add_filter fails, the unique_ptr frees it. The
// filter's userdata is the table, not the link, so receive looks the link up by the message's bus.
int ReplyTable::attach(const Connection& connection) {
    if (find(connection.get()) != nullptr) return 0;
    try {
        auto link = std::make_unique<Link>();
        link->connection = connection;
        const int r = sd_bus_add_filter(connection.get(), link->filter.put(),
                                        &on_message<sd_bus_error>, this);
        if (r < 0) return r;
        links_.push_back(std::move(link));
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    return 0;
}

int ReplyTable::send(const Connection& connection, sd_bus_message* call, ReplyWaiter& waiter) {
    int r = attach(connection);
    if (r < 0) return r;
    // Not null: attach returned without error, so the link was either found or just added.
    Link& link = *find(connection.get());
    try {
        // Room for the entry first: once the call has gone out, nothing may fail.
        auto& waiting = link.waiting;
        // Reserving ahead means the insert after sd_bus_send cannot rehash and so cannot allocate.
        if (static_cast<float>(waiting.size() + 1) >
            static_cast<float>(waiting.bucket_count()) * waiting.max_load_factor())
            waiting.reserve(waiting.size() + 1);
        auto entry = std::move(link.spare);
        // With no spare, a fresh node is made by emplacing and extracting it at once; the spare
        // left by the last answered call is reused otherwise.
        if (entry.empty()) entry = waiting.extract(waiting.emplace(0, &waiter).first);
        entry.mapped() = &waiter;
        std::uint64_t serial = 0;
        r = sd_bus_send(connection.get(), call, &serial);
        // The waiter stays unlinked and the node is kept as the spare for the next call.
        if (r < 0) {
            link.spare = std::move(entry);
            return r;
        }
        entry.key() = serial;
        link.waiting.insert(std::move(entry));
        // Set only once the call is in the table, so stop_waiting knows which link and serial to
        // forget.
        waiter.table_ = this;
        waiter.bus_ = connection.get();
        waiter.serial_ = serial;
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    return 0;
}

void ReplyTable::forget(ReplyWaiter& waiter) noexcept {
    Link* link = find(waiter.bus_);
    if (link == nullptr) return;
    // The link may already be gone (ended removed it); then there is nothing to do. Only one spare
    // is kept, so any earlier spare is freed here.
    if (auto entry = link->waiting.extract(waiter.serial_)) link->spare = std::move(entry);
}

// Returning 0 passes the message on to sd-bus's own handling; returning 1 stops it here, so sd-bus
// never matches that reply itself.
int ReplyTable::receive(sd_bus_message* message) {
    Link* link = find(sd_bus_message_get_bus(message));
    if (link == nullptr) return 0;
    std::uint8_t type = 0;
    if (sd_bus_message_get_type(message, &type) < 0) return 0;
    if (type == SD_BUS_MESSAGE_SIGNAL) {
        // sd-bus's own word that the connection is gone; the bus refuses this interface from
        // peers, and the sender is sd-bus's local one.
        const char* sender = sd_bus_message_get_sender(message);
        if (sd_bus_message_is_signal(message, "org.freedesktop.DBus.Local", "Disconnected") &&
            sender != nullptr && std::strcmp(sender, "org.freedesktop.DBus.Local") == 0) {
            ended(*link);
            return 0;
        }
        // Still returns 0, so the signal also reaches sd-bus's other handlers.
        if (signals_ != nullptr) signals_->signal(message);
        return 0;
    }
    if (type != SD_BUS_MESSAGE_METHOD_RETURN && type != SD_BUS_MESSAGE_METHOD_ERROR) return 0;
    std::uint64_t serial = 0;
    if (sd_bus_message_get_reply_cookie(message, &serial) < 0) return 0;
    const auto it = link->waiting.find(serial);
    // A reply to a call not sent through this table goes on to sd-bus untouched.
    if (it == link->waiting.end()) return 0;
    ReplyWaiter* waiter = it->second;
    if (!waiter->accepts(message)) {
        const char* sender = sd_bus_message_get_sender(message);
        PELLARIN_DEBUG(kLogTarget, "ignored a reply from a connection the call was not for",
                       log::quoted("sender", sender != nullptr ? sender : ""));
        // Swallowed: the entry stays, and the waiter keeps waiting for a reply it accepts.
        return 1;
    }
    // The entry leaves the table and table_ is cleared before answered runs, so the handler may
    // send a new call reusing that node or destroy its waiter without touching the table.
    link->spare = link->waiting.extract(it);
    waiter->table_ = nullptr;
    waiter->answered(message);
    return 1;
}

void ReplyTable::ended(Link& link) {
    // One at a time: a call that ends may make or drop others.
    while (!link.waiting.empty()) {
        const auto first = link.waiting.begin();
        ReplyWaiter* waiter = first->second;
        link.waiting.erase(first);
        waiter->table_ = nullptr;
        waiter->answered(nullptr);
    }
    // sd-bus holds the filter's slot while it runs; the connection is held by its processor.
    std::erase_if(links_, [&](const auto& held) { return held.get() == &link; });
}

}  // namespace pellarin::bus
