// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "support/fake_bus.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>

namespace pellarin::test {
namespace {

// Both the destination that marks calls meant for the bus itself and the sender of every reply the
// fake bus sends.
constexpr const char* kBusName = "org.freedesktop.DBus";

int check(int r, const char* step) {
    if (r < 0) throw std::system_error(-r, std::generic_category(), step);
    return r;
}

bool is_bus_call(sd_bus_message* m, const char* member) {
    return sd_bus_message_is_method_call(m, kBusName, member) > 0;
}

// A reply from the bus carries the bus as its sender, as dbus-daemon's do.
void reply(sd_bus_message* call, const std::function<void(sd_bus_message*)>& fill) {
    sd_bus_message* answer = nullptr;
    check(sd_bus_message_new_method_return(call, &answer), "new method return");
    check(sd_bus_message_set_sender(answer, kBusName), "set sender");
    if (fill) fill(answer);
    // A null bus sends on the message's own bus, the connection the call arrived on.
    const int r = sd_bus_send(nullptr, answer, nullptr);
    sd_bus_message_unref(answer);
    check(r, "send reply");
}

}  // namespace

FakeBus::FakeBus() {
    std::string pattern = "/tmp/pellarin-fake-bus-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    directory_ = pattern;
    // Non-blocking, so accept4 after poll cannot hang; the backlog of 1 fits the single client
    // served.
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (directory_ / "bus").string();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
        listen(listener_, 1) < 0) {
        const int error = errno;
        close(listener_);
        throw std::system_error(error, std::generic_category(), "bind/listen " + path);
    }
}

FakeBus::~FakeBus() {
    // name_request_ may still hold an unanswered RequestName. Both unref calls accept null, which
    // covers a bus that never got a client.
    sd_bus_message_unref(name_request_);
    sd_bus_flush_close_unref(bus_);
    if (listener_ >= 0) close(listener_);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::string FakeBus::address() const {
    return "unix:path=" + (directory_ / "bus").string();
}

testing::AssertionResult FakeBus::accept_client(Deadline deadline) {
    // Only one client is ever served; later calls reuse its connection.
    if (bus_ != nullptr) return testing::AssertionSuccess();
    pollfd waiting{listener_, POLLIN, 0};
    // A timeout and a poll error are both reported as no client connecting.
    if (poll(&waiting, 1, poll_timeout_ms(deadline)) <= 0)
        return testing::AssertionFailure() << "no client connected to the fake bus";
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return testing::AssertionFailure() << "accept: " << std::strerror(errno);
    sd_id128_t id;
    check(sd_id128_randomize(&id), "sd_id128_randomize");
    check(sd_bus_new(&bus_), "sd_bus_new");
    check(sd_bus_set_fd(bus_, fd, fd), "sd_bus_set_fd");
    // Server mode needs an id, so a random one is made. With it, sd-bus does the server side of
    // the handshake with the client.
    check(sd_bus_set_server(bus_, 1, id), "sd_bus_set_server");
    check(sd_bus_start(bus_), "sd_bus_start");
    return testing::AssertionSuccess();
}

void FakeBus::answer_bus_call(sd_bus_message* call) {
    if (is_bus_call(call, "Hello")) {
        // Hello is answered with kClientName as the client's unique name, which ping_client later
        // uses as the destination.
        reply(call, [](sd_bus_message* m) {
            check(sd_bus_message_append(m, "s", kClientName), "append");
        });
    } else if (is_bus_call(call, "RequestName") && name_request_ == nullptr) {
        const char* name = nullptr;
        std::uint32_t flags = 0;
        check(sd_bus_message_read(call, "su", &name, &flags), "read RequestName");
        name_request_text_ = std::string(name) + " " + std::to_string(flags);
        name_request_ = sd_bus_message_ref(call);
    } else if (is_bus_call(call, "AddMatch") || is_bus_call(call, "RemoveMatch")) {
        // Matches get an empty reply; the fake bus emits no signals that would need them.
        reply(call, nullptr);
    } else {
        sd_bus_reply_method_errorf(call, "org.freedesktop.DBus.Error.UnknownMethod",
                                   "the fake bus knows no %s", sd_bus_message_get_member(call));
    }
}

bool FakeBus::process() {
    for (;;) {
        sd_bus_message* m = nullptr;
        const int r = sd_bus_process(bus_, &m);
        // A negative result, for example from a client that hung up, stops processing; serve_until
        // then judges by its condition alone.
        if (r < 0) return false;
        if (m != nullptr) {
            // Only method calls addressed to the bus itself are answered; any other message handed
            // back here is dropped.
            if (sd_bus_message_is_method_call(m, nullptr, nullptr) > 0 &&
                sd_bus_message_get_destination(m) != nullptr &&
                std::string_view(sd_bus_message_get_destination(m)) == kBusName) {
                answer_bus_call(m);
            }
            sd_bus_message_unref(m);
        }
        if (r == 0) return true;
    }
}

bool FakeBus::serve_until(const std::function<bool()>& done, Deadline deadline) {
    // Without a client, the condition is still checked once, so state the caller already has can
    // satisfy it.
    if (!accept_client(deadline)) return done();
    using namespace std::chrono_literals;
    for (;;) {
        // After a failure the condition decides, so something seen before the client left still
        // counts.
        if (!process()) return done();
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        // Waiting in slices of at most 20 ms re-checks the condition and the deadline regularly;
        // with 5 ms left, the slice ends at the deadline itself.
        const Deadline slice = std::min(deadline, deadline_after(20ms));
        sd_bus_wait(bus_, remaining_usec(slice));
    }
}

testing::AssertionResult FakeBus::wait_for_name_request(Deadline deadline) {
    if (auto accepted = accept_client(deadline); !accepted) return accepted;
    if (serve_until([this] { return name_request_ != nullptr; }, deadline))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the client sent no RequestName";
}

std::string FakeBus::name_request() const {
    return name_request_text_;
}

void FakeBus::answer_name_request(std::uint32_t code) {
    // Needs the call held by a successful wait_for_name_request. The flush writes the reply out
    // before the test goes on.
    reply(name_request_,
          [code](sd_bus_message* m) { check(sd_bus_message_append(m, "u", code), "append"); });
    check(sd_bus_flush(bus_), "sd_bus_flush");
}

testing::AssertionResult FakeBus::ping_client(Deadline deadline) {
    sd_bus_message* ping = nullptr;
    check(sd_bus_message_new_method_call(bus_, &ping, kClientName, "/", "org.freedesktop.DBus.Peer",
                                         "Ping"),
          "new Ping");
    // The client sees the Ping as coming from ":1.0".
    check(sd_bus_message_set_sender(ping, ":1.0"), "set sender");
    struct Answer {
        bool arrived = false;
        std::string error;
    } answer;
    sd_bus_slot* slot = nullptr;
    // The callback records that an answer came and, for an error reply, its name. answer is a
    // local, so the slot is released below before answer goes out of scope, which keeps the
    // callback from running later.
    const int r = sd_bus_call_async(
        bus_, &slot, ping,
        [](sd_bus_message* m, void* userdata, sd_bus_error*) {
            auto* a = static_cast<Answer*>(userdata);
            a->arrived = true;
            if (const sd_bus_error* e = sd_bus_message_get_error(m)) a->error = e->name;
            return 1;
        },
        &answer, UINT64_MAX);
    sd_bus_message_unref(ping);
    check(r, "send Ping");
    // The answer reaches the callback through sd_bus_process inside serve_until.
    const bool arrived = serve_until([&] { return answer.arrived; }, deadline);
    sd_bus_slot_unref(slot);
    if (!arrived) return testing::AssertionFailure() << "the client did not answer Ping";
    if (!answer.error.empty())
        return testing::AssertionFailure() << "Ping was answered with " << answer.error;
    return testing::AssertionSuccess();
}

}  // namespace pellarin::test
