// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "support/bus_client.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "support/value_wire.hpp"

namespace pellarin::test {
namespace {

// Name, path and interface of the message bus itself; call_bus, get_name_owner and the owner match
// rule all use them.
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// sd-bus reports failure as a negative errno. This turns it into std::system_error tagged with
// `step` and passes non-negative results through unchanged.
int check(int r, const std::string& step) {
    if (r < 0) throw std::system_error(-r, std::generic_category(), step);
    return r;
}

// An empty string becomes null, so sd-bus leaves that header field out.
const char* or_null(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}

}  // namespace

// One in-flight call: where its reply goes, and the slot that keeps its callback registered.
// Entries live in a std::list of unique_ptr, so the address handed to sd-bus as userdata stays
// valid while other entries come and go.
struct BusClient::Pending {
    std::size_t index = 0;
    std::vector<Arrival>* sink = nullptr;
    sd_bus_slot* slot = nullptr;
    bool answered = false;

    // Dropping the slot also drops the callback, which is how a call still unanswered gets
    // cancelled.
    ~Pending() { sd_bus_slot_unref(slot); }

    // sd-bus calls this for a method return and for an error reply alike. It appends to the sink
    // chosen at send time and marks the entry so that forget_answered can free it.
    static int on_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Pending*>(userdata);
        self->sink->push_back({self->index, CallResult::from_reply(reply)});
        self->answered = true;
        return 1;  // handled; otherwise sd-bus passes the reply on to filters
    }
};

// If any step fails, the half-built connection is closed and dropped before the exception
// propagates, because a throwing constructor never runs the destructor.
BusClient::BusClient(const std::string& address) {
    check(sd_bus_new(&bus_), "sd_bus_new");
    try {
        check(sd_bus_set_address(bus_, address.c_str()), "sd_bus_set_address " + address);
        check(sd_bus_set_bus_client(bus_, 1), "sd_bus_set_bus_client");
        check(sd_bus_start(bus_), "connect to " + address);
        // sd_bus_start only begins the exchange; the unique name proves Hello completed.
        const char* unique = nullptr;
        check(sd_bus_get_unique_name(bus_, &unique), "Hello on " + address);
    } catch (...) {
        sd_bus_flush_close_unref(bus_);
        throw;
    }
}

BusClient::~BusClient() {
    // The slots are released before the connection closes, which cancels every call still
    // outstanding.
    pending_.clear();
    sd_bus_flush_close_unref(bus_);
}

std::string BusClient::unique_name() const {
    const char* unique = nullptr;
    check(sd_bus_get_unique_name(bus_, &unique), "sd_bus_get_unique_name");
    return unique;
}

BusClient::Pending& BusClient::send(const MethodCall& call, std::size_t index,
                                    std::vector<Arrival>* sink) {
    sd_bus_message* message = nullptr;
    // An empty destination or a nullopt interface becomes null, so the message carries no such
    // field.
    check(sd_bus_message_new_method_call(
              bus_, &message, or_null(call.destination), call.path.c_str(),
              call.interface ? call.interface->c_str() : nullptr, call.member.c_str()),
          "build call " + call.member);
    // The Pending is created before sending so that on_reply has a fixed address to receive as
    // userdata.
    auto pending = std::make_unique<Pending>();
    pending->index = index;
    pending->sink = sink;
    // If the append, the customize hook or the send fails, the message is freed and the Pending,
    // not yet in pending_, is destroyed with it.
    try {
        append_values(message, call.args);
        if (call.customize) call.customize(message);
        // UINT64_MAX: no sd-bus timeout at all; the test's deadline bounds the wait instead.
        check(sd_bus_call_async(bus_, &pending->slot, message, Pending::on_reply, pending.get(),
                                UINT64_MAX),
              "send " + call.member);
    } catch (...) {
        sd_bus_message_unref(message);
        throw;
    }
    sd_bus_message_unref(message);
    pending_.push_back(std::move(pending));
    // The reference stays valid until forget_answered or the caller removes this entry.
    return *pending_.back();
}

// Runs before every new send, so entries whose replies were already delivered do not pile up
// across calls.
void BusClient::forget_answered() {
    pending_.remove_if([](const auto& pending) { return pending->answered; });
}

// `done` is checked before every step, so a condition that already holds returns at once without
// touching the connection.
bool BusClient::process_until(const std::function<bool()>& done, Deadline deadline) {
    for (;;) {
        if (done()) return true;
        const int processed = sd_bus_process(bus_, nullptr);
        if (processed < 0) {
            // A lost connection first fails every pending call, which may be what we await.
            if (done()) return true;
            check(processed, "sd_bus_process");
        }
        // Something was dispatched and more may be queued, so the loop repeats without waiting.
        if (processed > 0) continue;
        // The deadline has passed and nothing is left to process; the result is simply whether
        // `done` holds now.
        if (Clock::now() >= deadline) return done();
        // The sleep never lasts past the deadline; EINTR just reruns the loop.
        const int waited = sd_bus_wait(bus_, remaining_usec(deadline));
        if (waited < 0 && waited != -EINTR) check(waited, "sd_bus_wait");
    }
}

CallResult BusClient::call(const MethodCall& call, Deadline deadline) {
    forget_answered();
    // A private sink keeps this reply apart from start_call's arrivals_.
    std::vector<Arrival> reply;
    Pending& pending = send(call, 0, &reply);
    // The return value is not needed, because an empty `reply` already means the deadline passed
    // first.
    process_until([&] { return !reply.empty(); }, deadline);
    // Unanswered: dropping the slot cancels the call, so no reply lands here later.
    pending_.remove_if([&](const auto& entry) { return entry.get() == &pending; });
    // A default-constructed CallResult stands for no reply.
    return reply.empty() ? CallResult{} : std::move(reply.front().result);
}

std::size_t BusClient::start_call(const MethodCall& call) {
    forget_answered();
    // Indexes count every start_call on this client from 0 and are never reused.
    const std::size_t index = started_++;
    // arrivals_ is never cleared, so the counts passed to wait_for_arrivals are totals since the
    // client was created.
    send(call, index, &arrivals_);
    return index;
}

testing::AssertionResult BusClient::wait_for_arrivals(std::size_t count, Deadline deadline) {
    // The count is a running total. After three start_calls, waiting for 3 succeeds once all three
    // replies are in, in any order.
    if (process_until([&] { return arrivals_.size() >= count; }, deadline)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "only " << arrivals_.size() << " of " << count
                                       << " replies arrived before the deadline";
}

std::vector<Arrival> BusClient::call_concurrently(const std::vector<MethodCall>& calls,
                                                  Deadline deadline) {
    forget_answered();
    std::vector<Arrival> replies;
    // The batch's own entries are remembered so that only they are removed afterwards; entries
    // from start_call keep their slots.
    std::vector<Pending*> sent;
    for (std::size_t index = 0; index < calls.size(); ++index) {
        sent.push_back(&send(calls[index], index, &replies));
    }
    process_until([&] { return replies.size() == calls.size(); }, deadline);
    // Removing the batch's entries cancels any call still unanswered, so no late reply can be
    // appended to `replies` after it is returned.
    pending_.remove_if([&](const auto& entry) {
        return std::find(sent.begin(), sent.end(), entry.get()) != sent.end();
    });
    return replies;
}

// Any error reply from the bus becomes std::runtime_error carrying the reply's text.
CallResult BusClient::call_bus(const char* member, std::vector<Value> args) {
    CallResult result = call({.destination = kBusName,
                              .path = kBusPath,
                              .interface = kBusName,
                              .member = member,
                              .args = std::move(args)});
    if (!result.ok()) {
        throw std::runtime_error(std::string(member) + " failed: " + to_string(result));
    }
    return result;
}

bool BusClient::name_has_owner(const std::string& name) {
    // The first body value is read as a boolean; at() throws if the reply has no body.
    return call_bus("NameHasOwner", {Value::s(name)}).body.at(0).as_bool();
}

std::optional<std::string> BusClient::get_name_owner(const std::string& name) {
    // This does not go through call_bus, because NameHasNoOwner is an expected answer meaning no
    // owner; other errors still throw below.
    CallResult result = call({.destination = kBusName,
                              .path = kBusPath,
                              .interface = kBusName,
                              .member = "GetNameOwner",
                              .args = {Value::s(name)}});
    if (result.kind == CallResult::Kind::Error &&
        result.error_name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        return std::nullopt;
    }
    if (!result.ok()) throw std::runtime_error("GetNameOwner failed: " + to_string(result));
    return result.string();
}

std::uint32_t BusClient::request_name(const std::string& name, std::uint32_t flags) {
    return call_bus("RequestName", {Value::s(name), Value::u(flags)}).u32();
}

std::uint32_t BusClient::release_name(const std::string& name) {
    return call_bus("ReleaseName", {Value::s(name)}).u32();
}

std::uint32_t BusClient::connection_unix_pid(const std::string& name) {
    return call_bus("GetConnectionUnixProcessID", {Value::s(name)}).u32();
}

testing::AssertionResult BusClient::wait_for_owner_state(const std::string& name, bool owned,
                                                         Deadline deadline) {
    // The state shared with the callback through userdata lives on this stack frame. The match
    // slot is declared after it, so the match is removed before this state goes away.
    struct Watch {
        bool owned;
        bool reached = false;
    } watch{owned};
    auto on_owner_changed = [](sd_bus_message* signal, void* userdata, sd_bus_error*) -> int {
        auto* self = static_cast<Watch*>(userdata);
        const char* changed = nullptr;
        const char* old_owner = nullptr;
        const char* new_owner = nullptr;
        // An empty new owner means the name lost its owner, so the emptiness is compared with the
        // wanted state. Returning 0 leaves the signal to other handlers as well.
        if (sd_bus_message_read(signal, "sss", &changed, &old_owner, &new_owner) >= 0 &&
            (*new_owner != '\0') == self->owned) {
            self->reached = true;
        }
        return 0;
    };
    // arg0 limits the match to signals about this one name.
    const std::string rule =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
        name + "'";
    sd_bus_slot* slot = nullptr;
    check(sd_bus_add_match(bus_, &slot, rule.c_str(), on_owner_changed, &watch), "AddMatch");
    // The match is released on every return path, including the early one below.
    std::unique_ptr<sd_bus_slot, decltype(&sd_bus_slot_unref)> match(slot, sd_bus_slot_unref);

    // Asked only after the match is in place, so a change in between is not missed.
    if (name_has_owner(name) == owned) return testing::AssertionSuccess();
    // Only a change towards `owned` sets `reached`; a change the other way leaves it false, so the
    // loop keeps waiting.
    if (process_until([&] { return watch.reached; }, deadline)) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << name << (owned ? " got no owner" : " kept its owner") << " before the deadline";
}

testing::AssertionResult BusClient::wait_for_name(const std::string& name, Deadline deadline) {
    return wait_for_owner_state(name, true, deadline);
}

testing::AssertionResult BusClient::wait_for_name_gone(const std::string& name, Deadline deadline) {
    return wait_for_owner_state(name, false, deadline);
}

}  // namespace pellarin::test
