// The frame every layer thread of the stack runs in: the start rendezvous,
// the thread and its receive loop, the traces gated by the debug mask, and
// the configuration and upcalls the task handed down.
#include <atomic>
#include <cstdarg>
#include <mutex>

#include <platform/log.h>
#include <platform/watchdog.h>

#include "../libci.h"
#include "../libci_internal.h"

namespace {

// Set only by frame_stop and cleared only by frame_open. Each layer thread reads it after the
// rendezvous, after every get_message and after every work call, so a stop is seen within one
// receive time-out or one work call.
std::atomic<bool> g_stop{false};

// The rendezvous is read by threads that may arrive while it is destroyed.
std::mutex g_syncMutex;
// Null outside frame_open..frame_close, and read or swapped only under g_syncMutex. A libci_sync
// caller therefore either takes a hold before frame_close can destroy the rendezvous, or finds
// null and returns at once.
os_rendezvous* g_rendezvous = nullptr;

// The stack without a task: an empty configuration, and upcalls that change
// nothing and answer as a slot without a CAM does.
const libci_settings g_noSettings{};
// Aggregate initialisation fills the members of libci_upcalls in declaration order, so these
// entries must keep that order. Each one stays in force until libci_attach is given a non-null
// table.
const libci_upcalls g_noTask = {
    [](unsigned) {},
    [] {},
    [](unsigned, uint8_t) {},
    [](uint8_t, int) -> uint8_t { return 0xF1; },
    [] { return false; },
    [](uint8_t, int32_t) {},
    [](uint8_t, int32_t, const std::vector<uint16_t>&) {},
    [](int32_t, int) {},
    [](uint8_t) {},
    [](uint8_t, int) {},
    [](unsigned) -> int32_t { return 0; },
    [](unsigned) { return false; },
    [] { return false; },
    [] { return false; },
    [](unsigned, int32_t, const vornal::thrift::mmi::MMIScreen&) { return -1; },
    [](unsigned, const vornal::thrift::mmi::MMIScreen&) { return -1; },
    [](unsigned, int32_t) {},
    [](unsigned) -> uint8_t { return 0; },
    [](unsigned, const vendor_api_record&) {},
    []() -> uint64_t { return 0; },
    [](const uint8_t*, size_t, uint8_t*, size_t) {},
    [](unsigned) { return false; },
    [](unsigned) { return false; },
    [](unsigned) { return false; },
    [](unsigned) { return false; },
    [](unsigned) { return false; },
    [](unsigned, bool) { return false; },
    [](unsigned, uint8_t) {},
    [](unsigned) -> uint8_t { return 72; },
    [](unsigned) {},
};

// Atomic pointers let libci_attach swap them while layer threads read through ci_settings and
// ci_task. The tables are used in place, not copied, so the caller's tables must outlive every
// reader.
std::atomic<const libci_settings*> g_settings{&g_noSettings};
std::atomic<const libci_upcalls*> g_task{&g_noTask};

// Each layer runs register, rendezvous, started hook, then a receive loop. work gets the
// get_message result, so it can tell a message (1) from a time-out (0); a time-out still drives a
// pass of the loop.
void* layer_thread(void* argument) {
    const layer_frame* f = static_cast<const layer_frame*>(argument);
    const unsigned handle = watchdog_register_task();
    // A failed watchdog registration is only traced; the thread runs on with the handle it got.
    if (handle == 0) ci_trace(f->traceBit, LOG_ERR, "%s - Failed to register with WD", f->logName);
    // Blocks until every party counted by frame_open has arrived, or until frame_close aborts the
    // rendezvous. No layer starts receiving before the others reach this point.
    libci_sync();
    if (f->started != nullptr) f->started();
    // Catches a stop raised while the thread waited at the rendezvous, before it reads any
    // message.
    if (g_stop) {
        watchdog_unregister_task(handle);
        return nullptr;
    }
    for (;;) {
        ci_msg m{};
        const int r = get_message(f->queue, &m, f->timeoutMs);
        if (g_stop) {
            if (r == 1) ci_msg_free_block(m);  // taken as the stop came: released like the queued ones
            ci_trace(f->traceBit, LOG_DEBUG, "%s - Thread ending", f->logName);
            watchdog_unregister_task(handle);
            return nullptr;
        }
        // A negative result (wrong target, no queue, failed wait) ends the thread without a retry.
        if (r < 0) {
            ci_trace(f->traceBit, LOG_ERR, "%s - Wrong event code %d", f->logName, r);
            return nullptr;
        }
        f->work(r, m);
        // Liveness is reported on every pass, time-outs included, so an idle layer still checks in
        // about every timeoutMs.
        thread_alive(handle);
        // Catches a stop raised while work was running.
        if (g_stop) {
            watchdog_unregister_task(handle);
            return nullptr;
        }
    }
}


}  // namespace

// A null argument keeps the current pointer, so settings and upcalls can be attached separately.
// Nothing here restores the defaults.
void libci_attach(const libci_settings* settings, const libci_upcalls* upcalls) {
    if (settings != nullptr) g_settings = settings;
    if (upcalls != nullptr) g_task = upcalls;
}

const libci_settings& ci_settings() { return *g_settings.load(); }
const libci_upcalls& ci_task() { return *g_task.load(); }

void ci_trace(uint32_t bit, int priority, const char* format, ...) {
    // Both gates are tested before any formatting, so a disabled trace costs only two checks.
    if ((ci_settings().debug_mask & bit) == 0 || !vornal::logOn(priority)) return;
    va_list ap;
    va_start(ap, format);
    vornal::vlogSys(priority, format, ap);
    va_end(ap);
}

bool libci_stopping() { return g_stop; }

// The hold is taken under g_syncMutex and the wait happens outside it. frame_close can then
// unpublish the rendezvous while this thread waits, and os_rendezvous_destroy waits for the unhold
// before freeing. A refused hold means destruction has begun, so the caller returns at once.
void libci_sync() {
    os_rendezvous* r;
    {
        std::lock_guard<std::mutex> lock(g_syncMutex);
        r = g_rendezvous;
        if (r == nullptr || os_rendezvous_hold(r) != 0) return;
    }
    os_rendezvous_wait(r);
    os_rendezvous_unhold(r);
}

os_thread* start_layer(const layer_frame* frame) {
    // The queue exists before the thread does, so the thread's first get_message finds it. frame
    // is handed to the thread as is and must outlive it.
    if (create_queue(frame->queue) != 0) return nullptr;
    return os_thread_create(&layer_thread, frame->threadName, const_cast<layer_frame*>(frame), OS_STACK_SIZE, 0,
                            OS_SCHED_OTHER);
}

// g_stop is cleared before the rendezvous is published, so threads of this run never see the
// previous run's stop. parties counts every caller that must meet in libci_sync.
bool frame_open(unsigned parties) {
    g_stop = false;
    std::lock_guard<std::mutex> lock(g_syncMutex);
    g_rendezvous = os_rendezvous_create(parties);
    return g_rendezvous != nullptr;
}

// The rendezvous is unpublished under the lock first, so new libci_sync callers return at once.
// Destruction runs outside the lock because it blocks until holders already inside have left.
void frame_close() {
    os_rendezvous* r;
    {
        std::lock_guard<std::mutex> lock(g_syncMutex);
        r = g_rendezvous;
        g_rendezvous = nullptr;
    }
    os_rendezvous_destroy(r);
}

bool frame_running() {
    std::lock_guard<std::mutex> lock(g_syncMutex);
    return g_rendezvous != nullptr;
}

// Only raises the flag; each thread ends at its next check.
void frame_stop() { g_stop = true; }
