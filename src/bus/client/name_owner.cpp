// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/client/name_owner.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <utility>

#include "bus/error.hpp"
#include "bus/log_target.hpp"
#include "bus/wire/message_io.hpp"
#include "log/log.hpp"

namespace pellarin::bus {

namespace {
constexpr const char* kDriver = "org.freedesktop.DBus";
constexpr const char* kDriverPath = "/org/freedesktop/DBus";
}  // namespace

bool NameOwnerWatch::DriverQuestion::accepts(sd_bus_message* reply) const {
    const char* sender = sd_bus_message_get_sender(reply);
    return sender != nullptr && std::strcmp(sender, kDriver) == 0;
}

void NameOwnerWatch::DriverQuestion::answered(sd_bus_message* reply) noexcept {
    // Null: the connection ended; the next connection asks again.
    if (reply != nullptr) (watch_.*handler_)(reply);
}

void NameOwnerWatch::signal(sd_bus_message* message) {
    // A signal sent straight to us by any peer arrives here too: only the driver's own word
    // counts, and the bus stamps the sender so no peer can borrow it.
    if (!sd_bus_message_is_signal(message, kDriver, "NameOwnerChanged")) return;
    const char* sender = sd_bus_message_get_sender(message);
    if (sender == nullptr || std::strcmp(sender, kDriver) != 0) return;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) < 0) return;
    sd_bus_message_rewind(message, 1);
    if (name_ != name) return;
    history_.announce(new_owner);
}

void NameOwnerWatch::subscribed(sd_bus_message* reply) {
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (error != nullptr) go_blind(error_description(error));
}

void NameOwnerWatch::first_owner(sd_bus_message* reply) {
    const char* owner = nullptr;
    // NameHasNoOwner: nobody owns it, which the history already says.
    if (sd_bus_message_get_error(reply) == nullptr &&
        sd_bus_message_read_basic(reply, 's', &owner) > 0)
        history_.announce(owner);
}

void NameOwnerWatch::go_blind(std::string_view error) {
    if (blind_) return;
    blind_ = true;
    PELLARIN_WARN(kLogTarget,
                  "The bus refused to report changes of the name's owner, so each answer from a "
                  "connection other than the owner last heard of is checked with the bus.",
                  log::quoted("name", name_), log::quoted("error", error));
}

int NameOwnerWatch::ask_driver(const Connection& connection, const char* member,
                               const std::string& text, DriverQuestion& question) {
    question.stop_waiting();
    Message call;
    int r = sd_bus_message_new_method_call(connection.get(), call.put(), kDriver, kDriverPath,
                                           kDriver, member);
    if (r >= 0) r = append_string(call.get(), text);
    if (r >= 0) r = replies_.send(connection, call.get(), question);
    return r;
}

void NameOwnerWatch::watch(const Connection& connection) {
    // Once per connection. A new connection (after the old one broke) subscribes and asks
    // afresh: what changed while the service was off the bus was told to nobody.
    if (watched_.get() == connection.get()) return;
    watched_ = connection;
    blind_ = false;
    // The rule names the driver as sender; the signals come through the reply table's filter.
    const std::string rule =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
        name_ + "'";
    const int r = ask_driver(connection, "AddMatch", rule, subscription_);
    if (r < 0) go_blind(errno_text(r));
    // After the match: every change after this answer is then told by a signal.
    const int asked = ask_driver(connection, "GetNameOwner", name_, first_owner_);
    if (asked < 0) {
        // Unasked, the owner would stay unknown for good: the next call tries again.
        PELLARIN_DEBUG(kLogTarget, "could not ask the bus who owns the name; asking again later",
                       log::quoted("name", name_), log::quoted("error", errno_text(asked)));
        watched_ = Connection();
    }
}

ReadReply<std::string> NameOwnerWatch::ask_owner(const Connection& connection) {
    MethodCall call(connection, replies_, kDriver, kDriverPath, kDriver, "GetNameOwner");
    call.arg(std::string_view(name_));
    return ReadReply<std::string>(std::move(call));
}

Owner NameOwnerWatch::confirm(std::string_view sender, std::string_view owner) {
    history_.announce(owner);
    const Owner& now = history_.current();
    return now != nullptr && *now == sender ? now : nullptr;
}

}  // namespace pellarin::bus
