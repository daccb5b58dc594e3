// Start and stop of the EN 50221 stack: the queues and layer threads in their
// order, the driver, the start rendezvous and the thread frame of the layers.
#include <atomic>
#include <cstdarg>
#include <mutex>

#include <platform/log.h>
#include <platform/watchdog.h>

#include "../task/libci_config.h"
#include "libci.h"
#include "libci_internal.h"
#include "module_info.h"

namespace {

constexpr int LAYERS = 5;
constexpr uint32_t MAX_BUFFER = 65533;

std::atomic<bool> g_stop{false};
os_thread* g_threads[LAYERS] = {nullptr, nullptr, nullptr, nullptr, nullptr};
const cam_match_table* g_profiles = nullptr;

// The rendezvous is read by threads that may arrive while it is destroyed.
std::mutex g_syncMutex;
os_rendezvous* g_rendezvous = nullptr;

void destroy_rendezvous() {
    os_rendezvous* r;
    {
        std::lock_guard<std::mutex> lock(g_syncMutex);
        r = g_rendezvous;
        g_rendezvous = nullptr;
    }
    os_rendezvous_destroy(r);
}

bool started() {
    std::lock_guard<std::mutex> lock(g_syncMutex);
    return g_rendezvous != nullptr;
}

void stop_layer_threads() {
    g_stop = true;
    destroy_queues();
    for (auto& t : g_threads) {
        if (t == nullptr) continue;
        os_thread_join(t);
        t = nullptr;
    }
}

void end_layers() {
    RM_End();
    SESS_End();
    TRPT_End();
    LINK_End();
    PHYSICAL_End();
}

void* layer_thread(void* argument) {
    const layer_frame* f = static_cast<const layer_frame*>(argument);
    const unsigned handle = watchdog_register_task();
    if (handle == 0) ci_trace(f->traceBit, LOG_ERR, "%s - Failed to register with WD", f->logName);
    libci_sync();
    if (f->started != nullptr) f->started();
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
        if (r < 0) {
            ci_trace(f->traceBit, LOG_ERR, "%s - Wrong event code %d", f->logName, r);
            return nullptr;
        }
        f->work(r, m);
        thread_alive(handle);
        if (g_stop) {
            watchdog_unregister_task(handle);
            return nullptr;
        }
    }
}

}  // namespace

void ci_trace(uint32_t bit, int priority, const char* format, ...) {
    if ((libci_config.debug_mask & bit) == 0 || !vornal::logOn(priority)) return;
    va_list ap;
    va_start(ap, format);
    vornal::vlogSys(priority, format, ap);
    va_end(ap);
}

bool libci_stopping() { return g_stop; }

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
    if (create_queue(frame->queue) != 0) return nullptr;
    return os_thread_create(&layer_thread, frame->threadName, const_cast<layer_frame*>(frame), OS_STACK_SIZE, 0,
                            OS_SCHED_OTHER);
}

int libci_init(const cam_match_table* profiles, int driverThreads, int mmiTextConversion) {
    init_queues();
    g_profiles = profiles;
    set_profile_table(profiles);
    if (libci_config.drv_open == nullptr) {
        vornal::logSys(LOG_ERR, "libci: invalid driver ops");
        end_layers();
        return -1;
    }
    g_stop = false;
    for (auto& t : g_threads) t = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_syncMutex);
        g_rendezvous = os_rendezvous_create(static_cast<uint32_t>(driverThreads + LAYERS));
        if (g_rendezvous == nullptr) {
            vornal::logSys(LOG_ERR, "libci: start sync creation failed");
            return -1;
        }
    }
    const char* failure = nullptr;
    const int slots = libci_config.drv_open(MAX_BUFFER);
    if (slots < 1) {
        failure = "libci: Physical driver open failed";
    } else if ((g_threads[0] = PHYSICAL_Init(slots)) == nullptr) {
        failure = "libci: Physical layer init failed";
    } else if ((g_threads[1] = LINK_Init(slots)) == nullptr) {
        failure = "libci: Link layer init failed";
    } else if ((g_threads[2] = TRPT_Init()) == nullptr) {
        failure = "libci: Transport layer init failed";
    } else if ((g_threads[3] = SESS_Init()) == nullptr) {
        failure = "libci: Session layer init failed";
    } else if ((g_threads[4] = RM_Init(slots, mmiTextConversion)) == nullptr) {
        failure = "libci: Resource layer init failed";
    }
    if (failure == nullptr) {
        vornal::logSys(LOG_INFO, "libci: Started");
        return 0;
    }
    vornal::logSys(LOG_ERR, "%s", failure);
    destroy_rendezvous();
    stop_layer_threads();
    if (libci_config.drv_close != nullptr) libci_config.drv_close();
    end_layers();
    return -1;
}

int libci_end() {
    if (!started()) {
        VORNAL_LOG(LOG_DEBUG, "%s: Not started. Doing nothing", "libci_end");
        return 0;
    }
    VORNAL_LOG(LOG_DEBUG, "%s: Stopping libci", "libci_end");
    destroy_rendezvous();
    stop_layer_threads();
    VORNAL_LOG(LOG_DEBUG, "%s: libci threads stopped OK", "libci_end");
    if (libci_config.drv_close != nullptr) {
        VORNAL_LOG(LOG_DEBUG, "%s: Stopping driver", "libci_end");
        libci_config.drv_close();
    }
    end_layers();
    VORNAL_LOG(LOG_DEBUG, "%s: libci stopped OK", "libci_end");
    return 0;
}

const cam_match_table* libci_profiles() { return g_profiles; }
