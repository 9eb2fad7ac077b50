// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The service's life: start-up, serving until the interrupt signal, orderly shutdown.
#pragma once

namespace pellarin {

namespace bus {
class EventLoop;
}

// Runs start-up on `loop`, serves until SIGINT and shuts down. Throws StartupError when a
// start-up step fails, and bus::BusError when the event loop fails while serving.
void run_service(bus::EventLoop& loop);

}  // namespace pellarin
