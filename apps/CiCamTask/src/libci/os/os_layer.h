#pragma once
// The portability layer of the EN 50221 stack: named threads, mutexes, the
// one-shot start rendezvous, bounded message queues with time-outs, sleeps,
// heap and stream wrappers and the DVB UTC time.  Nothing here throws; a
// failure is a null handle or a negative result.
//
// Time-outs run on the task's clock (platform/ticks.h): a waiting thread
// looks at the task's steady clock at least every few milliseconds, so a test
// that moves that clock sees its time-outs fire.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

struct os_thread;
struct os_mutex;
struct os_rendezvous;
struct os_queue;

using os_thread_entry = void* (*)(void*);

// Stack size and policy of every thread of the stack.
constexpr uint32_t OS_STACK_SIZE = 65536;
constexpr int32_t OS_SCHED_OTHER = 0;

os_thread* os_thread_create(os_thread_entry entry, const char* name, void* argument, uint32_t stackSize,
                            int32_t priority, int32_t policy);
int os_thread_join(os_thread* thread);

os_mutex* os_mutex_create();
void os_mutex_destroy(os_mutex* mutex);
int os_mutex_lock(os_mutex* mutex);
int os_mutex_unlock(os_mutex* mutex);

// A rendezvous of target parties; every wait returns 0 once the target is
// reached or the rendezvous is destroyed.
os_rendezvous* os_rendezvous_create(uint32_t target);
int os_rendezvous_wait(os_rendezvous* rendezvous);
// Releases the waiters, waits until each has left, then frees it.
int os_rendezvous_destroy(os_rendezvous* rendezvous);
// Keeps the rendezvous alive for a caller that found the handle elsewhere,
// until os_rendezvous_unhold: 0, or -1 when it is being destroyed.
int os_rendezvous_hold(os_rendezvous* rendezvous);
void os_rendezvous_unhold(os_rendezvous* rendezvous);
// Threads arrived so far (for tests and traces).
uint32_t os_rendezvous_arrivals(os_rendezvous* rendezvous);

// A FIFO of at most capacity opaque messages.
os_queue* os_queue_create(uint32_t capacity);
// Appends, waiting while the queue is full: 0; -EINVAL; -EINTR once destroyed.
int os_queue_put(os_queue* queue, void* message);
// Appends without waiting: -EAGAIN when the queue is full, else as os_queue_put.
int os_queue_try_put(os_queue* queue, void* message);
// Takes the oldest message, waiting at most timeoutMs (0: without limit): 0
// with the message, 0 with null on time-out; -EINVAL; -EINTR once destroyed.
int os_queue_get(os_queue* queue, void** message, uint32_t timeoutMs);
// Keeps the queue's storage alive for a caller that found the handle in a
// table, until os_queue_unhold: 0, or -EINTR when it is being destroyed.
int os_queue_hold(os_queue* queue);
void os_queue_unhold(os_queue* queue);
// Wakes every waiter, hands the queued messages to release (oldest first,
// outside the lock; dropped when release is null), waits until every thread
// has left the queue and frees it: 0; -EINVAL; a failed lock.
int os_queue_destroy(os_queue* queue, void (*release)(void*));
// Messages queued now, and threads inside put, get or a hold (for tests and
// traces).
size_t os_queue_size(os_queue* queue);
uint32_t os_queue_inside(os_queue* queue);

void os_sleep_ms(uint32_t ms);
void* os_malloc(size_t size);
void* os_realloc(void* block, size_t size);
void os_free(void* block);
size_t os_file_read(void* buffer, size_t count, FILE* stream);

// The current time as DVB UTC_time (MJD, then hour, minute, second in BCD);
// null when the time cannot be broken down.
uint8_t* os_utc_time(uint8_t out[5]);
// The same for a given time.
uint8_t* os_utc_encode(time_t when, uint8_t out[5]);

// now + ms, carrying the nanoseconds into the seconds.
struct timespec os_deadline(const struct timespec& now, uint32_t ms);
