// Stand-in for the module utilities' watchdog: a table of registered threads
// with their last alive marks.
#include "platform/watchdog.h"

#include <chrono>
#include <map>
#include <mutex>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Every function below holds this mutex for its whole body, so the table, the counter and the
// refusal flag change together.
std::mutex lock;
// A std::map keyed by handle, which is what makes registrations() come out in handle order.
std::map<unsigned int, vornal::watchdog::Registration> table;
unsigned int lastHandle = 0;
bool refusing = false;

// Steady time never goes backwards, so lastAlive stays at or after registeredAt.
int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

unsigned int watchdog_register_task() {
    // Sixteen bytes holds the longest thread name plus its terminator; zero-filled, so the text
    // ends even if the name cannot be read.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> g(lock);
    // Tested before the counter moves, so a refused call leaves the next handle unchanged.
    if (refusing) return 0;
    // When the counter wraps, UINT_MAX + 1 gives 0, and the second increment makes it 1.
    if (++lastHandle == 0) ++lastHandle;  // 0 means failure
    vornal::watchdog::Registration r;
    r.handle = lastHandle;
    // The kernel thread id comes from gettid, not from pthread_self.
    r.threadId = static_cast<long>(syscall(SYS_gettid));
    r.threadName = name;
    r.registeredAt = r.lastAlive = steadyNs();
    table[r.handle] = r;
    return r.handle;
}

// Like thread_alive it refreshes lastAlive, but it counts kicks instead of alive marks.
int watchdog_kick(unsigned int handle) {
    std::lock_guard<std::mutex> g(lock);
    auto it = table.find(handle);
    if (it == table.end()) return -1;
    ++it->second.kickCount;
    it->second.lastAlive = steadyNs();
    return 0;
}

int thread_alive(unsigned int handle) {
    std::lock_guard<std::mutex> g(lock);
    auto it = table.find(handle);
    if (it == table.end()) return -1;
    ++it->second.aliveCount;
    it->second.lastAlive = steadyNs();
    return 0;
}

int watchdog_unregister_task(unsigned int handle) {
    std::lock_guard<std::mutex> g(lock);
    // A map erases 0 or 1 entries, so a second removal answers -1.
    return table.erase(handle) == 1 ? 0 : -1;
}

namespace vornal::watchdog {

// The records are copied out under the lock, so the caller gets a snapshot that later calls do not
// change.
std::vector<Registration> registrations() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<Registration> out;
    for (const auto& [h, r] : table) out.push_back(r);
    return out;
}

std::optional<Registration> find(unsigned int handle) {
    std::lock_guard<std::mutex> g(lock);
    auto it = table.find(handle);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

void refuseRegistrations(bool refuse) {
    std::lock_guard<std::mutex> g(lock);
    refusing = refuse;
}

}  // namespace vornal::watchdog
