// The portability layer of the EN 50221 stack over POSIX threads.
#include "os_layer.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>

#include <platform/log.h>
#include <platform/ticks.h>

namespace {

// The longest a timed wait sleeps before it looks at the task's clock again.
constexpr int64_t CLOCK_LOOK_NS = 10 * 1000000LL;

// Only the first refusal across all threads is logged; exchange keeps that true when several
// threads are refused at once.
std::atomic<bool> g_priorityRefusalLogged{false};

void log_priority_refused(const char* name, int32_t priority, int error) {
    if (g_priorityRefusalLogged.exchange(true)) return;
    vornal::logSys(LOG_WARNING, "THREAD %s: priority %d refused (%s); running at normal priority", name, priority,
                   std::strerror(error));
}

struct timespec task_now() {
    // Reads the task's steady clock rather than CLOCK_MONOTONIC, so deadlines follow a clock a
    // test can move. For example, 2,500,000,000 ns gives tv_sec 2 and tv_nsec 500,000,000.
    const int64_t ns = vornal::steady_ns();
    struct timespec t;
    t.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    t.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return t;
}

int64_t to_ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// Waits on cond for at most ns of real monotonic time; the caller re-reads
// the task's clock afterwards.  0, or the error of a failed wait.
int wait_slice(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t ns) {
    struct timespec until;
    // The condition was created on CLOCK_MONOTONIC, so the absolute end must be on that clock. For
    // example, 5.995 s plus 10 ms gives end 6,005,000,000 ns, that is 6 s and 5,000,000 ns.
    clock_gettime(CLOCK_MONOTONIC, &until);
    const int64_t end = to_ns(until) + ns;
    until.tv_sec = static_cast<time_t>(end / 1000000000LL);
    until.tv_nsec = static_cast<long>(end % 1000000000LL);
    const int r = pthread_cond_timedwait(cond, mutex, &until);
    // A slice that runs out is normal, so ETIMEDOUT maps to 0. The caller decides from the task
    // clock whether its real deadline has passed.
    return r == ETIMEDOUT ? 0 : r;
}

// An error-checking mutex makes a relock or a foreign unlock return an error instead of
// deadlocking.
bool init_checked_mutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 && pthread_mutex_init(mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// Conditions time out on CLOCK_MONOTONIC, so steps of the wall clock neither shorten nor stretch a
// slice.
bool init_monotonic_cond(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return false;
    bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    return ok;
}

}  // namespace

// ---- threads ----

struct os_thread {
    pthread_t handle{};
    // Kept for the life of the record: os_thread_join destroys it on success, and start destroys
    // it when pthread_create fails.
    pthread_attr_t attr{};
    os_thread_entry entry = nullptr;
    std::string name;
    uint32_t stackSize = 0;
    // Under OS_SCHED_OTHER this is a nice value that trampoline applies; under other policies it
    // is the sched_priority set on attr.
    int32_t priority = 0;
    int32_t policy = 0;
    void* argument = nullptr;
};

namespace {

// Runs on the new thread and receives the record itself, so the record must stay valid until
// os_thread_join.
void* trampoline(void* p) {
    os_thread* t = static_cast<os_thread*>(p);
    // named by itself, so that whatever it registers carries its name
    if (!t->name.empty()) pthread_setname_np(pthread_self(), t->name.substr(0, 15).c_str());
    if (t->policy == OS_SCHED_OTHER) {
        // setpriority is given the kernel thread id, so the nice value targets this thread alone
        // rather than the process. A refusal is logged and the thread runs on.
        const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), t->priority) != 0)
            log_priority_refused(t->name.c_str(), t->priority, errno);
    }
    VORNAL_LOG(LOG_INFO, "THREAD %s: PRIO %d STACK %d bytes", t->name.c_str(), t->priority,
               static_cast<int>(t->stackSize));
    // The entry's return becomes the thread's exit value, which os_thread_join discards.
    return t->entry(t->argument);
}

// It first tries explicit scheduling. If pthread_create answers EPERM, it retries once with
// inherited scheduling; the retry passes false, so it cannot loop.
bool start(os_thread* t, bool explicitScheduling) {
    if (pthread_attr_init(&t->attr) != 0) return false;
    bool ok = pthread_attr_setstacksize(&t->attr, t->stackSize) == 0;
    if (ok && explicitScheduling) {
        ok = pthread_attr_setinheritsched(&t->attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
             pthread_attr_setschedpolicy(&t->attr, t->policy) == 0;
        // For OS_SCHED_OTHER the static priority is left at 0; trampoline applies the value as a
        // nice level instead.
        if (ok && t->policy != OS_SCHED_OTHER) {
            struct sched_param param {};
            param.sched_priority = t->priority;
            ok = pthread_attr_setschedparam(&t->attr, &param) == 0;
        }
    }
    // A failed attribute step is reported as EINVAL, which is not EPERM, so it never triggers the
    // retry.
    int r = ok ? pthread_create(&t->handle, &t->attr, &trampoline, t) : EINVAL;
    if (r != 0) pthread_attr_destroy(&t->attr);
    if (r == EPERM && explicitScheduling) {
        log_priority_refused(t->name.c_str(), t->priority, r);
        return start(t, false);
    }
    return r == 0;
}

}  // namespace

// Returns null for a null entry, a failed allocation or a failed start. The caller owns the record
// and frees it with os_thread_join; argument must stay valid for as long as entry uses it.
os_thread* os_thread_create(os_thread_entry entry, const char* name, void* argument, uint32_t stackSize,
                            int32_t priority, int32_t policy) {
    if (entry == nullptr) return nullptr;
    os_thread* t = new (std::nothrow) os_thread;
    if (t == nullptr) return nullptr;
    t->entry = entry;
    t->name = name != nullptr ? name : "";
    t->stackSize = stackSize;
    t->priority = priority;
    t->policy = policy;
    t->argument = argument;
    if (!start(t, true)) {
        delete t;
        return nullptr;
    }
    return t;
}

int os_thread_join(os_thread* thread) {
    // Null is a no-op. The result of pthread_join is not reported, and the call always returns 0.
    if (thread == nullptr) return 0;
    pthread_join(thread->handle, nullptr);
    pthread_attr_destroy(&thread->attr);
    delete thread;
    return 0;
}

// ---- mutexes ----

struct os_mutex {
    pthread_mutex_t mutex;
};

os_mutex* os_mutex_create() {
    // Default attributes here, unlike the error-checking mutexes used inside this layer; the block
    // comes from malloc and is released with free.
    os_mutex* m = static_cast<os_mutex*>(std::malloc(sizeof(os_mutex)));
    if (m == nullptr) return nullptr;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        std::free(m);
        return nullptr;
    }
    const bool ok = pthread_mutex_init(&m->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (!ok) {
        std::free(m);
        return nullptr;
    }
    return m;
}

void os_mutex_destroy(os_mutex* mutex) {
    if (mutex == nullptr) return;
    pthread_mutex_destroy(&mutex->mutex);
    std::free(mutex);
}

int os_mutex_lock(os_mutex* mutex) { return mutex == nullptr ? EINVAL : pthread_mutex_lock(&mutex->mutex); }
int os_mutex_unlock(os_mutex* mutex) { return mutex == nullptr ? EINVAL : pthread_mutex_unlock(&mutex->mutex); }

// ---- start rendezvous ----

struct os_rendezvous {
    // arrivals is never reset, so a rendezvous serves one meeting only.
    uint32_t target = 0;
    uint32_t arrivals = 0;
    // Counts both threads in os_rendezvous_wait and holders; destroy frees the rendezvous only
    // when it drops to 0.
    uint32_t inside = 0;  // threads in os_rendezvous_wait
    bool aborted = false;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    pthread_cond_t left;  // a thread left while the rendezvous is aborted
};

os_rendezvous* os_rendezvous_create(uint32_t target) {
    os_rendezvous* r = new (std::nothrow) os_rendezvous;
    if (r == nullptr) return nullptr;
    r->target = target;
    if (!init_checked_mutex(&r->mutex)) {
        delete r;
        return nullptr;
    }
    if (!init_monotonic_cond(&r->cond)) {
        pthread_mutex_destroy(&r->mutex);
        delete r;
        return nullptr;
    }
    if (!init_monotonic_cond(&r->left)) {
        pthread_cond_destroy(&r->cond);
        pthread_mutex_destroy(&r->mutex);
        delete r;
        return nullptr;
    }
    return r;
}

// Leaving threads wake each other in a chain. With target 3, A and B wait; C makes arrivals 3,
// skips the loop and signals; A wakes and signals; B wakes and signals nobody.
int os_rendezvous_wait(os_rendezvous* r) {
    if (r == nullptr) return -1;
    if (pthread_mutex_lock(&r->mutex) != 0) return -1;
    ++r->inside;
    ++r->arrivals;
    while (!r->aborted && r->arrivals < r->target) pthread_cond_wait(&r->cond, &r->mutex);
    pthread_cond_signal(&r->cond);
    // The last thread out of an aborted rendezvous lets destroy go on to free it.
    if (--r->inside == 0 && r->aborted) pthread_cond_signal(&r->left);
    pthread_mutex_unlock(&r->mutex);
    return 0;
}

int os_rendezvous_destroy(os_rendezvous* r) {
    if (r == nullptr) return 0;
    // If the lock fails, it returns 0 without aborting or freeing anything.
    if (pthread_mutex_lock(&r->mutex) != 0) return 0;
    r->aborted = true;
    pthread_cond_broadcast(&r->cond);
    while (r->inside > 0) pthread_cond_wait(&r->left, &r->mutex);
    pthread_mutex_unlock(&r->mutex);
    pthread_cond_destroy(&r->left);
    pthread_cond_destroy(&r->cond);
    pthread_mutex_destroy(&r->mutex);
    delete r;
    return 0;
}

int os_rendezvous_hold(os_rendezvous* r) {
    // Counts into inside without counting as an arrival, so a hold never completes the meeting.
    if (r == nullptr || pthread_mutex_lock(&r->mutex) != 0) return -1;
    const bool aborted = r->aborted;
    if (!aborted) ++r->inside;
    pthread_mutex_unlock(&r->mutex);
    return aborted ? -1 : 0;
}

void os_rendezvous_unhold(os_rendezvous* r) {
    if (r == nullptr || pthread_mutex_lock(&r->mutex) != 0) return;
    if (--r->inside == 0 && r->aborted) pthread_cond_signal(&r->left);
    pthread_mutex_unlock(&r->mutex);
}

uint32_t os_rendezvous_arrivals(os_rendezvous* r) {
    if (r == nullptr || pthread_mutex_lock(&r->mutex) != 0) return 0;
    const uint32_t n = r->arrivals;
    pthread_mutex_unlock(&r->mutex);
    return n;
}

// ---- message queues ----

struct os_queue {
    // Opaque pointers the queue never frees itself; only os_queue_destroy hands leftovers to its
    // release.
    std::deque<void*> messages;
    uint32_t capacity = 0;
    // Every path that raises it ends in leave, and destroy waits for it to reach 0 before freeing
    // the storage.
    uint32_t inside = 0;  // threads in put or get, and holders
    bool aborted = false;
    pthread_mutex_t mutex;
    pthread_cond_t notFull;
    pthread_cond_t notEmpty;
    pthread_cond_t left;
};

namespace {

// Leaves the queue: the last one out of a destroyed queue lets destroy go on.
int leave(os_queue* q, int result) {
    // Must be called with the mutex held, and unlocks it. It pairs with each increment of inside.
    if (--q->inside == 0 && q->aborted) pthread_cond_signal(&q->left);
    pthread_mutex_unlock(&q->mutex);
    return result;
}

// aborted is tested on every pass because destroy broadcasts notFull. With capacity 64 and 64
// queued, a try_put returns -EAGAIN while a put waits.
int put(os_queue* q, void* message, bool wait) {
    if (q == nullptr || message == nullptr) return -EINVAL;
    const int l = pthread_mutex_lock(&q->mutex);
    if (l != 0) return -l;
    ++q->inside;
    for (;;) {
        if (q->aborted) return leave(q, -EINTR);
        if (q->messages.size() < q->capacity) break;
        if (!wait) return leave(q, -EAGAIN);
        const int w = pthread_cond_wait(&q->notFull, &q->mutex);
        // Wait errors come back negated, like every error of this layer.
        if (w != 0) return leave(q, -w);
    }
    q->messages.push_back(message);
    pthread_cond_signal(&q->notEmpty);
    return leave(q, 0);
}

int take(os_queue* q, void** message) {
    *message = q->messages.front();
    q->messages.pop_front();
    pthread_cond_signal(&q->notFull);
    return leave(q, 0);
}

}  // namespace

os_queue* os_queue_create(uint32_t capacity) {
    os_queue* q = new (std::nothrow) os_queue;
    if (q == nullptr) return nullptr;
    q->capacity = capacity;
    // Each primitive is created only if the one before it was. Cleanup destroys exactly those
    // created, in reverse order.
    bool mutex = false, notFull = false, notEmpty = false, left = false;
    mutex = init_checked_mutex(&q->mutex);
    if (mutex) notFull = init_monotonic_cond(&q->notFull);
    if (notFull) notEmpty = init_monotonic_cond(&q->notEmpty);
    if (notEmpty) left = init_monotonic_cond(&q->left);
    if (left) return q;
    if (notEmpty) pthread_cond_destroy(&q->notEmpty);
    if (notFull) pthread_cond_destroy(&q->notFull);
    if (mutex) pthread_mutex_destroy(&q->mutex);
    delete q;
    return nullptr;
}

int os_queue_put(os_queue* queue, void* message) { return put(queue, message, true); }

int os_queue_try_put(os_queue* queue, void* message) { return put(queue, message, false); }

int os_queue_get(os_queue* q, void** message, uint32_t timeoutMs) {
    if (q == nullptr || message == nullptr) return -EINVAL;
    *message = nullptr;
    const int l = pthread_mutex_lock(&q->mutex);
    if (l != 0) return -l;
    ++q->inside;
    if (q->aborted) return leave(q, -EINTR);
    // A queued message is taken at once, even when timeoutMs is 0.
    if (!q->messages.empty()) return take(q, message);
    if (timeoutMs != 0) {
        // The deadline is on the task clock, but sleeps last at most 10 ms of real time before the
        // clock is read again. With 25 ms and a normally running clock, the slices are 10, 10 and
        // 5 ms.
        const int64_t deadline = to_ns(os_deadline(task_now(), timeoutMs));
        for (;;) {
            if (q->aborted) return leave(q, -EINTR);
            if (!q->messages.empty()) return take(q, message);
            const int64_t left = deadline - vornal::steady_ns();
            // A time-out returns 0 with *message still null.
            if (left <= 0) return leave(q, 0);
            const int w = wait_slice(&q->notEmpty, &q->mutex, left < CLOCK_LOOK_NS ? left : CLOCK_LOOK_NS);
            if (w != 0) return leave(q, -w);
        }
    }
    // timeoutMs 0 waits without limit; the loop absorbs spurious wake-ups.
    for (;;) {
        const int w = pthread_cond_wait(&q->notEmpty, &q->mutex);
        if (w != 0) return leave(q, -w);
        if (q->aborted) return leave(q, -EINTR);
        if (!q->messages.empty()) return take(q, message);
    }
}

int os_queue_hold(os_queue* q) {
    if (q == nullptr) return -EINVAL;
    const int l = pthread_mutex_lock(&q->mutex);
    if (l != 0) return -l;
    if (q->aborted) {
        pthread_mutex_unlock(&q->mutex);
        return -EINTR;
    }
    ++q->inside;
    pthread_mutex_unlock(&q->mutex);
    return 0;
}

void os_queue_unhold(os_queue* q) {
    if (q == nullptr || pthread_mutex_lock(&q->mutex) != 0) return;
    leave(q, 0);
}

int os_queue_destroy(os_queue* q, void (*release)(void*)) {
    if (q == nullptr) return -EINVAL;
    const int l = pthread_mutex_lock(&q->mutex);
    if (l != 0) return -l;
    // The queued messages are moved out under the lock, so no get can take them after the abort.
    // release then runs outside the lock in queue order, and is free to call back into other
    // queues.
    q->aborted = true;
    pthread_cond_broadcast(&q->notFull);
    pthread_cond_broadcast(&q->notEmpty);
    std::deque<void*> moved;
    moved.swap(q->messages);
    while (q->inside > 0) pthread_cond_wait(&q->left, &q->mutex);
    pthread_mutex_unlock(&q->mutex);
    if (release != nullptr)
        for (void* m : moved) release(m);
    pthread_cond_destroy(&q->left);
    pthread_cond_destroy(&q->notEmpty);
    pthread_cond_destroy(&q->notFull);
    pthread_mutex_destroy(&q->mutex);
    delete q;
    return 0;
}

size_t os_queue_size(os_queue* q) {
    if (q == nullptr || pthread_mutex_lock(&q->mutex) != 0) return 0;
    const size_t n = q->messages.size();
    pthread_mutex_unlock(&q->mutex);
    return n;
}

uint32_t os_queue_inside(os_queue* q) {
    if (q == nullptr || pthread_mutex_lock(&q->mutex) != 0) return 0;
    const uint32_t n = q->inside;
    pthread_mutex_unlock(&q->mutex);
    return n;
}

// ---- the rest ----

void os_sleep_ms(uint32_t ms) { vornal::sleep_ms(ms); }

void* os_malloc(size_t size) { return std::malloc(size); }
void* os_realloc(void* block, size_t size) { return std::realloc(block, size); }
void os_free(void* block) { std::free(block); }

// Returns the bytes read; the count is short on end of file or on an error.
size_t os_file_read(void* buffer, size_t count, FILE* stream) { return std::fread(buffer, 1, count, stream); }

// Worked example for 2000-01-01: y 100, m 1, l 1. 14956 + 1 + 144639/4 (36159) + 4284014/10000
// (428) gives 51544, written as 0xC9 then 0x58.
uint8_t* os_utc_encode(time_t when, uint8_t out[5]) {
    struct tm t;
    if (gmtime_r(&when, &t) == nullptr) return nullptr;
    const long y = t.tm_year;
    const long m = t.tm_mon + 1;
    const long l = (m == 1 || m == 2) ? 1 : 0;
    const long mjd = 14956 + t.tm_mday + ((y - l) * 1461) / 4 + ((m + 1 + 12 * l) * 306001) / 10000;
    // Two decimal digits per byte, for 0..99: 45 becomes 0x45.
    auto bcd = [](int v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); };
    out[0] = static_cast<uint8_t>((mjd >> 8) & 0xFF);
    out[1] = static_cast<uint8_t>(mjd & 0xFF);
    out[2] = bcd(t.tm_hour);
    out[3] = bcd(t.tm_min);
    out[4] = bcd(t.tm_sec);
    return out;
}

uint8_t* os_utc_time(uint8_t out[5]) {
    struct timeval now;
    // Reads the wall clock, not the task's steady clock.
    gettimeofday(&now, nullptr);
    return os_utc_encode(now.tv_sec, out);
}

// Assumes now.tv_nsec is below one second, so a single carry is enough. For example, 0.9 s plus
// 1500 ms becomes 1 s and 1,400,000,000 ns, then 2 s and 400,000,000 ns.
struct timespec os_deadline(const struct timespec& now, uint32_t ms) {
    struct timespec d = now;
    d.tv_sec += ms / 1000;
    d.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (d.tv_nsec >= 1000000000L) {
        d.tv_sec += 1;
        d.tv_nsec -= 1000000000L;
    }
    return d;
}
