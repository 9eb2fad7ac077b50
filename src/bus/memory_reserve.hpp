// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Room kept back for the moment memory runs out (an address-space limit, RLIMIT_AS): a call
// must still be answered, and the bus still be read, when everything else is taken. The reserve
// is ordinary heap memory in a few blocks, so that once freed any allocation can use it, sd-bus's
// own included. It belongs to the process, as the heap does.
//
// Once memory has run out, memory is short: calls that would wait holding memory are refused at
// once, until the reserve is back and as much room again is free beside it.
#pragma once

namespace pellarin::bus {

// Takes the reserve; at start-up, before any call is served.
void take_memory_reserve() noexcept;

// Something that must be done now (an answer, a read of the bus) found no memory: frees the
// reserve for it, and memory is short from now on. False when the reserve was spent already.
bool spend_memory_reserve() noexcept;

// A call failed for want of memory: memory is short from now on.
void note_memory_ran_out() noexcept;

bool memory_is_short() noexcept;

// After each round of work: takes the reserve back, and ends the shortage when as much room
// again is free beside it. Costs nothing while memory is not short.
void recover_memory_reserve() noexcept;

}  // namespace pellarin::bus
