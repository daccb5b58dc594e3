#pragma once
// The process watchdog of the module tasks: threads register, report that
// they are alive, and unregister; the task's main loop kicks the watchdog.
//
// On the board a supervisor restarts the task when a registered thread stops
// reporting.  Here the registrations are only kept: a test reads the handles,
// thread names and last-alive times through vornal::watchdog.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Registers the calling thread.  Returns its handle, never 0 on success; 0
// when registration failed.
unsigned int watchdog_register_task();
// Kicks the process watchdog on behalf of the registered thread.  0 when the
// handle is registered, -1 otherwise.
int watchdog_kick(unsigned int handle);
// Marks the registered thread alive.  0 when the handle is registered, -1
// otherwise (handle 0 included).
int thread_alive(unsigned int handle);
// Removes a registration.  0 on success, -1 when the handle is not
// registered.
int watchdog_unregister_task(unsigned int handle);

namespace vornal::watchdog {

// One registration as the stand-in keeps it.  Times are nanoseconds of the
// steady clock.
struct Registration {
    unsigned int handle = 0;
    long threadId = 0;       // kernel thread id of the registering thread
    std::string threadName;  // its name when it registered
    int64_t registeredAt = 0;
    int64_t lastAlive = 0;   // registration time until the first report
    uint64_t aliveCount = 0;
    uint64_t kickCount = 0;
};

// The registrations now, in handle order.
std::vector<Registration> registrations();
// The registration of a handle, if it is registered.
std::optional<Registration> find(unsigned int handle);
// Makes every later registration fail (handle 0) while set; for tests of the
// failure paths.
void refuseRegistrations(bool refuse);

}  // namespace vornal::watchdog
