// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// A bounded soak: many random AddNotification / RemoveNotification calls over a thousand pairs,
// many in flight, against a daemon that answers late, out of order and sometimes with errors.
// A model of the registry, kept from the replies, predicts which daemon ids must be closed;
// the daemon's records show which were. The service's memory must not grow with the calls.
//
// PELLARIN_SOAK_CALLS sets the number of random calls (default below, smaller in a sanitizer
// build); PELLARIN_SOAK_SEED sets the seed of the calls and of the daemon's chaos.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/bus_client.hpp"
#include "support/child_process.hpp"
#include "support/deadline.hpp"
#include "support/fake_notification_daemon_process.hpp"
#include "support/portal_calls.hpp"
#include "support/service_process.hpp"
#include "support/test_bus.hpp"

namespace pellarin::test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

// About ten seconds on an idle two-core machine in either build.
constexpr std::size_t kDefaultCalls = kSanitizerBuild ? 20'000 : 50'000;
constexpr std::uint64_t kDefaultSeed = 20'240'611;
constexpr std::size_t kWarmUpCalls = 2'000;
constexpr std::size_t kAppIds = 10;
constexpr std::size_t kIdsPerApp = 100;  // 1 000 pairs
constexpr std::size_t kInFlight = 64;

// What the daemon's --chaos failures look like once the service has prefixed them.
constexpr const char* kChaosNotify = "Notify: org.freedesktop.DBus.Error.Failed: chaos";
constexpr const char* kChaosClose = "CloseNotification: org.freedesktop.DBus.Error.Failed: chaos";

std::uint64_t number_from_environment(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::stoull(text);
}

std::uint64_t resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
    }
    throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

// After start-up the service writes nothing on stderr, so whatever is there is a finding:
// a sanitizer report (AddressSanitizer, UndefinedBehaviorSanitizer "runtime error",
// LeakSanitizer at exit) or a notice of the service's own.
testing::AssertionResult has_empty_stderr(const ChildProcess& service) {
    const std::string text = service.stderr_text();
    if (text.empty()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the service wrote on stderr:\n" << text;
}

// The value of `field="..."` in a record; the soak's strings hold no quotes or escapes.
std::optional<std::string> quoted_field(std::string_view record, std::string_view field) {
    const std::string start = " " + std::string(field) + "=\"";
    const auto at = record.find(start);
    if (at == std::string_view::npos) return std::nullopt;
    const auto from = at + start.size();
    const auto end = record.find('"', from);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(record.substr(from, end - from));
}

// How the daemon answered one call, from the end of its record: with an id, with an empty
// return, or (neither) with the chaos error.
struct Answer {
    std::optional<std::uint32_t> id;
    bool ok = false;
};

std::optional<Answer> answer_of(std::string_view record) {
    const auto arrow = record.rfind(" -> ");
    if (arrow == std::string_view::npos) return std::nullopt;
    const std::string_view outcome = record.substr(arrow + 4);
    Answer answer;
    if (outcome == "ok") {
        answer.ok = true;
    } else if (outcome == "error org.freedesktop.DBus.Error.Failed \"chaos\"") {
        // neither an id nor ok
    } else if (!outcome.empty() && outcome.find_first_not_of("0123456789") == std::string::npos) {
        answer.id = static_cast<std::uint32_t>(std::stoul(std::string(outcome)));
    } else {
        return std::nullopt;
    }
    return answer;
}

enum class Kind { Add, Remove };

struct Pair {
    std::string app_id;
    std::string id;
};

struct Call {
    Kind kind = Kind::Add;
    std::size_t pair = 0;
    // Remove: the Add call whose entry the registry held when this call ran, if any.
    std::optional<std::size_t> takes;
    std::optional<CallResult> result;
};

// Drives the calls and keeps the model. At most one call per pair is in flight, so the order in
// which the service finishes the calls of one pair is the order of their replies, and the model
// is exact.
class Soak {
public:
    explicit Soak(BusClient& client)
        : client_(client), stored_(kAppIds * kIdsPerApp), busy_(kAppIds * kIdsPerApp) {
        for (std::size_t app = 0; app < kAppIds; ++app) {
            for (std::size_t n = 0; n < kIdsPerApp; ++n) {
                pairs_.push_back(
                    {"org.example.Soak" + std::to_string(app), "n" + std::to_string(n)});
            }
        }
    }

    const std::vector<Call>& calls() const { return calls_; }
    const std::vector<Pair>& pairs() const { return pairs_; }

    // `count` calls on random idle pairs: mostly Add for a pair without an entry and Remove for
    // one with an entry, but also replacing Adds and Removes of unknown pairs.
    testing::AssertionResult random_calls(std::size_t count, std::mt19937_64& random) {
        std::uniform_int_distribution<std::size_t> any_pair(0, pairs_.size() - 1);
        std::uniform_int_distribution<int> percent(0, 99);
        for (std::size_t n = 0; n < count; ++n) {
            if (auto waited = wait_for_room(); !waited) return waited;
            std::size_t pair = any_pair(random);
            while (busy_[pair]) pair = any_pair(random);
            const bool add = percent(random) < (stored_[pair] ? 30 : 75);
            start(add ? Kind::Add : Kind::Remove, pair);
        }
        return drain();
    }

    testing::AssertionResult remove_all() {
        for (std::size_t pair = 0; pair < pairs_.size(); ++pair) {
            if (auto waited = wait_for_room(); !waited) return waited;
            // Finish the pair's own call first, so its Remove comes after it.
            while (busy_[pair]) {
                if (auto waited = collect(); !waited) return waited;
            }
            start(Kind::Remove, pair);
        }
        return drain();
    }

    std::size_t stored_count() const {
        std::size_t count = 0;
        for (const auto& entry : stored_) count += entry ? 1 : 0;
        return count;
    }

private:
    void start(Kind kind, std::size_t pair) {
        const std::size_t number = calls_.size();
        const Pair& p = pairs_[pair];
        // An add's title names the call, so the daemon's record of it can be found again.
        const MethodCall call =
            kind == Kind::Add
                ? add_notification_call(p.app_id, p.id,
                                        {{"title", Value::s("call-" + std::to_string(number))},
                                         {"body", Value::s(p.id)}})
                : remove_notification_call(p.app_id, p.id);
        calls_.push_back({kind, pair, std::nullopt, std::nullopt});
        busy_[pair] = true;
        ++in_flight_;
        const std::size_t index = client_.start_call(call);
        if (index != number) throw std::logic_error("the client numbers calls differently");
    }

    // Applies every reply that has arrived; waits for at least one.
    testing::AssertionResult collect() {
        const auto& arrivals = client_.arrivals();
        if (!client_.process_until([&] { return arrivals.size() > seen_; }, deadline_after())) {
            return testing::AssertionFailure()
                   << in_flight_ << " calls got no reply before the deadline";
        }
        for (; seen_ < arrivals.size(); ++seen_) {
            const Arrival& arrival = arrivals[seen_];
            Call& call = calls_.at(arrival.index);
            call.result = arrival.result;
            auto& entry = stored_[call.pair];
            if (call.kind == Kind::Add) {
                if (arrival.result.ok()) entry = arrival.index;
            } else {
                call.takes = entry;
                entry.reset();
            }
            busy_[call.pair] = false;
            --in_flight_;
        }
        return testing::AssertionSuccess();
    }

    testing::AssertionResult wait_for_room() {
        while (in_flight_ >= kInFlight) {
            if (auto waited = collect(); !waited) return waited;
        }
        return testing::AssertionSuccess();
    }

    testing::AssertionResult drain() {
        while (in_flight_ > 0) {
            if (auto waited = collect(); !waited) return waited;
        }
        return testing::AssertionSuccess();
    }

    BusClient& client_;
    std::vector<Pair> pairs_;
    std::vector<std::optional<std::size_t>> stored_;  // per pair: the Add whose id is held
    std::vector<bool> busy_;
    std::vector<Call> calls_;  // by the client's call index
    std::size_t in_flight_ = 0;
    std::size_t seen_ = 0;
};

// Checks every call against the daemon's records; returns the problems found.
std::vector<std::string> check_against_records(const Soak& soak,
                                               const std::vector<std::string>& records) {
    std::vector<std::string> problems;
    const auto& calls = soak.calls();
    std::vector<std::optional<Answer>> notify_answer(calls.size());
    // An update the daemon refused is sent once more, as a new notification: that second Notify
    // (replaces_id 0) decides the call.
    std::vector<bool> may_retry(calls.size());
    std::map<std::uint32_t, std::size_t> add_of_id;
    std::map<std::uint32_t, std::vector<Answer>> closes;

    for (const auto& record : records) {
        const auto answer = answer_of(record);
        if (!answer) {
            problems.push_back("unexpected answer in record: " + record);
        } else if (record.starts_with("Notify sig=susssasa{sv}i ")) {
            const auto title = quoted_field(record, "summary");
            const std::size_t number =
                title && title->starts_with("call-") ? std::stoul(title->substr(5)) : calls.size();
            const bool update = record.find(" replaces_id=0 ") == std::string::npos;
            const bool retry = number < calls.size() && may_retry[number] && !update;
            if (number >= calls.size() || calls[number].kind != Kind::Add ||
                (notify_answer[number] && !retry)) {
                problems.push_back("Notify for no Add call, or twice: " + record);
                continue;
            }
            may_retry[number] = update && !answer->id;
            const Pair& pair = soak.pairs()[calls[number].pair];
            if (quoted_field(record, "app_name") != pair.app_id ||
                quoted_field(record, "body") != pair.id) {
                problems.push_back("Notify with another call's arguments: " + record);
            }
            notify_answer[number] = answer;
            if (answer->id && !add_of_id.emplace(*answer->id, number).second) {
                problems.push_back("daemon id handed out twice: " + record);
            }
        } else if (record.starts_with("CloseNotification sig=u id=")) {
            const auto id =
                std::stoul(record.substr(std::string_view("CloseNotification sig=u id=").size()));
            closes[static_cast<std::uint32_t>(id)].push_back(*answer);
        } else {
            problems.push_back("unexpected record: " + record);
        }
    }

    std::map<std::uint32_t, std::size_t> expected_closes;  // daemon id -> Remove call
    for (std::size_t number = 0; number < calls.size(); ++number) {
        const Call& call = calls[number];
        const CallResult& result = *call.result;
        const std::string where = "call " + std::to_string(number) + ": ";
        if (call.kind == Kind::Add) {
            const auto& answer = notify_answer[number];
            if (!answer) {
                problems.push_back(where + "AddNotification sent no Notify");
            } else if (answer->id ? !is_method_return(result, "")
                                  : !is_error_reply(result, kFailed, kChaosNotify)) {
                problems.push_back(where + "AddNotification answered " + to_string(result));
            }
            continue;
        }
        if (!call.takes) {
            if (!is_method_return(result, "")) {
                problems.push_back(where + "RemoveNotification of an unknown pair answered " +
                                   to_string(result));
            }
            continue;
        }
        const auto& stored = notify_answer[*call.takes];
        if (!stored || !stored->id) {
            problems.push_back(where + "the model holds an Add that stored no id");
            continue;
        }
        const std::uint32_t id = *stored->id;
        expected_closes[id] = number;
        const auto closed = closes.find(id);
        if (closed == closes.end() || closed->second.size() != 1) {
            problems.push_back(where + "daemon id " + std::to_string(id) + " was closed " +
                               std::to_string(closed == closes.end() ? 0 : closed->second.size()) +
                               " times, not once");
            continue;
        }
        if (closed->second.front().ok ? !is_method_return(result, "")
                                      : !is_error_reply(result, kFailed, kChaosClose)) {
            problems.push_back(where + "RemoveNotification answered " + to_string(result));
        }
    }
    for (const auto& [id, answers] : closes) {
        if (!expected_closes.contains(id)) {
            problems.push_back(
                "daemon id " + std::to_string(id) + " was closed " +
                std::to_string(answers.size()) + " times but no removal held it" +
                (add_of_id.contains(id) ? " (it was replaced or never stored)" : ""));
        }
    }
    return problems;
}

// AddressSanitizer keeps freed memory in a quarantine of 256 MiB by default, so the RSS of a
// sanitizer build climbs with every call until that fills. A quarantine of 8 MiB still holds the
// frees of several hundred calls (enough to catch a use after free within and across calls) and
// fills during the warm-up, after which RSS again shows what the service keeps.
std::map<std::string, std::string> service_environment() {
    if (!kSanitizerBuild) return {};
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string options =
        inherited != nullptr && *inherited != '\0' ? inherited + std::string(":") : "";
    return {{"ASAN_OPTIONS", options + "quarantine_size_mb=8"}};
}

std::vector<std::string> read_records(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return record_lines(text.str());
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(SoakTest, random_adds_and_removes_close_exactly_the_stored_ids_and_memory_stays_flat) {
    const std::size_t call_count = number_from_environment("PELLARIN_SOAK_CALLS", kDefaultCalls);
    const std::uint64_t seed = number_from_environment("PELLARIN_SOAK_SEED", kDefaultSeed);
    RecordProperty("calls", std::to_string(call_count));
    RecordProperty("seed", std::to_string(seed));

    TestBus bus;
    const auto record_file = bus.directory() / "records";
    // Records go to a file: it is complete as soon as the last reply is in, with no reader lag.
    ChildProcess daemon({.argv = {fake_notification_daemon_path(), "--chaos", std::to_string(seed),
                                  "--record-file", record_file.native()},
                         .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
    BusClient client(bus.address());
    ASSERT_TRUE(client.wait_for_name(kNotifications));
    ServiceProcess service(bus, service_environment());
    const pid_t service_pid = service.process().pid();

    std::mt19937_64 random(seed);
    Soak soak(client);
    const auto warm_up_start = Clock::now();
    ASSERT_TRUE(soak.random_calls(kWarmUpCalls, random));
    ASSERT_TRUE(soak.remove_all());
    const std::uint64_t warm_kib = resident_kib(service_pid);
    const double warm_up_seconds = seconds_since(warm_up_start);

    const auto soak_start = Clock::now();
    ASSERT_TRUE(soak.random_calls(call_count, random));
    const std::size_t stored_at_end = soak.stored_count();
    ASSERT_TRUE(soak.remove_all());
    const std::uint64_t end_kib = resident_kib(service_pid);
    const double soak_seconds = seconds_since(soak_start);

    std::cout << "soak: seed " << seed << ", warm-up " << kWarmUpCalls << " calls + removal in "
              << warm_up_seconds << " s, " << call_count << " calls + removal of " << stored_at_end
              << " stored pairs in " << soak_seconds << " s; service RSS " << warm_kib
              << " KiB after warm-up, " << end_kib << " KiB at the end\n";

    const auto problems = check_against_records(soak, read_records(record_file));
    std::string shown;
    for (std::size_t n = 0; n < problems.size() && n < 20; ++n) shown += problems[n] + "\n";
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems, the first ones:\n" << shown;

    // Once every pair is gone the service holds what it held after the warm-up, which already
    // reached the same registry size and calls in flight. Allowed: 10 %, but at least 512 KiB,
    // because a normal build's whole RSS is only about 5 MiB and the allocators keep memory in
    // page-sized and arena-sized steps (glibc trims its heap top only above 128 KiB). Growth
    // with the number of calls still shows: in the default normal run 512 KiB is about 10 bytes
    // per call.
    const std::uint64_t limit = warm_kib + std::max<std::uint64_t>(warm_kib / 10, 512);
    EXPECT_LE(end_kib, limit) << "service RSS grew from " << warm_kib << " KiB to " << end_kib
                              << " KiB";

    expect_orderly_exit(service.process());
    EXPECT_TRUE(has_empty_stderr(service.process()));
}

}  // namespace
}  // namespace pellarin::test
