// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/handle.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

namespace pellarin::bus {

// Owned::reset calls these only with a non-null pointer, and each drops the one reference that
// handle owned.
void release(sd_bus_slot* slot) noexcept {
    sd_bus_slot_unref(slot);
}

void release(sd_event_source* source) noexcept {
    sd_event_source_disable_unref(source);
}

void release(sd_event* event) noexcept {
    sd_event_unref(event);
}

}  // namespace pellarin::bus
