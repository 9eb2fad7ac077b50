// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Move-only owners of sd-bus and sd-event objects (descriptors: unique_fd.hpp). Every such object
// is owned by one of these (or by Connection / Message) from the moment it exists, so an early
// return or an exception cannot leak it, and releasing one is an assignment. A C function that
// makes one writes it straight into its owner through put().
#pragma once

#include <utility>

struct sd_bus_slot;
struct sd_event;
struct sd_event_source;

namespace pellarin::bus {

// How each owned type is released (handle.cpp).
void release(sd_bus_slot* slot) noexcept;
// Disabled before the reference goes, so the source can never fire again, even when something
// else still holds a reference.
void release(sd_event_source* source) noexcept;
void release(sd_event* event) noexcept;

// Owns one reference to a T; adopts the reference it is constructed with.
template <class T>
class Owned {
public:
    Owned() = default;
    explicit Owned(T* adopted) noexcept : object_(adopted) {}
    Owned(Owned&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    T* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Releases the object; the handle is empty afterwards. The handle is emptied before the
    // release, so code the release runs never sees a half-released object here.
    void reset() noexcept {
        if (T* object = std::exchange(object_, nullptr)) release(object);
    }

    // For a C function's out-parameter: releases what is held and lends the empty slot.
    T** put() noexcept {
        reset();
        return &object_;
    }

private:
    T* object_ = nullptr;
};

using Slot = Owned<sd_bus_slot>;
using EventSource = Owned<sd_event_source>;
using Event = Owned<sd_event>;

}  // namespace pellarin::bus
