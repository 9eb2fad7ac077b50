// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/client/name_owner.hpp"

#include <systemd/sd-bus.h>

#include <cstring>

#include "bus/error.hpp"
#include "bus/log_target.hpp"
#include "bus/wire/message_io.hpp"
#include "log/log.hpp"

namespace pellarin::bus {

namespace {
constexpr const char* kDriver = "org.freedesktop.DBus";
constexpr const char* kDriverPath = "/org/freedesktop/DBus";
}  // namespace

void OwnerHistory::announce(std::string_view owner) {
    if (owner.empty() ? current_ == nullptr : current_ != nullptr && *current_ == owner) return;
    current_ = owner.empty() ? nullptr : std::make_shared<const std::string>(owner);
    ++changes_;
    recent_[changes_ % kRecent] = current_;
}

Owner OwnerHistory::answered_by(std::string_view sender, const OwnerMark& mark) const {
    if (mark.owner != nullptr && *mark.owner == sender) return mark.owner;
    for (std::uint64_t n = changes_; n > mark.changes && changes_ - n < kRecent; --n) {
        const Owner& owner = recent_[n % kRecent];
        if (owner != nullptr && *owner == sender) return owner;
    }
    return nullptr;
}

bool OwnerHistory::is_current(const Owner& owner) const {
    // By name: an owner that lost the name and took it back is the same connection.
    return owner != nullptr && current_ != nullptr && *owner == *current_;
}

template <>
int NameOwnerWatch::on_owner_changed(sd_bus_message* signal, void* userdata,
                                     sd_bus_error*) noexcept {
    static_cast<NameOwnerWatch*>(userdata)->owner_changed(signal);
    return 0;
}

template <>
int NameOwnerWatch::on_subscribed(sd_bus_message* reply, void* userdata, sd_bus_error*) noexcept {
    static_cast<NameOwnerWatch*>(userdata)->subscribed(reply);
    return 1;
}

template <>
int NameOwnerWatch::on_first_owner(sd_bus_message* reply, void* userdata, sd_bus_error*) noexcept {
    static_cast<NameOwnerWatch*>(userdata)->first_owner(reply);
    return 1;
}

void NameOwnerWatch::owner_changed(sd_bus_message* signal) {
    // sd-bus lets a signal sent straight to us by any peer through this match: only the
    // driver's own word counts, and the bus stamps the sender so no peer can borrow it.
    const char* sender = sd_bus_message_get_sender(signal);
    if (sender == nullptr || std::strcmp(sender, kDriver) != 0) return;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0) return;
    if (name_ != name) return;
    history_.announce(new_owner);
}

void NameOwnerWatch::subscribed(sd_bus_message* reply) {
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (error != nullptr) go_blind(error_description(error));
}

void NameOwnerWatch::first_owner(sd_bus_message* reply) {
    first_owner_.reset();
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

void NameOwnerWatch::watch(const Connection& connection) {
    if (match_ || blind_) return;
    const std::string rule =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
        name_ + "'";
    const int r =
        sd_bus_add_match_async(connection.get(), match_.put(), rule.c_str(),
                               &on_owner_changed<sd_bus_error>, &on_subscribed<sd_bus_error>, this);
    if (r < 0) go_blind(errno_text(r));
    // After the match: every change after this answer is then told by a signal.
    sd_bus_call_method_async(connection.get(), first_owner_.put(), kDriver, kDriverPath, kDriver,
                             "GetNameOwner", &on_first_owner<sd_bus_error>, this, "s",
                             name_.c_str());
}

ReadReply<std::string> NameOwnerWatch::ask_owner(const Connection& connection) const {
    MethodCall call(connection, kDriver, kDriverPath, kDriver, "GetNameOwner");
    call.arg(std::string_view(name_));
    return {std::move(call), &Reply::read_string};
}

Owner NameOwnerWatch::confirm(std::string_view sender, std::string_view owner) {
    history_.announce(owner);
    const OwnerMark now = history_.mark();
    return now.owner != nullptr && *now.owner == sender ? now.owner : nullptr;
}

}  // namespace pellarin::bus
