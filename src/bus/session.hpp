// The event loop and the session-bus connection of the service.
#pragma once

#include <string>
#include <string_view>

#include "bus/bus.hpp"
#include "bus/bus_error.hpp"

struct sd_event;
struct sd_event_source;

namespace pellarin::bus {

// One sd-event loop; every bus callback and every call coroutine runs on it.
class EventLoop {
public:
    // Throws BusError when the loop cannot be made.
    EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    ~EventLoop();

    // Blocks SIGINT for the process: from here on an interrupt stays pending until
    // exit_on_interrupt's listener takes it. Until this is called SIGINT keeps its default
    // action. Throws BusError.
    void hold_interrupt();

    // Blocks SIGINT (if not yet held) and makes its delivery end run(). Throws BusError.
    void exit_on_interrupt();

    // Runs until exit_on_interrupt's signal arrives.
    void run();

    sd_event* get() const { return event_; }

private:
    sd_event* event_ = nullptr;
    sd_event_source* interrupt_ = nullptr;
};

// Connects to `address`, authenticates, says Hello and attaches the connection to `loop`.
// Throws BusError.
Connection connect_to_bus(const std::string& address, EventLoop& loop);

// Requests `name` with flags REPLACE_EXISTING | DO_NOT_QUEUE. Throws BusError, with the cause
// "name already taken on the bus" when another owner keeps it.
void request_name(const Connection& connection, std::string_view name);

// Flushes what is queued and closes the connection; the handle is empty afterwards.
void close_connection(Connection& connection);

bool is_valid_bus_name(std::string_view name);
bool is_valid_object_path(std::string_view path);

}  // namespace pellarin::bus
