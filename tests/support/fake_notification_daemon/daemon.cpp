// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

#include "daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "call_lines.hpp"
#include "support/value_wire.hpp"

namespace pellarin::fake_daemon {
namespace {

constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kInvalidId = "org.freedesktop.Notifications.InvalidId";

// Turns a negative errno from sd-bus or sd-event into std::system_error named after the step. Zero
// and positive results pass through, so callers can keep a positive result.
int check(int r, const std::string& step) {
    if (r < 0) throw std::system_error(-r, std::generic_category(), step);
    return r;
}

// A monotonic timer USEC from now, accurate to 1 us (sd-event would otherwise coalesce it by
// up to 250 ms). By hand, as elogind 246 has no sd_event_add_time_relative.
int add_timer_in(sd_event* event, sd_event_source** source, std::uint64_t usec,
                 sd_event_time_handler_t handler, void* userdata) {
    std::uint64_t now = 0;
    const int r = sd_event_now(event, CLOCK_MONOTONIC, &now);
    // If the loop's cached time cannot be read, the negative errno is returned for the caller's
    // check.
    if (r < 0) return r;
    return sd_event_add_time(event, source, CLOCK_MONOTONIC, now + usec, 1, handler, userdata);
}

// Builds an InvalidArgs failure. For example, Notify called with "s" gives the message: Notify
// takes "susssasa{sv}i", not "s".
ReplyPlan invalid_args(const char* member, const char* expected, const std::string& signature) {
    return {Outcome::failure({kInvalidArgs, std::string(member) + " takes \"" + expected +
                                                "\", not \"" + signature + "\""})};
}

}  // namespace

// Each Delayed owns its timer source, so erasing an entry from delayed_ also drops its timer.
Daemon::Delayed::~Delayed() {
    sd_event_source_unref(timer);
}

void Daemon::MessageUnref::operator()(sd_bus_message* message) const {
    sd_bus_message_unref(message);
}

// options_ is declared before ids_, so ids_ is built from the already-moved options. Without
// --chaos the generator is seeded with 0, but chaos_fails never draws from it.
Daemon::Daemon(Options options)
    : options_(std::move(options)), ids_(options_.ids), chaos_(options_.chaos_seed.value_or(0)) {}

Daemon::~Daemon() {
    // Held and delayed entries drop their message references and timers before the loop, slot and
    // bus are released. Flushing the bus sends queued replies before it closes.
    delayed_.clear();
    held_.clear();
    held_until_signal_.clear();
    sd_event_source_unref(retake_timer_);
    sd_bus_slot_unref(object_);
    sd_bus_flush_close_unref(bus_);
    sd_event_unref(event_);
    // out_fd_ differs from stdout only when --record-file opened a file.
    if (out_fd_ != 1) close(out_fd_);
}

int Daemon::run() {
    if (!options_.record_file.empty()) {
        out_fd_ =
            open(options_.record_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out_fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "open " + options_.record_file);
        }
    }
    // A test that stops reading our stdout must not kill us with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An empty address is refused the same way as a missing one.
    if (address == nullptr || *address == '\0') {
        throw std::runtime_error("DBUS_SESSION_BUS_ADDRESS is not set");
    }
    check(sd_event_new(&event_), "sd_event_new");
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGUSR1);
    // Blocking these signals lets sd_event_add_signal receive them through the loop. SIGTERM and
    // SIGINT get no handler, so sd-event's default handler exits the loop with code 0.
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    check(sd_event_add_signal(event_, nullptr, SIGTERM, nullptr, nullptr), "watch SIGTERM");
    check(sd_event_add_signal(event_, nullptr, SIGINT, nullptr, nullptr), "watch SIGINT");
    check(sd_event_add_signal(event_, nullptr, SIGUSR1, on_release, this), "watch SIGUSR1");

    check(sd_bus_new(&bus_), "sd_bus_new");
    check(sd_bus_set_address(bus_, address), "sd_bus_set_address");
    // Marks the connection as a bus client, so sd_bus_start performs the Hello exchange and the
    // name request below can work.
    check(sd_bus_set_bus_client(bus_, 1), "sd_bus_set_bus_client");
    check(sd_bus_start(bus_), "connect to the bus");
    check(sd_bus_attach_event(bus_, event_, SD_EVENT_PRIORITY_NORMAL), "sd_bus_attach_event");
    // A lost connection ends sd_event_loop instead of leaving the daemon idle.
    check(sd_bus_set_exit_on_disconnect(bus_, 1), "sd_bus_set_exit_on_disconnect");
    // The object handler receives every method call on kPath, whatever its interface; handle does
    // the filtering.
    check(sd_bus_add_object(bus_, &object_, kPath, on_call, this), "serve " + std::string(kPath));
    // Not queued: without the name (taken, and not given up to --replace) this fails.
    const std::uint64_t name_flags =
        SD_BUS_NAME_ALLOW_REPLACEMENT | (options_.replace ? SD_BUS_NAME_REPLACE_EXISTING : 0);
    check(sd_bus_request_name(bus_, kName, name_flags), "own org.freedesktop.Notifications");
    if (options_.retake_ms > 0) {
        check(add_timer_in(event_, &retake_timer_, std::uint64_t{options_.retake_ms} * 1000,
                           on_retake, this),
              "add retake timer");
        // The timer fires once; on_retake re-arms and re-enables it on each tick.
        check(sd_event_source_set_enabled(retake_timer_, SD_EVENT_ON), "enable retake timer");
    }
    // "ready" is written only after the name is owned, so a test may call the daemon as soon as it
    // reads this line.
    write_line("ready");
    return check(sd_event_loop(event_), "sd_event_loop");
}

int Daemon::on_call(sd_bus_message* call, void* userdata, sd_bus_error*) {
    // Exceptions must not cross into sd-bus's C callback. A failure is written as a line, and 0 is
    // returned, as for a call this object does not handle.
    try {
        return static_cast<Daemon*>(userdata)->handle(call);
    } catch (const std::exception& error) {
        static_cast<Daemon*>(userdata)->write_line(std::string("internal error: ") + error.what());
        return 0;
    }
}

int Daemon::handle(sd_bus_message* call) {
    const char* interface = sd_bus_message_get_interface(call);
    // A call with no interface header is still matched by member alone. Only a call naming a
    // different interface is passed over.
    if (interface != nullptr && std::strcmp(interface, kInterface) != 0) return 0;
    const std::string member = sd_bus_message_get_member(call);
    // The second argument asks for the complete body signature, not just the part at the current
    // read position. Null counts as an empty body.
    const char* raw_signature = sd_bus_message_get_signature(call, 1);
    const std::string signature = raw_signature != nullptr ? raw_signature : "";

    // The body is read before planning, so record lines show the arguments even for calls rejected
    // with InvalidArgs.
    const auto body = test::read_body(call);
    ReplyPlan plan;
    if (member == "Notify") {
        plan = plan_notify(signature, body);
    } else if (member == "CloseNotification") {
        plan = plan_close(signature);
    } else if (member == "GetCapabilities") {
        plan = signature.empty() ? ReplyPlan{Outcome::with_body({test::Value::strings({"body"})})}
                                 : invalid_args("GetCapabilities", "", signature);
    } else if (member == "GetServerInformation") {
        plan = signature.empty()
                   ? ReplyPlan{Outcome::with_body({test::Value::s("fake-notification-daemon"),
                                                   test::Value::s("pellarin"),
                                                   test::Value::s("1.0"), test::Value::s("1.2")})}
                   : invalid_args("GetServerInformation", "", signature);
    } else {
        return 0;  // sd-bus answers UnknownMethod
    }

    // The line is written before any reply is sent or scheduled for this call.
    write_line(options_.console ? console_line(member, signature, body, plan.outcome)
                                : record_line(member, signature, body, plan.outcome));
    if (plan.outcome.kind == Outcome::Kind::Exit) {
        // Replies already sent reach their callers; this call and any held ones never do.
        sd_bus_flush(bus_);
        // _exit skips Daemon's destructor and atexit handlers, so nothing more is sent or closed
        // after the flush.
        _exit(0);
    }
    // Only Notify replies can be held. Returning 1 tells sd-bus the call is taken, even when its
    // reply is sent later.
    schedule(call, std::move(plan), member == "Notify");
    return 1;
}

ReplyPlan Daemon::plan_notify(const std::string& signature, const std::vector<test::Value>& body) {
    ++notify_count_;
    // Every Notify is counted, malformed ones included, so --exit-after 3 exits on the third
    // Notify whatever its signature. An exit_after of 0 never matches because the count starts at
    // 1.
    if (notify_count_ == options_.exit_after) return {Outcome::exit()};
    if (signature != kNotifySignature) {
        return invalid_args("Notify", kNotifySignature.data(), signature);
    }
    ReplyPlan plan;
    const auto& refused = options_.refused_replaces_ids;
    // body.at(1) is replaces_id. The refusal is checked before --notify-error, so a refused id
    // wins over a scripted error.
    if (std::find(refused.begin(), refused.end(), body.at(1).as_unsigned()) != refused.end()) {
        plan.outcome = Outcome::failure({kInvalidId, "Invalid notification identifier"});
    } else if (options_.notify_error &&
               (options_.notify_error_first == 0 || notify_count_ <= options_.notify_error_first)) {
        plan.outcome = Outcome::failure(*options_.notify_error);
    } else if (chaos_fails(plan.delay_ms)) {
        plan.outcome = Outcome::failure({"org.freedesktop.DBus.Error.Failed", "chaos"});
    } else if (options_.notify_reply_signature) {
        plan.outcome = Outcome::with_body(sample_body(*options_.notify_reply_signature));
    } else {
        // Ids are used up only by successful id replies. Refused, failed and body replies do not
        // advance the sequence.
        plan.outcome = Outcome::with_id(ids_.next());
    }
    // This cannot overwrite a chaos delay, because parse_options rejects --delay-ms together with
    // --chaos.
    delay(plan);
    return plan;
}

ReplyPlan Daemon::plan_close(const std::string& signature) {
    // A wrong signature returns before delay, so that call neither counts toward --prompt nor
    // waits.
    if (signature != "u") return invalid_args("CloseNotification", "u", signature);
    ReplyPlan plan;
    if (options_.close_error) {
        plan.outcome = Outcome::failure(*options_.close_error);
    } else if (chaos_fails(plan.delay_ms)) {
        plan.outcome = Outcome::failure({"org.freedesktop.DBus.Error.Failed", "chaos"});
    } else if (options_.close_reply_signature) {
        plan.outcome = Outcome::with_body(sample_body(*options_.close_reply_signature));
    } else {
        plan.outcome = Outcome::empty();
    }
    delay(plan);
    return plan;
}

void Daemon::delay(ReplyPlan& plan) {
    // The counter advances only when delaying is on. With --delay-ms 50 --prompt 2, the first two
    // valid Notify or CloseNotification calls are answered at once, and each later one after 50
    // ms.
    if (options_.delay_ms > 0 && ++delayable_count_ > options_.prompt) {
        plan.delay_ms = options_.delay_ms;
    }
}

bool Daemon::chaos_fails(unsigned& delay_ms) {
    if (!options_.chaos_seed) return false;
    // Two draws per call in a fixed order: the same seed and call order give the same script.
    const bool fails = chaos_() % 8 == 0;
    delay_ms = static_cast<unsigned>(chaos_() % 21);
    return fails;
}

void Daemon::schedule(sd_bus_message* call, ReplyPlan plan, bool holdable) {
    // Checked before --hold. Once the first N Notify calls are held, held_first_count_ stops them
    // from being held, and later calls take the normal path.
    if (holdable && held_first_count_ < options_.hold_first) {
        ++held_first_count_;
        held_until_signal_.push_back(
            {MessagePtr(sd_bus_message_ref(call)), std::move(plan.outcome)});
        return;
    }
    if (options_.hold > 0 && holdable) {
        held_.push_back({MessagePtr(sd_bus_message_ref(call)), std::move(plan.outcome)});
        if (held_.size() < options_.hold) return;
        // Replies go out in reverse order. With --hold 3 and calls A, B, C, the order is C, B, A.
        for (auto held = held_.rbegin(); held != held_.rend(); ++held) {
            send_reply(held->call.get(), held->outcome);
        }
        held_.clear();
        return;
    }
    if (plan.delay_ms == 0) {
        send_reply(call, plan.outcome);
        return;
    }
    // std::list keeps each Delayed at a fixed address, which is passed to its timer as userdata.
    // Later emplacements do not move earlier entries.
    Delayed& delayed = delayed_.emplace_back();
    delayed.daemon = this;
    delayed.call.reset(sd_bus_message_ref(call));
    delayed.outcome = std::move(plan.outcome);
    check(add_timer_in(event_, &delayed.timer, std::uint64_t{plan.delay_ms} * 1000, on_timer,
                       &delayed),
          "add reply timer");
}

int Daemon::on_timer(sd_event_source*, std::uint64_t, void* userdata) {
    auto* delayed = static_cast<Delayed*>(userdata);
    Daemon* self = delayed->daemon;
    self->send_reply(delayed->call.get(), delayed->outcome);
    // sd-event defers freeing a source that is being dispatched.
    self->delayed_.remove_if([&](const Delayed& entry) { return &entry == delayed; });
    return 0;
}

int Daemon::on_release(sd_event_source*, const struct signalfd_siginfo*, void* userdata) {
    auto* self = static_cast<Daemon*>(userdata);
    // These replies go out in arrival order, unlike those of --hold. A second SIGUSR1 finds the
    // list empty.
    for (const auto& held : self->held_until_signal_)
        self->send_reply(held.call.get(), held.outcome);
    self->held_until_signal_.clear();
    return 0;
}

int Daemon::on_retake(sd_event_source* source, std::uint64_t usec, void* userdata) {
    auto* self = static_cast<Daemon*>(userdata);
    // Asynchronous: the calls keep being answered while the bus hands the name over.
    const std::uint64_t flags = SD_BUS_NAME_ALLOW_REPLACEMENT | SD_BUS_NAME_REPLACE_EXISTING;
    // No reply callback is given, so the outcome of the request is not observed. ALLOW_REPLACEMENT
    // is kept, so others can still take the name back.
    check(sd_bus_request_name_async(self->bus_, nullptr, kName, flags, nullptr, nullptr),
          "retake the name");
    // The timer is re-armed from its scheduled time usec rather than from now, so the ticks do not
    // drift. A one-shot source must also be enabled again.
    check(sd_event_source_set_time(source, usec + std::uint64_t{self->options_.retake_ms} * 1000),
          "rearm retake timer");
    return check(sd_event_source_set_enabled(source, SD_EVENT_ON), "enable retake timer");
}

void Daemon::send_reply(sd_bus_message* call, const Outcome& outcome) {
    sd_bus_message* reply = nullptr;
    // Id and Empty replies are sent whole here. Body and Error build a message in reply and share
    // the append and send code after the switch. Exit sends nothing.
    switch (outcome.kind) {
        case Outcome::Kind::Id:
            check(sd_bus_reply_method_return(call, "u", outcome.id), "reply");
            return;
        case Outcome::Kind::Empty:
            check(sd_bus_reply_method_return(call, nullptr), "reply");
            return;
        case Outcome::Kind::Body:
            check(sd_bus_message_new_method_return(call, &reply), "build reply");
            break;
        case Outcome::Kind::Error: {
            // A NULL message adds no body at all: the error reply's signature is "".
            sd_bus_error error{};
            error.name = outcome.error.name.c_str();
            check(sd_bus_message_new_method_error(call, &reply, &error), "build error reply");
            if (outcome.error.message) {
                // Copied as given: sd-bus's own append refuses noncharacters, which D-Bus allows.
                const std::string& text = *outcome.error.message;
                char* space = nullptr;
                check(sd_bus_message_append_string_space(reply, text.size(), &space),
                      "append error message");
                std::memcpy(space, text.data(), text.size());
            }
            break;
        }
        case Outcome::Kind::Exit:
            return;
    }
    // MessagePtr takes the reference returned by new_method_*, releasing it after sending or when
    // an append throws.
    MessagePtr owned(reply);
    // The values are appended after the error's message string, if there is one.
    test::append_values(reply, outcome.body);
    check(sd_bus_send(bus_, reply, nullptr), "send reply");
}

void Daemon::write_line(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    // write may write only part of the line, so the loop continues from done. EINTR is retried,
    // and any other failure or a zero-byte write gives up on this line.
    while (done < text.size()) {
        const ssize_t wrote = write(out_fd_, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;  // nobody reads any more; keep serving
        done += static_cast<std::size_t>(wrote);
    }
}

}  // namespace pellarin::fake_daemon
