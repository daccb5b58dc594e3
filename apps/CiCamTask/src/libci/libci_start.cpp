// Start and stop of the EN 50221 stack: the queues and layer threads in their
// order, the driver, and the application the task hands down.
#include <platform/log.h>

#include "driver/module_info.h"
#include "libci.h"
#include "libci_internal.h"

namespace {

// One thread per layer, physical up to resource manager; the start rendezvous counts these on top
// of the driver threads.
constexpr int LAYERS = 5;
// The buffer size proposed to the driver's open, also the largest negotiated size the link layer
// accepts.
constexpr uint32_t MAX_BUFFER = 65533;

// Handles in start order: 0 physical, 1 link, 2 transport, 3 session, 4 resource manager; a null
// entry was never started.
os_thread* g_threads[LAYERS] = {nullptr, nullptr, nullptr, nullptr, nullptr};
const cam_match_table* g_profiles = nullptr;

void stop_layer_threads() {
    frame_stop();
    destroy_queues();
    // Joins each started thread and clears its handle, so a later stop finds nothing left to join.
    for (auto& t : g_threads) {
        if (t == nullptr) continue;
        os_thread_join(t);
        t = nullptr;
    }
}

void end_layers() {
    // Releases the layer tables top-down, the reverse of the start order.
    RM_End();
    SESS_End();
    TRPT_End();
    LINK_End();
    PHYSICAL_End();
}

}  // namespace

int libci_init(const cam_match_table* profiles, int driverThreads, int mmiTextConversion,
               const libci_settings* settings, const libci_upcalls* upcalls) {
    // Attached first so that ci_settings() below reads what this call hands in, or what was
    // attached before when it hands in null.
    libci_attach(settings, upcalls);
    init_queues();
    g_profiles = profiles;
    set_profile_table(profiles);
    if (ci_settings().drv_open == nullptr) {
        vornal::logSys(LOG_ERR, "libci: invalid driver ops");
        end_layers();
        return -1;
    }
    for (auto& t : g_threads) t = nullptr;
    // The driver threads plus the five layer threads, e.g. 2 driver threads make a rendezvous of
    // 7.
    if (!frame_open(static_cast<uint32_t>(driverThreads + LAYERS))) {
        vornal::logSys(LOG_ERR, "libci: start sync creation failed");
        return -1;
    }
    const char* failure = nullptr;
    // The driver's open answers the slot count; each layer starts only after the one below it, and
    // the first failure keeps its message and ends the chain.
    const int slots = ci_settings().drv_open(MAX_BUFFER);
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
    // Undoes a partial start: frame closed, started threads joined, driver closed, then the layer
    // tables released.
    frame_close();
    stop_layer_threads();
    if (ci_settings().drv_close != nullptr) ci_settings().drv_close();
    end_layers();
    return -1;
}

int libci_end() {
    // Never started or already ended, so repeated calls are harmless.
    if (!frame_running()) {
        VORNAL_LOG(LOG_DEBUG, "%s: Not started. Doing nothing", "libci_end");
        return 0;
    }
    VORNAL_LOG(LOG_DEBUG, "%s: Stopping libci", "libci_end");
    frame_close();
    stop_layer_threads();
    VORNAL_LOG(LOG_DEBUG, "%s: libci threads stopped OK", "libci_end");
    if (ci_settings().drv_close != nullptr) {
        VORNAL_LOG(LOG_DEBUG, "%s: Stopping driver", "libci_end");
        ci_settings().drv_close();
    }
    end_layers();
    VORNAL_LOG(LOG_DEBUG, "%s: libci stopped OK", "libci_end");
    return 0;
}

const cam_match_table* libci_profiles() { return g_profiles; }
