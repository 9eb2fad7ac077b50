// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// pellarin-bench-load: drives the portal over a bus and measures it.
//
//   pellarin-bench-load load ADDRESS --mode add|remove|pair --calls N --inflight K
//                       --keys hot:COUNT|distinct:PREFIX [--watch LABEL=PID]...
//   pellarin-bench-load wait-name ADDRESS NAME [--ping] [--timeout-ms T]
//   pellarin-bench-load startup ADDRESS --runs R [--cpu C] [--stdout FILE] SERVICE
//
// `load` keeps K calls in flight until N calls (N pairs in `pair` mode: an Add and then a
// Remove of the same key) have been answered, and prints one JSON object: calls/s, latency
// p50/p99/max, and for every watched process the CPU time (utime+stime from /proc/PID/stat and
// the scheduler's run time from /proc/PID/schedstat) spent between the first call and the last
// reply. `wait-name` returns once NAME has an owner (and, with --ping, that owner has answered a
// Peer.Ping), watching NameOwnerChanged with a deadline. `startup` starts SERVICE R times and
// prints the time from fork/exec to the portal name being owned, stopping it with SIGINT and
// waiting for the name to be released before the next start.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPortalName = "org.freedesktop.impl.portal.desktop.pellarin";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalInterface = "org.freedesktop.impl.portal.Notification";
constexpr const char* kAppId = "org.example.BenchApp";
// The per-call timeout for sd_bus_call_async, 60 s written in microseconds.
constexpr std::uint64_t kCallTimeoutUsec = 60'000'000;

// Every failure in this tool ends here or in usage(): a prefixed message on stderr, then exit
// status 1 with no cleanup of buses or children.
[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "pellarin-bench-load: %s\n", text.c_str());
    std::exit(1);
}

// sd-bus returns negative errno values, so strerror(-r) turns a result such as -ECONNREFUSED into
// readable text before dying.
void check(int r, const char* step) {
    if (r < 0) die(std::string(step) + ": " + std::strerror(-r));
}

// Connects to an explicit address rather than the default session bus, so runs can use a private
// bus; set_bus_client makes sd_bus_start perform the Hello handshake that gives this client a
// unique name.
sd_bus* connect(const std::string& address) {
    sd_bus* bus = nullptr;
    check(sd_bus_new(&bus), "sd_bus_new");
    check(sd_bus_set_address(bus, address.c_str()), "set address");
    check(sd_bus_set_bus_client(bus, 1), "set bus client");
    check(sd_bus_start(bus), "connect");
    return bus;
}

// ---- CPU of watched processes ----------------------------------------------------------------

struct Watched {
    // Used as the JSON key for this process's CPU figures in print().
    std::string label;
    pid_t pid;
    // Absolute counters read by snapshot_before when the run starts; the three fields below hold
    // the differences that snapshot_after computes from them.
    std::uint64_t user_ns_before = 0, sys_ns_before = 0, sched_ns_before = 0;
    std::uint64_t user_ns = 0, sys_ns = 0, sched_ns = 0;
};

struct StatCpu {
    std::uint64_t user_ns, sys_ns;
};

// utime and stime of the whole process, in nanoseconds (clock-tick resolution; the kernel
// scales the pair so that their sum follows the precise run time).
StatCpu stat_cpu(pid_t pid) {
    // The command name in parentheses may itself contain spaces or ')', so the fields are located
    // after the last ')'; close + 2 skips that ')' and the following space, which leaves the
    // stream at the state field.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) die("cannot read /proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    // Field 3 (state) is the first after the command; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) stime = std::stoull(field);
    }
    // Converts clock ticks to nanoseconds: with _SC_CLK_TCK of 100 a tick is 10,000,000 ns, so a
    // utime of 25 becomes 250 ms.
    const std::uint64_t tick_ns =
        1'000'000'000ULL / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
    return {utime * tick_ns, stime * tick_ns};
}

// The main thread's run time in nanoseconds (the service, the daemons and the bus are single
// threaded, so this is the process's).
std::uint64_t sched_cpu_ns(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    std::uint64_t ns = 0;
    in >> ns;
    return ns;
}

// Called by Load::run just before the first call is sent, so the CPU window starts with the load.
void snapshot_before(std::vector<Watched>& watched) {
    for (auto& w : watched) {
        const StatCpu cpu = stat_cpu(w.pid);
        w.user_ns_before = cpu.user_ns;
        w.sys_ns_before = cpu.sys_ns;
        w.sched_ns_before = sched_cpu_ns(w.pid);
    }
}

void snapshot_after(std::vector<Watched>& watched) {
    for (auto& w : watched) {
        const StatCpu cpu = stat_cpu(w.pid);
        // These are unsigned differences, which relies on each counter only growing between the
        // two snapshots.
        w.user_ns = cpu.user_ns - w.user_ns_before;
        w.sys_ns = cpu.sys_ns - w.sys_ns_before;
        w.sched_ns = sched_cpu_ns(w.pid) - w.sched_ns_before;
    }
}

// ---- load ------------------------------------------------------------------------------------

enum class Mode { Add, Remove, Pair };

struct LoadOptions {
    std::string address;
    Mode mode = Mode::Add;
    // The defaults are 10000 units with one call in flight.
    std::uint64_t calls = 10000;
    std::uint64_t inflight = 1;
    // If true, keys cycle through hot_keys names, so the portal mostly sees updates of pairs it
    // already holds; if false, every unit gets its own key built from prefix.
    bool hot = true;
    std::uint64_t hot_keys = 64;
    std::string prefix = "n-";
    std::vector<Watched> watched;
};

class Load;

// One slot per concurrent call. Its address is the userdata of the async call, so slots_ is sized
// only in the constructor and must never be resized while calls are pending.
struct Slot {
    Load* load;
    std::uint64_t index;  // which key this slot works on
    bool removing;        // pair mode: the Add is done, the Remove is in flight
    // The time of the latest send on this slot. In pair mode the Remove overwrites it, so each
    // latency covers exactly one call.
    Clock::time_point sent;
};

class Load {
public:
    explicit Load(LoadOptions options) : o_(std::move(options)), bus_(connect(o_.address)) {
        // Pair mode records two latencies per unit, one for the Add and one for the Remove.
        latencies_ns_.reserve(o_.mode == Mode::Pair ? 2 * o_.calls : o_.calls);
        // With --inflight 8 and --calls 3 only 3 slots exist, so no slot starts idle; --calls 0
        // gives no slots, and run() sends nothing.
        slots_.resize(std::min(o_.inflight, o_.calls));
    }
    ~Load() { sd_bus_flush_close_unref(bus_); }

    void run() {
        snapshot_before(o_.watched);
        started_ = Clock::now();
        for (auto& slot : slots_) {
            slot.load = this;
            start_next(slot);
        }
        // The loop counts units, not replies: in pair mode N units take 2N replies.
        while (answered_units_ < o_.calls) {
            int r = sd_bus_process(bus_, nullptr);
            check(r, "process");
            // A positive result means sd_bus_process did some work and more may be queued, so the
            // loop processes again before it blocks; it waits with no timeout, and EINTR simply
            // restarts the loop.
            if (r > 0) continue;
            r = sd_bus_wait(bus_, UINT64_MAX);
            if (r < 0 && r != -EINTR) check(r, "wait");
        }
        finished_ = Clock::now();
        // The CPU window closes right after the last reply, so idle time after the load is not
        // counted.
        snapshot_after(o_.watched);
    }

    void print() {
        std::sort(latencies_ns_.begin(), latencies_ns_.end());
        const double seconds = std::chrono::duration<double>(finished_ - started_).count();
        // Nearest rank, rounding p·n up. With 5 latencies, p 0.50 gives 2.5 + 0.999999, truncated
        // to rank 3 (the middle value); p 1.0 gives the maximum. Values are divided by 1000
        // because they are stored in ns and printed in µs.
        const auto percentile = [&](double p) {
            if (latencies_ns_.empty()) return 0.0;
            // Nearest rank.
            auto rank =
                static_cast<std::size_t>(p * static_cast<double>(latencies_ns_.size()) + 0.999999);
            // The clamp keeps the rank at 1 or more for very small p, and at n or less when
            // rounding overshoots.
            rank = std::clamp<std::size_t>(rank, 1, latencies_ns_.size());
            return static_cast<double>(latencies_ns_[rank - 1]) / 1000.0;
        };
        // "calls" is the number of replies (2N in pair mode), while "units" is the requested N;
        // calls_per_s is computed from replies.
        std::printf(
            "{\"calls\": %zu, \"units\": %llu, \"seconds\": %.6f, \"calls_per_s\": %.1f, "
            "\"p50_us\": %.1f, \"p99_us\": %.1f, \"max_us\": %.1f, \"errors\": %llu, "
            "\"first_error\": \"%s\", \"cpu\": {",
            latencies_ns_.size(), static_cast<unsigned long long>(o_.calls), seconds,
            static_cast<double>(latencies_ns_.size()) / seconds, percentile(0.50), percentile(0.99),
            percentile(1.0), static_cast<unsigned long long>(errors_),
            json_escaped(first_error_).c_str());
        for (std::size_t i = 0; i < o_.watched.size(); ++i) {
            const auto& w = o_.watched[i];
            // stat_ns is user plus system time from /proc/PID/stat, printed next to the
            // scheduler's figure so the two measurements can be compared.
            std::printf(
                "%s\"%s\": {\"stat_ns\": %llu, \"user_ns\": %llu, \"sys_ns\": %llu, "
                "\"sched_ns\": %llu}",
                i ? ", " : "", w.label.c_str(),
                static_cast<unsigned long long>(w.user_ns + w.sys_ns),
                static_cast<unsigned long long>(w.user_ns),
                static_cast<unsigned long long>(w.sys_ns),
                static_cast<unsigned long long>(w.sched_ns));
        }
        // Closes the cpu object and then the outer object.
        std::printf("}}\n");
    }

    bool failed() const { return errors_ > 0; }

private:
    // Escapes quotes and backslashes, and drops control characters below 0x20 instead of escaping
    // them, so a newline in an error message simply disappears; bytes of 0x80 and above pass
    // through unchanged.
    static std::string json_escaped(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            if (static_cast<unsigned char>(c) < 0x20) continue;
            out += c;
        }
        return out;
    }

    std::string key_for(std::uint64_t index) const {
        // With 64 hot keys, unit 130 maps to "hot-2".
        if (o_.hot) return "hot-" + std::to_string(index % o_.hot_keys);
        std::string digits = std::to_string(index);
        // Distinct keys are padded to 7 digits: prefix "n-" and index 42 give "n-0000042". From
        // 10,000,000 on, the digits just grow longer.
        if (digits.size() < 7) digits.insert(0, 7 - digits.size(), '0');
        return o_.prefix + digits;
    }

    // Units are handed out in order. Once all are issued, the slot stays idle and its last reply
    // ends its activity.
    void start_next(Slot& slot) {
        if (issued_units_ >= o_.calls) return;
        slot.index = issued_units_++;
        // Only remove mode starts with a Remove; pair mode starts each unit with an Add.
        slot.removing = o_.mode == Mode::Remove;
        send(slot);
    }

    void send(Slot& slot) {
        const std::string key = key_for(slot.index);
        sd_bus_message* m = nullptr;
        const char* member = slot.removing ? "RemoveNotification" : "AddNotification";
        check(sd_bus_message_new_method_call(bus_, &m, kPortalName, kPortalPath, kPortalInterface,
                                             member),
              "new call");
        // Both calls carry the app id and the key; only an Add also carries the a{sv} of four
        // string variants.
        check(sd_bus_message_append(m, "ss", kAppId, key.c_str()), "append");
        if (!slot.removing)
            check(sd_bus_message_append(m, "a{sv}", 4, "title", "s", "Build finished", "body", "s",
                                        "The benchmark build finished without errors.", "icon", "s",
                                        "dialog-information", "priority", "s", "normal"),
                  "append dict");
        // The time is taken just before queuing, so latency includes sd-bus queueing as well as
        // the round trip.
        slot.sent = Clock::now();
        // Passing nullptr for the slot makes the pending call floating, owned by the bus
        // connection; the Slot's address comes back as userdata in on_reply.
        check(sd_bus_call_async(bus_, nullptr, m, &Load::on_reply, &slot, kCallTimeoutUsec),
              "call");
        sd_bus_message_unref(m);
    }

    // A static trampoline from sd-bus's C callback to the owning Load; returning 1 marks the reply
    // as handled.
    static int on_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto& slot = *static_cast<Slot*>(userdata);
        slot.load->answered(slot, reply);
        return 1;
    }

    void answered(Slot& slot, sd_bus_message* reply) {
        // A latency is recorded for every reply, error replies included.
        latencies_ns_.push_back(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - slot.sent)
                .count()));
        if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
            // Every error reply is counted, but only the first one's name and message are kept for
            // the JSON output.
            if (errors_++ == 0)
                first_error_ = std::string(error->name ? error->name : "") + ": " +
                               (error->message ? error->message : "");
        }
        // In pair mode the Add's reply, whether it succeeded or not, sends the Remove of the same
        // key from the same slot. The unit is counted only when the Remove is answered.
        if (o_.mode == Mode::Pair && !slot.removing) {
            slot.removing = true;
            send(slot);
            return;
        }
        ++answered_units_;
        // The finished slot immediately takes the next unit, which keeps K calls in flight until
        // none are left.
        start_next(slot);
    }

    LoadOptions o_;
    sd_bus* bus_;
    std::vector<Slot> slots_;
    std::vector<std::uint64_t> latencies_ns_;
    // issued_units_ advances in start_next and answered_units_ in answered(); run() ends when
    // answered_units_ reaches o_.calls.
    std::uint64_t issued_units_ = 0, answered_units_ = 0, errors_ = 0;
    std::string first_error_;
    Clock::time_point started_, finished_;
};

// ---- name watching ---------------------------------------------------------------------------

struct NameWatch {
    bool owned = false;
    bool released = false;
    // The time of the latest owner-change signal; startup uses it as the moment the name was
    // taken.
    Clock::time_point changed_at;
};

// The signal's arguments are the name, the old owner and the new owner. An empty new owner means
// the name was released. Returning 0 leaves the message for any other handlers.
int on_name_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& watch = *static_cast<NameWatch*>(userdata);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    watch.changed_at = Clock::now();
    if (new_owner[0] != '\0')
        watch.owned = true;
    else
        watch.released = true;
    return 0;
}

sd_bus_slot* watch_name(sd_bus* bus, const std::string& name, NameWatch& watch) {
    // arg0 restricts the match to the one watched name, so signals for other names never reach the
    // handler.
    const std::string rule =
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='" +
        name + "'";
    sd_bus_slot* slot = nullptr;
    // Synchronous AddMatch: once this returns, no change of owner can be missed.
    check(sd_bus_add_match(bus, &slot, rule.c_str(), &on_name_owner_changed, &watch), "add match");
    return slot;
}

// A synchronous NameHasOwner call. It is made only after watch_name has installed the match, so an
// owner appearing between the two steps is seen either by this call or by the signal.
bool has_owner(sd_bus* bus, const std::string& name) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};
    check(sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                             name.c_str()),
          "NameHasOwner");
    int owned = 0;
    check(sd_bus_message_read(reply, "b", &owned), "read NameHasOwner");
    sd_bus_message_unref(reply);
    return owned != 0;
}

// Processes the bus until `done()` or the deadline; false on timeout.
template <class Done>
bool pump_until(sd_bus* bus, Clock::time_point deadline, Done done) {
    while (!done()) {
        int r = sd_bus_process(bus, nullptr);
        check(r, "process");
        if (r > 0) continue;
        auto now = Clock::now();
        if (now >= deadline) return false;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
        r = sd_bus_wait(bus, static_cast<std::uint64_t>(left));
        if (r < 0 && r != -EINTR) check(r, "wait");
    }
    return true;
}

// The order matters: match first, then the ownership query, then pumping, so the moment of
// ownership cannot fall between the checks.
int wait_name(const std::string& address, const std::string& name, bool ping, long timeout_ms) {
    sd_bus* bus = connect(address);
    NameWatch watch;
    sd_bus_slot* slot = watch_name(bus, name, watch);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!has_owner(bus, name) && !pump_until(bus, deadline, [&] { return watch.owned; }))
        die("timed out waiting for " + name);
    if (ping) {
        sd_bus_error error{};
        // With --ping, an error reply from the owner ends the tool through check.
        check(sd_bus_call_method(bus, name.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping",
                                 &error, nullptr, ""),
              "Ping");
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
    return 0;
}

// ---- start-up time ---------------------------------------------------------------------------

pid_t start_service(const std::string& service, const std::string& address, int cpu,
                    const std::string& stdout_path) {
    // The parent returns the child's pid. The child pins itself to one CPU if asked, resets signal
    // state, redirects stdout, points DBUS_SESSION_BUS_ADDRESS at the benchmark's bus, and runs
    // the service.
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid > 0) return pid;
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
    }
    // The signal mask and ignored dispositions carry over across fork and exec, so both are reset;
    // otherwise the later SIGINT could fail to reach the service.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    // If open fails, the inherited stdout is kept. O_CLOEXEC closes only the original descriptor
    // at exec, while the dup2 copy on descriptor 1 stays open.
    int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out >= 0) dup2(out, STDOUT_FILENO);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    execl(service.c_str(), service.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit skips the atexit handlers of the state copied from the
    // parent.
    _exit(127);
}

int startup(const std::string& address, const std::string& service, int runs, int cpu,
            const std::string& stdout_path) {
    sd_bus* bus = connect(address);
    NameWatch watch;
    sd_bus_slot* slot = watch_name(bus, kPortalName, watch);
    // The name must be unowned at the start, so the first ownership signal can only come from the
    // started child.
    if (has_owner(bus, kPortalName)) die("the portal name is already owned");
    std::vector<double> ms;
    for (int run = 0; run < runs; ++run) {
        // Resets owned and released for this run, so the previous run's flags cannot satisfy the
        // waits.
        watch = {};
        const auto started = Clock::now();
        pid_t pid = start_service(service, address, cpu, stdout_path);
        if (!pump_until(bus, started + std::chrono::seconds(10), [&] { return watch.owned; })) {
            kill(pid, SIGKILL);
            die("the service did not take its name within 10 s");
        }
        // changed_at is taken when this process handles the signal, so the figure includes the
        // fork, exec and bus delivery.
        ms.push_back(std::chrono::duration<double, std::milli>(watch.changed_at - started).count());
        // The name is taken just before the interrupt listener is set up; a Ping is answered
        // from the event loop, so after it SIGINT means an orderly shutdown.
        sd_bus_error error{};
        check(sd_bus_call_method(bus, kPortalName, "/", "org.freedesktop.DBus.Peer", "Ping", &error,
                                 nullptr, ""),
              "Ping the service");
        kill(pid, SIGINT);
        int status = 0;
        // The child is reaped before the next start, and a non-zero or signal-caused exit ends the
        // benchmark.
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the service did not exit with 0");
        // The next run starts only after the release, so its ownership signal is a new one.
        if (!pump_until(bus, Clock::now() + std::chrono::seconds(10),
                        [&] { return watch.released; }))
            die("the portal name was not released");
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    // sorted[size / 2] is the median for an odd count; for 20 runs it is index 10, the upper of
    // the two middle values. runs is at least 1, so sorted is never empty.
    std::printf("{\"runs\": %zu, \"median_ms\": %.3f, \"min_ms\": %.3f, \"max_ms\": %.3f}\n",
                sorted.size(), sorted[sorted.size() / 2], sorted.front(), sorted.back());
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
    return 0;
}

// ---- command line ----------------------------------------------------------------------------

[[noreturn]] void usage() {
    // Prints the usage to stderr and exits with status 2, which is distinct from the status 1 of
    // die().
    std::fputs(
        "usage: pellarin-bench-load load ADDRESS --mode add|remove|pair --calls N --inflight K\n"
        "                           --keys hot:COUNT|distinct:PREFIX [--watch LABEL=PID]...\n"
        "       pellarin-bench-load wait-name ADDRESS NAME [--ping] [--timeout-ms T]\n"
        "       pellarin-bench-load startup ADDRESS --runs R [--cpu C] [--stdout FILE] SERVICE\n",
        stderr);
    std::exit(2);
}

std::uint64_t number(const char* text) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    // The whole argument must parse, so "12x" or an empty string leads to usage.
    if (end == text || *end != '\0') usage();
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) usage();
    const std::string command = args[0];
    const std::string address = args[1];
    // Advances i past the option's value so the loop does not read it again; an option at the end
    // with no value leads to usage.
    auto value_after = [&](std::size_t& i) -> const char* {
        if (i + 1 >= args.size()) usage();
        return args[++i].c_str();
    };

    if (command == "load") {
        LoadOptions options;
        options.address = address;
        for (std::size_t i = 2; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a == "--mode") {
                std::string_view mode = value_after(i);
                if (mode == "add")
                    options.mode = Mode::Add;
                else if (mode == "remove")
                    options.mode = Mode::Remove;
                else if (mode == "pair")
                    options.mode = Mode::Pair;
                else
                    usage();
            } else if (a == "--calls") {
                options.calls = number(value_after(i));
            } else if (a == "--inflight") {
                // At least one call is always in flight.
                options.inflight = std::max<std::uint64_t>(1, number(value_after(i)));
            } else if (a == "--keys") {
                std::string keys = value_after(i);
                if (keys.starts_with("hot:")) {
                    options.hot = true;
                    // At least one hot key, because key_for takes the index modulo this count.
                    options.hot_keys = std::max<std::uint64_t>(1, number(keys.c_str() + 4));
                } else if (keys.starts_with("distinct:")) {
                    options.hot = false;
                    options.prefix = keys.substr(9);
                } else {
                    usage();
                }
            } else if (a == "--watch") {
                std::string watch = value_after(i);
                auto eq = watch.find('=');
                if (eq == std::string::npos) usage();
                // The label is the text before the first '=', and the pid is the number after it.
                options.watched.push_back(
                    {watch.substr(0, eq), static_cast<pid_t>(number(watch.c_str() + eq + 1))});
            } else {
                usage();
            }
        }
        Load load(std::move(options));
        load.run();
        load.print();
        // The JSON is printed even when errors occurred, but any error reply makes the exit status
        // 1.
        return load.failed() ? 1 : 0;
    }
    if (command == "wait-name") {
        if (args.size() < 3) usage();
        bool ping = false;
        long timeout_ms = 10000;
        // Options start at index 3 because args[2] is the name to wait for.
        for (std::size_t i = 3; i < args.size(); ++i) {
            if (args[i] == "--ping")
                ping = true;
            else if (args[i] == "--timeout-ms")
                timeout_ms = static_cast<long>(number(value_after(i)));
            else
                usage();
        }
        return wait_name(address, args[2], ping, timeout_ms);
    }
    if (command == "startup") {
        int runs = 20, cpu = -1;
        std::string stdout_path = "/dev/null", service;
        // The service is the single argument not starting with "--"; a second such argument leads
        // to usage.
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (args[i] == "--runs")
                runs = static_cast<int>(number(value_after(i)));
            else if (args[i] == "--cpu")
                cpu = static_cast<int>(number(value_after(i)));
            else if (args[i] == "--stdout")
                stdout_path = value_after(i);
            else if (service.empty() && !args[i].starts_with("--"))
                service = args[i];
            else
                usage();
        }
        if (service.empty() || runs < 1) usage();
        return startup(address, service, runs, cpu, stdout_path);
    }
    // An unknown command ends in usage, which does not return, so main needs no final return.
    usage();
}
