// The inter-layer messages of the EN 50221 stack: the layer queues, sending
// and receiving, and the release of what is left queued.
#include "ci_msg.h"

#include <cerrno>
#include <mutex>

#include <platform/log.h>

#include "os_layer.h"

namespace {

constexpr int QUEUES = 5;

// The queue table; a sender or receiver holds the queue it found here, so a
// destroy that clears the entry waits until it has left.
std::mutex g_tableMutex;
// Indexed by layer - 1.
os_queue* g_queues[QUEUES] = {nullptr, nullptr, nullptr, nullptr, nullptr};

// Takes a hold on the layer's queue under the table mutex. Returns nullptr if the queue is absent
// or the hold fails; otherwise the caller must call os_queue_unhold.
os_queue* hold(int layer) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    os_queue* q = g_queues[layer - 1];
    if (q == nullptr || os_queue_hold(q) != 0) return nullptr;
    return q;
}

bool is_layer(int n) { return n >= LAYER_PHYSICAL && n <= LAYER_RM; }

}  // namespace

// The body is cut to CI_MSG_BODY_MAX bytes.
ci_msg ci_make_bytes(uint8_t addr, uint8_t type, const uint8_t* bytes, uint16_t length) {
    ci_msg m{};
    m.addr = addr;
    m.type = type;
    m.len = length <= CI_MSG_BODY_MAX ? length : static_cast<uint16_t>(CI_MSG_BODY_MAX);
    if (m.len > 0) std::memcpy(m.body, bytes, m.len);
    return m;
}

// Only empties the table; it destroys no queue.
void init_queues() {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    for (auto& q : g_queues) q = nullptr;
}

// -1 for an invalid layer, an existing queue or a failed create.
int create_queue(int layer) {
    if (!is_layer(layer)) return -1;
    std::lock_guard<std::mutex> lock(g_tableMutex);
    if (g_queues[layer - 1] != nullptr) return -1;
    os_queue* q = os_queue_create(CI_QUEUE_CAPACITY);
    if (q == nullptr) return -1;
    g_queues[layer - 1] = q;
    return 0;
}

void destroy_queues() {
    for (int i = 0; i < QUEUES; ++i) {
        os_queue* q;
        {
            std::lock_guard<std::mutex> lock(g_tableMutex);
            q = g_queues[i];
            g_queues[i] = nullptr;
        }
        // Messages still queued are released through msg_free, which frees their blocks as well.
        os_queue_destroy(q, &msg_free);
    }
}

// Only the listed types carry an external block; other types free nothing.
void ci_msg_free_block(const ci_msg& m) {
    uint8_t* block = nullptr;
    switch (m.type) {
    case DRV_DATA:
    case PH_DATA:
        block = ci_body<ci_lpdu_body>(m).plpdu;
        break;
    case LN_TPDU:
        block = ci_body<ci_tpdu_body>(m).ptpdu;
        break;
    case TR_SPDU:
        block = ci_body<ci_spdu_body>(m).pspdu;
        break;
    case SS_APDU:
        block = ci_body<ci_apdu_body>(m).papdu;
        break;
    case APP_CAPMT:
        block = ci_body<ci_capmt_body>(m).pcapmt;
        break;
    default:
        break;
    }
    os_free(block);
}

void msg_free(void* message) {
    if (message == nullptr) return;
    ci_msg_free_block(*static_cast<ci_msg*>(message));
    os_free(message);
    VORNAL_LOG(LOG_INFO, "msg_free");
}

// The target is the low three address bits, the source bits 4 to 6. Only the header and the used
// body are copied into a zeroed message that the queue then owns. On failure the message's block
// stays with the caller. Returns -EINTR for a bad target, -ESRCH with no queue, -ENOENT when
// allocation fails and -1 when the put fails.
int send_message(const ci_msg* message) {
    const int target = message->addr & 7;
    if (!is_layer(target)) return -EINTR;
    os_queue* q = hold(target);
    if (q == nullptr) return -ESRCH;
    const size_t size = CI_MSG_HEADER + (message->len <= CI_MSG_BODY_MAX ? message->len : CI_MSG_BODY_MAX);
    ci_msg* copy = static_cast<ci_msg*>(os_malloc(sizeof(ci_msg)));
    if (copy == nullptr) {
        os_queue_unhold(q);
        return -ENOENT;
    }
    std::memset(copy, 0, sizeof(ci_msg));
    std::memcpy(copy, message, size);
    copy->len = static_cast<uint16_t>(size - CI_MSG_HEADER);
    // The layer threads serve queues in both directions: one that waited on a
    // full queue could wait on a peer waiting on it.  Theirs fail instead.
    const int source = (message->addr >> 4) & 7;
    const int r = is_layer(source) ? os_queue_try_put(q, copy) : os_queue_put(q, copy);
    os_queue_unhold(q);
    if (r != 0) {
        os_free(copy);
        return -1;
    }
    return 0;
}

// Returns 1 with the message copied into buffer, 0 for an empty item, -ENOENT when the wait fails
// and -ESRCH for a message addressed to another layer, which is freed with its block.
int get_message(int queue, ci_msg* buffer, uint32_t timeoutMs) {
    if (!is_layer(queue)) return -1;
    os_queue* q = hold(queue);
    if (q == nullptr) return -1;
    void* raw = nullptr;
    const int r = os_queue_get(q, &raw, timeoutMs);
    os_queue_unhold(q);
    if (r != 0) {
        VORNAL_LOG(LOG_DEBUG, "%s: Queue wait failed with code %d", "get_message", r);
        return -ENOENT;
    }
    if (raw == nullptr) return 0;
    ci_msg* m = static_cast<ci_msg*>(raw);
    if ((m->addr & 7) != queue) {
        vornal::logSys(LOG_ERR, "%s: Wrong message target %u on queue %u", "get_message", m->addr & 7u,
                       static_cast<unsigned>(queue));
        msg_free(m);
        return -ESRCH;
    }
    std::memcpy(buffer, m, CI_MSG_HEADER + m->len);
    os_free(m);
    return 1;
}

size_t queue_depth(int layer) {
    if (!is_layer(layer)) return 0;
    os_queue* q = hold(layer);
    if (q == nullptr) return 0;
    const size_t n = os_queue_size(q);
    os_queue_unhold(q);
    return n;
}

uint32_t queue_users(int layer) {
    if (!is_layer(layer)) return 0;
    os_queue* q = hold(layer);
    if (q == nullptr) return 0;
    // Subtracts the hold this call took itself.
    const uint32_t n = os_queue_inside(q) - 1;
    os_queue_unhold(q);
    return n;
}
