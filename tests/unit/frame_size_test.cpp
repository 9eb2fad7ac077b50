// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// Every call of the portal runs in coroutine frames on the heap. A frame that fits glibc's
// per-thread cache (blocks of up to 1 032 bytes) is served on malloc's fast path; a larger one
// takes the slow path on every call. These tests catch a frame that grows past 1 024 bytes,
// and a waiting call that holds more than its frames and its texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "bus/task.hpp"
#include "gate.hpp"
#include "heap_counter.hpp"
#include "notification/portal.hpp"
#include "notification/portal_interface.hpp"

namespace pellarin::notification {
namespace {

using test::Gate;
using test::HeapWatch;

constexpr std::size_t kMaxFrame = 1024;
// What an Add waiting in its pair's line may hold besides its texts: its two frames, together
// no more than one frame may be.
constexpr std::size_t kMaxWaitingAdd = kMaxFrame;

bus::VariantDict notification(const std::string& title, const std::string& body) {
    bus::VariantDict dict;
    dict.emplace("title", bus::VariantValue::string(title));
    dict.emplace("body", bus::VariantValue::string(body));
    dict.emplace("icon", bus::VariantValue::string("info"));
    dict.emplace("priority", bus::VariantValue::string("high"));
    return dict;
}

// The blocks asked for while `make()` makes a task: its frames, and nothing else.
template <class Make>
std::vector<std::size_t> frames_of(const char* name, Make make) {
    std::vector<std::size_t> sizes;
    {
        HeapWatch watch;
        auto task = make();
        EXPECT_TRUE(task);
        sizes = watch.sizes();
    }
    for (std::size_t size : sizes) {
        std::cout << name << " frame: " << size << " B\n";
        EXPECT_LE(size, kMaxFrame) << name;
    }
    return sizes;
}

TEST(CallFrames, EveryOperationFrameFitsTheFastPath) {
    NotificationPortal portal;
    auto dict = notification("Build finished", "No errors");
    const PortalKeyView pair{"org.example.App", "n-1"};
    EXPECT_EQ(frames_of("add_notification",
                        [&] {
                            return add_notification(portal, bus::Connection(), "org.example.App",
                                                    "n-1", hash_pair(pair), dict);
                        })
                  .size(),
              1u);
    EXPECT_EQ(frames_of("remove_notification",
                        [&] {
                            return remove_notification(portal, bus::Connection(), "org.example.App",
                                                       "n-1", hash_pair(pair));
                        })
                  .size(),
              1u);
}

// The top-level tasks that answer the two methods, made as the object server makes them.
TEST(CallFrames, EveryMethodTaskFitsTheFastPath) {
    PortalInterface interface(std::make_unique<NotificationPortal>());
    for (const char* member : {"AddNotification", "RemoveNotification"}) {
        const bus::Method* method = interface.find_method(member);
        ASSERT_NE(method, nullptr);
        const auto& handler = std::get<bus::AnswerLater>(method->handler);
        bus::CallArguments arguments;
        arguments.strings = {"org.example.App", "n-1"};
        if (std::string_view(member) == "AddNotification")
            arguments.dict = notification("Build finished", "No errors");
        bus::Invocation invocation{bus::IncomingCall(bus::Connection(), bus::Message()),
                                   std::move(arguments), nullptr};
        // The operation's frame and the frame of the task that answers the call.
        EXPECT_EQ(frames_of(member, [&] { return handler(std::move(invocation)); }).size(), 2u);
    }
}

// The pair's turn, held until the test opens the gate.
bus::Task<void> hold_turn(PairQueue& pairs, const HashedKey& key, Gate& gate) {
    const auto turn = co_await pairs.arrive(key);
    co_await gate;
}

// A call that waits for its pair's turn keeps its frames and the texts it will send (moved out
// of the decoded dictionary), nothing else of the call's arguments; the object server has
// released its message already.
TEST(CallFrames, AnAddWaitingInItsPairsLineHoldsItsFramesAndItsTexts) {
    auto owned = std::make_unique<NotificationPortal>();
    NotificationPortal& portal = *owned;
    PortalInterface interface(std::move(owned));
    const std::string app = "org.example.App", id = "n-1";
    const HashedKey key(app, id);
    Gate gate;
    bus::TaskSet tasks;
    tasks.spawn(hold_turn(portal.pairs, key, gate));

    const std::string title(200, 't'), body(600, 'b');
    bus::CallArguments arguments;
    arguments.strings = {app, id};
    arguments.dict = notification(title, body);
    bus::Invocation invocation{bus::IncomingCall(bus::Connection(), bus::Message()),
                               std::move(arguments), nullptr};
    const auto& handler =
        std::get<bus::AnswerLater>(interface.find_method("AddNotification")->handler);
    std::size_t held = 0;
    std::vector<std::size_t> sizes;
    {
        HeapWatch watch;
        ASSERT_TRUE(tasks.spawn(handler(std::move(invocation))));
        held = watch.held();
        sizes = watch.sizes();
    }
    EXPECT_EQ(tasks.size(), 2u) << "the add waits in its pair's line";
    std::cout << "waiting add holds " << held << " B besides its texts\n";
    EXPECT_LE(held, kMaxWaitingAdd);
    // Its two frames: the texts move out of the dictionary, nothing is copied.
    EXPECT_EQ(sizes.size(), 2u);
    tasks.cancel_all();
}

}  // namespace
}  // namespace pellarin::notification
