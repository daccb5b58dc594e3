// The session layer and the resource manager as they stand until their
// protocols are built: each runs in the layer thread frame and frees what
// reaches its queue; the resource manager closes every MMI session once it
// has passed the start rendezvous.
#include <atomic>

#include <platform/log.h>

#include "libci_internal.h"
#include "module_info.h"

namespace {

std::atomic<upper_tap> g_tap{nullptr};

void drop(int result, ci_msg& m) {
    if (result != 1) return;
    const upper_tap tap = g_tap.load();
    if (tap != nullptr) tap(m);
    ci_trace((m.addr & 7) == LAYER_SESSION ? DBG_SESSION : DBG_RM, LOG_DEBUG, "%s - message 0x%02x dropped",
             (m.addr & 7) == LAYER_SESSION ? "SESS_State" : "RM_State", m.type);
    ci_msg_free_block(m);
}

void rm_started() { notify_close_all_mmi(); }

const layer_frame SESSION = {"session", "cisession", LAYER_SESSION, 200, DBG_SESSION, &drop, nullptr};
const layer_frame RM = {"rm", "cirm", LAYER_RM, 200, DBG_RM, &drop, &rm_started};

}  // namespace

void set_upper_tap(upper_tap tap) { g_tap = tap; }

os_thread* SESS_Init() { return start_layer(&SESSION); }

// The resource manager keeps each slot's module information.
os_thread* RM_Init(int slots, int) {
    module_info_setup(slots);
    return start_layer(&RM);
}

void SESS_End() { VORNAL_LOG(LOG_DEBUG, "%s: Ended OK", "SESS_End"); }

void RM_End() {
    module_info_setup(0);
    VORNAL_LOG(LOG_DEBUG, "%s: Ended OK", "RM_End");
}
