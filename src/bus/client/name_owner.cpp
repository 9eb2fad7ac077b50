// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/client/name_owner.hpp"

#include <systemd/sd-bus.h>

#include "bus/error.hpp"
#include "bus/log_target.hpp"
#include "bus/wire/message_io.hpp"
#include "log/log.hpp"

namespace pellarin::bus {

void OwnerHistory::owner_changed(std::string_view new_owner) {
    owner_ = new_owner;
    owner_known_ = true;
    if (++current_ == kGone) ++current_;
}

OwnerStamp OwnerHistory::stamp(std::string_view sender) {
    if (!owner_known_) {
        owner_ = sender;
        owner_known_ = true;
    }
    // An owner that has been replaced can still answer calls it received before.
    return sender == owner_ ? current_ : kGone;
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

void NameOwnerWatch::owner_changed(sd_bus_message* signal) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0) return;
    history_.owner_changed(new_owner);
}

void NameOwnerWatch::subscribed(sd_bus_message* reply) {
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (error == nullptr) return;
    // Without the signals every answer counts as the current owner's, as if never replaced.
    blind_ = true;
    PELLARIN_DEBUG(kLogTarget, "cannot follow the name's owner", log::quoted("name", name_),
                   log::quoted("error", error_description(error)));
}

void NameOwnerWatch::watch(const Connection& connection) {
    if (slot_ || blind_) return;
    // Only the bus driver's signal counts: it stamps the sender itself, so no peer can fake it.
    const std::string rule =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
        name_ + "'";
    const int r =
        sd_bus_add_match_async(connection.get(), slot_.put(), rule.c_str(),
                               &on_owner_changed<sd_bus_error>, &on_subscribed<sd_bus_error>, this);
    if (r < 0) {
        blind_ = true;
        PELLARIN_DEBUG(kLogTarget, "cannot follow the name's owner", log::quoted("name", name_),
                       log::quoted("error", errno_text(r)));
    }
}

}  // namespace pellarin::bus
