// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "bus/handle.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

namespace pellarin::bus {

void release(sd_bus_slot* slot) noexcept {
    sd_bus_slot_unref(slot);
}

void release(sd_event_source* source) noexcept {
    sd_event_source_disable_unref(source);
}

void release(sd_event* event) noexcept {
    sd_event_unref(event);
}

void UniqueFd::reset() noexcept {
    // Linux frees the descriptor even when close() reports an error: never retry.
    if (const int fd = std::exchange(fd_, -1); fd >= 0) ::close(fd);
}

}  // namespace pellarin::bus
